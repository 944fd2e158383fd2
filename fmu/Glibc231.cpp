// What this compiler's static C++ runtime and unwinder take from glibc 2.32 to 2.36, for the
// Linux adapters and importers linked against glibc 2.31 (cmake/toolchain-linux-glibc231.cmake).
// Each definition is local to the binary that links it; a newer glibc's own stays untouched.
#include <dlfcn.h>
#include <link.h>
#include <sys/random.h>

#include <cstddef>
#include <cstdint>

extern "C" {

// Read by the runtime to skip atomic reference counts while a process has one thread; 0 means
// "maybe more than one", so the counts are always atomic.
char __libc_single_threaded = 0;

// std::random_device's source: the kernel's generator.
unsigned int arc4random()
{
    unsigned int value = 0;
    while (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {}
    return value;
}

// The unwinder finds the frame tables of the object holding an address with this call; here
// from the program headers of the loaded objects, as the unwinder did before the call existed.
struct dl_find_object {
    unsigned long long dlfo_flags;
    void* dlfo_map_start;
    void* dlfo_map_end;
    struct link_map* dlfo_link_map;
    void* dlfo_eh_frame;
    unsigned long long reserved[7];
};

namespace {

struct FindRequest {
    std::uintptr_t address;
    dl_find_object* result;
    bool found;
};

int findObject(dl_phdr_info* info, std::size_t, void* data)
{
    auto* request = static_cast<FindRequest*>(data);
    std::uintptr_t start = UINTPTR_MAX, end = 0;
    const ElfW(Phdr)* frames = nullptr;
    bool inside = false;
    for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        const std::uintptr_t from = info->dlpi_addr + header.p_vaddr;
        if (header.p_type == PT_LOAD) {
            start = from < start ? from : start;
            end = from + header.p_memsz > end ? from + header.p_memsz : end;
            inside = inside || (request->address >= from && request->address < from + header.p_memsz);
        } else if (header.p_type == PT_GNU_EH_FRAME) {
            frames = &header;
        }
    }
    if (!inside) {
        return 0;
    }
    request->result->dlfo_flags = 0;
    request->result->dlfo_map_start = reinterpret_cast<void*>(start);
    request->result->dlfo_map_end = reinterpret_cast<void*>(end);
    request->result->dlfo_link_map = nullptr;
    request->result->dlfo_eh_frame = frames == nullptr ? nullptr
                                                       : reinterpret_cast<void*>(info->dlpi_addr + frames->p_vaddr);
    request->found = true;
    return 1;
}

} // namespace

int _dl_find_object(void* address, dl_find_object* result)
{
    FindRequest request{reinterpret_cast<std::uintptr_t>(address), result, false};
    dl_iterate_phdr(findObject, &request);
    return request.found ? 0 : -1;
}
}
