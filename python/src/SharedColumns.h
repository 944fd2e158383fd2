// A trace's columns in memory that a worker wrote and this process maps: numpy arrays over it
// own it together, and it is unmapped when the last of them goes.
#pragma once

#include "Convert.h"

#include <cstddef>
#include <memory>
#include <string>

namespace modelhost::python {

class SharedColumns {
public:
    // Maps the memory at `path` (what WorkerInstance::recordColumns gave). Throws RunError.
    static std::shared_ptr<SharedColumns> open(const std::string& path, std::size_t bytes);
    ~SharedColumns();
    SharedColumns(const SharedColumns&) = delete;
    SharedColumns& operator=(const SharedColumns&) = delete;

    unsigned char* data() const { return data_; }

private:
    SharedColumns() = default;
    unsigned char* data_ = nullptr;
    std::size_t bytes_ = 0;
};

// A one-dimensional array of `count` values of T at `offset` into `memory`, which it keeps.
template <class T>
py::array_t<T> arrayOver(const std::shared_ptr<SharedColumns>& memory, std::size_t offset, std::size_t count)
{
    auto* owner = new std::shared_ptr<SharedColumns>(memory);
    py::capsule keep(owner, [](void* p) { delete static_cast<std::shared_ptr<SharedColumns>*>(p); });
    return py::array_t<T>({count}, {sizeof(T)}, reinterpret_cast<T*>(memory->data() + offset), keep);
}

// Bytes of memory this machine has, to refuse a trace that could never fit.
double physicalMemoryBytes();

} // namespace modelhost::python
