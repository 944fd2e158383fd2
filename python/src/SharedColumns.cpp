/*
 * Maps the memory that holds a worker's trace columns into this process, shared and writable, and
 * unmaps it once the last shared owner lets go. The machine's memory size is worked out here too,
 * as the bound a trace is checked against before it is recorded.
 */
#include "SharedColumns.h"

#include <Python.h>

#include "Errors.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace modelhost::python {

std::shared_ptr<SharedColumns> SharedColumns::open(const std::string& path, std::size_t bytes)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        throw RunError("cannot open the trace's memory at " + path + ": " + std::strerror(errno));
    }
    void* data = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Saved before close, which may overwrite errno. The mapping stays valid without the
    // descriptor.
    const int error = errno;
    ::close(fd);
    if (data == MAP_FAILED) {
        throw RunError("cannot map the trace's memory: " + std::string(std::strerror(error)));
    }
    std::shared_ptr<SharedColumns> columns(new SharedColumns);
    columns->data_ = static_cast<unsigned char*>(data);
    columns->bytes_ = bytes;
    return columns;
}

SharedColumns::~SharedColumns()
{
    if (data_ == nullptr) {
        return;
    }
    // The last array went, with the GIL held: unmapping a long trace takes a while, which
    // the other threads need not wait for.
    if (Py_IsInitialized() != 0 && PyGILState_Check() != 0) {
        PyThreadState* state = PyEval_SaveThread();
        ::munmap(data_, bytes_);
        // The GIL must be held again before returning, as the caller held it.
        PyEval_RestoreThread(state);
    } else {
        ::munmap(data_, bytes_);
    }
}

double physicalMemoryBytes()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long size = ::sysconf(_SC_PAGESIZE);
    // An unknown size gives 1e300, so a comparison against it refuses no trace.
    return pages > 0 && size > 0 ? static_cast<double>(pages) * static_cast<double>(size) : 1e300;
}

} // namespace modelhost::python
