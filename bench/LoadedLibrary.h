// Loads a model library by path as a host does (dlopen, slInit) and finds step functions and
// port addresses by walking the returned tables by their counts, with the native alignment
// of the row types.
#pragma once

#include "hostInterface.h"

#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace brenvik_bench {

// Offset of the rows behind a 32-bit count: the next multiple of the row type's alignment.
template <class Row>
constexpr std::size_t rowsOffset()
{
    return (sizeof(int32_t) + alignof(Row) - 1) / alignof(Row) * alignof(Row);
}

[[noreturn]] inline void fail(const std::string& what)
{
    std::fprintf(stderr, "brenvik bench: %s\n", what.c_str());
    std::exit(2);
}

class LoadedLibrary {
public:
    explicit LoadedLibrary(const char* path)
    {
        handle_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) fail(std::string("cannot load ") + path + ": " + dlerror());
        auto init = reinterpret_cast<SL_InitFunction>(dlsym(handle_, "slInit"));
        if (!init) fail(std::string(path) + ": no slInit export");
        top_ = init();
        init_ = init;
    }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    void reinitialize() { top_ = init_(); }

    SL_StepFunction step(const char* instance) const
    {
        const auto* base = reinterpret_cast<const unsigned char*>(top_->models);
        int32_t count;
        std::memcpy(&count, base, sizeof count);
        const auto* rows = reinterpret_cast<const ModelEntry*>(base + rowsOffset<ModelEntry>());
        for (int32_t i = 0; i < count; ++i)
            if (std::strcmp(rows[i].name, instance) == 0) return rows[i].step;
        fail(std::string("no model row named ") + instance);
    }

    // Any port or signal, searched over the three groups in order.
    float* port(const char* name) const
    {
        const auto* group = reinterpret_cast<const unsigned char*>(top_->ports);
        for (int g = 0; g < 3; ++g) {
            int32_t count;
            std::memcpy(&count, group, sizeof count);
            const auto* rows = reinterpret_cast<const PortEntry*>(group + rowsOffset<PortEntry>());
            for (int32_t i = 0; i < count; ++i)
                if (std::strcmp(rows[i].name, name) == 0) return rows[i].address;
            group = reinterpret_cast<const unsigned char*>(rows + count);
        }
        fail(std::string("no port named ") + name);
    }

private:
    void* handle_ = nullptr;
    SL_InitFunction init_ = nullptr;
    const TopTable* top_ = nullptr;
};

} // namespace brenvik_bench
