// The Linux adapters carry their own copy of the C++ runtime. It keeps a pool for exceptions
// thrown while memory is short, allocated when the adapter is loaded; the runtime's own
// clean-up call gives it back, so an importer that loads and unloads the FMU again and again
// does not lose it each time.
namespace __gnu_cxx {
void __freeres() noexcept;
}

namespace {

__attribute__((destructor)) void releaseRuntime()
{
    __gnu_cxx::__freeres();
}

} // namespace
