/*
 * Gives the host one set of functions over Windows and POSIX, with the branch chosen at compile
 * time by _WIN32. LoadedLibrary owns the handle that open() gets from the system and releases it
 * exactly once, moves included. The interrupt handlers only set a shared flag, which sleepUntil()
 * and interruptRequested() poll, so a wait ends early when Ctrl-C arrives. A failed load or rename
 * is reported as a RunError that names the path.
 */
#include "Platform.h"

#include "Errors.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <csignal>
#include <dlfcn.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

namespace modelhost {

namespace {

// What a file that failed to load turned out to be; it serves only to choose the error message.
enum class FileFormat { Missing, Unreadable, Elf, WindowsImage, Other };

FileFormat sniffFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
#ifdef _WIN32
        DWORD attributes = GetFileAttributesA(path.c_str());
        return attributes == INVALID_FILE_ATTRIBUTES ? FileFormat::Missing : FileFormat::Unreadable;
#else
        struct stat info {};
        // Only ENOENT counts as missing. Any other reason the file did not open, such as denied
        // permission, is reported as unreadable.
        return ::stat(path.c_str(), &info) != 0 && errno == ENOENT ? FileFormat::Missing : FileFormat::Unreadable;
#endif
    }
    char magic[4] = {};
    in.read(magic, sizeof magic);
    // The literal is split in two because E is a hexadecimal digit: written as one, "\x7fELF"
    // would take the E into the escape.
    if (in.gcount() == 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0) {
        return FileFormat::Elf;
    }
    if (in.gcount() >= 2 && magic[0] == 'M' && magic[1] == 'Z') {
        return FileFormat::WindowsImage;
    }
    return FileFormat::Other;
}

// Looks at the file only after the system has refused it, so sniffing costs nothing on a
// successful load. The same format means different things on each platform: a native image gets
// the system's own message, while the other platform's image gets advice on which build to use.
[[noreturn]] void failToLoad(const std::string& path, const std::string& systemMessage)
{
    switch (sniffFile(path)) {
    case FileFormat::Missing:
        throw RunError(path + ": no such file");
    case FileFormat::Unreadable:
        throw RunError(path + ": cannot be read");
#ifdef _WIN32
    case FileFormat::Elf:
        throw RunError(path + ": this is a Linux shared library: use the native Linux build of modelhost");
    case FileFormat::WindowsImage:
        throw RunError(path + ": cannot load this Windows DLL (it must be a 32-bit DLL whose dependencies are found): " +
                       systemMessage);
#else
    case FileFormat::WindowsImage:
        throw RunError(path + ": this is a Windows DLL: use the Windows build modelhost.exe under Wine");
    case FileFormat::Elf:
        throw RunError(path + ": cannot load this shared library: " + systemMessage);
#endif
    case FileFormat::Other:
        break;
    }
    throw RunError(path + ": not a shared library");
}

// Set from a signal handler or from the thread Windows runs console handlers on, hence atomic.
// Relaxed order is enough because no other data is handed over with it. Nothing clears it, so once
// set, every later sleepUntil() returns without waiting out its deadline.
std::atomic<int> interruptFlag{0};

#ifdef _WIN32
std::wstring widen(const std::string& text)
{
    // MultiByteToWideChar treats a zero length as an error, so empty text is answered here.
    if (text.empty()) {
        return {};
    }
    // The first call measures and the second fills. With an explicit input length neither counts a
    // terminator, so `length` is exactly the size of the string.
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string lastErrorText()
{
    DWORD code = GetLastError();
    char buffer[512] = {};
    // Inserts are ignored because no arguments are supplied for placeholders such as %1 in a
    // system message.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                                  sizeof buffer, nullptr);
    // System messages end in a full stop and a line break; both are trimmed so that the text can
    // stand inside a longer message. A code without a message becomes, for example, "error 126".
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r' || buffer[length - 1] == '.')) {
        buffer[--length] = '\0';
    }
    return length > 0 ? std::string(buffer) : "error " + std::to_string(code);
}

BOOL WINAPI onConsoleControl(DWORD event)
{
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        interruptFlag.store(1, std::memory_order_relaxed);
        // TRUE marks the event as handled, which keeps the default handler from ending the
        // process. Other events, such as closing the console, get FALSE and go on to the next
        // handler.
        return TRUE;
    }
    return FALSE;
}
#else
void onInterruptSignal(int)
{
    interruptFlag.store(1, std::memory_order_relaxed);
}
#endif

} // namespace

LoadedLibrary LoadedLibrary::open(const std::string& path)
{
    // The object takes the handle as soon as the load succeeds, so a throw for a missing init
    // export still unloads the library through the destructor.
    LoadedLibrary library;
    library.path_ = path;
#ifdef _WIN32
    // No error dialog boxes: a failure is reported as a message.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    std::wstring wide = widen(path);
    wchar_t full[32768];
    // LOAD_WITH_ALTERED_SEARCH_PATH needs an absolute path. A result of 0 or one that does not fit
    // leaves `module` null and ends in the failure below.
    DWORD fullLength = GetFullPathNameW(wide.c_str(), 32768, full, nullptr);
    HMODULE module = nullptr;
    if (fullLength > 0 && fullLength < 32768) {
        // The library's own folder is searched for what it depends on.
        module = LoadLibraryExW(full, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    if (module == nullptr) {
        // The error text is taken as an argument, before failToLoad opens the file and can
        // overwrite the thread's last error.
        failToLoad(path, lastErrorText());
    }
    library.handle_ = module;
    // 32-bit Windows decorates the stdcall name; other compilers export it plain.
    for (const char* name : {"slInit@0", "slInit", "_slInit@0"}) {
        if (FARPROC found = GetProcAddress(module, name)) {
            library.init_ = reinterpret_cast<SL_InitFunction>(reinterpret_cast<void*>(found));
            library.initName_ = name;
            break;
        }
    }
    if (library.init_ == nullptr) {
        throw RunError(path + ": no init export (looked for slInit@0, slInit and _slInit@0)");
    }
#else
    // A bare file name would make dlopen search the library path instead of opening the file.
    std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW resolves every function at load time, so an unresolved one fails here and not in
    // the middle of a run. RTLD_LOCAL keeps this library's symbols from satisfying references in
    // libraries loaded later.
    void* handle = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* message = dlerror();
        failToLoad(path, message != nullptr ? message : "unknown error");
    }
    library.handle_ = handle;
    dlerror();
    void* symbol = dlsym(handle, "slInit");
    if (symbol == nullptr) {
        throw RunError(path + ": no init export (looked for slInit)");
    }
    library.init_ = reinterpret_cast<SL_InitFunction>(symbol);
    library.initName_ = "slInit";
#endif
    return library;
}

LoadedLibrary::LoadedLibrary(LoadedLibrary&& other) noexcept
    : handle_(other.handle_), init_(other.init_), path_(std::move(other.path_)), initName_(std::move(other.initName_))
{
    // The source must give up its handle, or its destructor would unload the library this object
    // now uses.
    other.handle_ = nullptr;
    other.init_ = nullptr;
}

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept
{
    // Our old library is unloaded when `other` goes.
    std::swap(handle_, other.handle_);
    std::swap(init_, other.init_);
    std::swap(path_, other.path_);
    std::swap(initName_, other.initName_);
    return *this;
}

LoadedLibrary::~LoadedLibrary()
{
    if (handle_ != nullptr) {
#ifdef _WIN32
        FreeLibrary(static_cast<HMODULE>(handle_));
#else
        dlclose(handle_);
#endif
    }
}

// Tells whether an address belongs to this library by comparing image bases. An address in another
// module gives false and leaves `offset` untouched. With a base of 0x10000000, address 0x10001234
// gives 0x1234.
bool LoadedLibrary::offsetInImage(const void* address, std::uintptr_t& offset) const
{
    if (handle_ == nullptr || address == nullptr) {
        return false;
    }
#ifdef _WIN32
    HMODULE owner = nullptr;
    // UNCHANGED_REFCOUNT matters: an extra reference taken here would keep the library loaded
    // after the destructor's FreeLibrary.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &owner) ||
        owner != static_cast<HMODULE>(handle_)) {
        return false;
    }
    offset = reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(owner);
    return true;
#else
    Dl_info ours{};
    Dl_info theirs{};
    // A dlopen handle is not an image address, so the init function stands in for the library: its
    // image base is the one to compare with.
    if (dladdr(reinterpret_cast<void*>(init_), &ours) == 0 || dladdr(address, &theirs) == 0 ||
        ours.dli_fbase != theirs.dli_fbase) {
        return false;
    }
    offset = reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(ours.dli_fbase);
    return true;
#endif
}

std::int64_t monotonicNanoseconds()
{
#ifdef _WIN32
    static const std::int64_t frequency = [] {
        LARGE_INTEGER value;
        QueryPerformanceFrequency(&value);
        return static_cast<std::int64_t>(value.QuadPart);
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    std::int64_t ticks = counter.QuadPart;
    // Split to keep ticks * 1e9 from overflowing.
    return ticks / frequency * 1000000000 + ticks % frequency * 1000000000 / frequency;
#else
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
#endif
}

void sleepUntil(std::int64_t deadline)
{
#ifdef _WIN32
    // A high-resolution waitable timer where the system has one; otherwise Sleep for the
    // coarse part and spin for the last two milliseconds.
    static HANDLE timer = [] {
        HANDLE made = CreateWaitableTimerExW(nullptr, nullptr, 0x00000002 /* HIGH_RESOLUTION */, TIMER_ALL_ACCESS);
        return made;
    }();
    // Each turn measures the remaining time afresh, so an early or inexact wake-up only leads to a
    // shorter next wait.
    for (;;) {
        std::int64_t remaining = deadline - monotonicNanoseconds();
        if (remaining <= 0 || interruptRequested()) {
            return;
        }
        if (timer != nullptr && remaining > 200000) {
            LARGE_INTEGER due;
            // A negative due time is relative. With 1000000 ns left this asks for -9000 units,
            // that is 0.9 ms, and leaves the last 0.1 ms to the spin.
            due.QuadPart = -((remaining - 100000) / 100); // relative, in 100 ns units
            if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
                WaitForSingleObject(timer, INFINITE);
                continue;
            }
        }
        if (remaining > 2000000) {
            // With 5.5 ms left this sleeps 3 ms. Between 2 and 3 ms it becomes Sleep(0), which
            // only offers the processor to others.
            Sleep(static_cast<DWORD>((remaining - 2000000) / 1000000));
        } else {
            YieldProcessor();
        }
    }
#else
    // The kernel wakes a sleeper some tens of microseconds late: sleep until shortly before
    // the deadline, then spin the rest.
    constexpr std::int64_t kSpin = 150000;
    std::int64_t wake = deadline - kSpin;
    if (monotonicNanoseconds() < wake) {
        timespec target{};
        target.tv_sec = static_cast<time_t>(wake / 1000000000);
        target.tv_nsec = static_cast<long>(wake % 1000000000);
        // The target is absolute, so going back to sleep after an unrelated signal adds no drift.
        // clock_nanosleep returns its error code and does not set errno.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
            if (interruptRequested()) {
                return;
            }
        }
    }
    while (monotonicNanoseconds() < deadline && !interruptRequested()) {
    }
#endif
}

void installInterruptHandler()
{
#ifdef _WIN32
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = onInterruptSignal;
    sigemptyset(&action.sa_mask);
    // A second Ctrl-C ends the program at once.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
#endif
}

bool interruptRequested()
{
    return interruptFlag.load(std::memory_order_relaxed) != 0;
}

void requestInterrupt()
{
    interruptFlag.store(1, std::memory_order_relaxed);
}

bool isTerminal(std::FILE* stream)
{
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0;
#else
    return ::isatty(::fileno(stream)) != 0;
#endif
}

void setBinaryMode(std::FILE* stream)
{
#ifdef _WIN32
    _setmode(_fileno(stream), _O_BINARY);
#else
    (void)stream;
#endif
}

void renameIntoPlace(const std::string& source, const std::string& target)
{
#ifdef _WIN32
    // Without MOVEFILE_COPY_ALLOWED a move to another volume fails; it does not fall back to a
    // copy that could be seen half done.
    if (!MoveFileExW(widen(source).c_str(), widen(target).c_str(), MOVEFILE_REPLACE_EXISTING)) {
        throw RunError(target + ": cannot write the file: " + lastErrorText());
    }
#else
    if (std::rename(source.c_str(), target.c_str()) != 0) {
        throw RunError(target + ": cannot write the file: " + std::strerror(errno));
    }
#endif
}

bool isSpecialFile(const std::string& path)
{
#ifdef _WIN32
    // Device names are reserved in every folder and with any extension: "NUL", "dir\\con.csv".
    std::size_t slash = path.find_last_of("/\\:");
    // For "dir\\con.csv" this leaves "con.csv", then "con" and finally "CON". The colon counts as
    // a separator too, so "C:nul" is recognised.
    std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    name = name.substr(0, name.find('.'));
    while (!name.empty() && name.back() == ' ') {
        name.pop_back();
    }
    for (char& c : name) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    for (const char* device : {"NUL", "CON", "PRN", "AUX", "CONIN$", "CONOUT$"}) {
        if (name == device) {
            return true;
        }
    }
    // Exactly four characters with a digit from 1 to 9: COM1 matches, COM10 and COM0 do not.
    if (name.size() == 4 && (name.rfind("COM", 0) == 0 || name.rfind("LPT", 0) == 0) && name[3] >= '1' && name[3] <= '9') {
        return true;
    }
    DWORD attributes = GetFileAttributesW(widen(path).c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DEVICE) != 0;
#else
    struct stat info {};
    // stat follows symbolic links, so a link to a device counts as special. A missing path and a
    // folder both give false.
    return ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode);
#endif
}

void removeFileQuietly(const std::string& path)
{
#ifdef _WIN32
    DeleteFileW(widen(path).c_str());
#else
    ::unlink(path.c_str());
#endif
}

std::FILE* openForWriting(const std::string& path)
{
#ifdef _WIN32
    return _wfopen(widen(path).c_str(), L"wb");
#else
    return std::fopen(path.c_str(), "wb");
#endif
}

unsigned long processId()
{
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(::getpid());
#endif
}

std::string temporaryFolder()
{
#ifdef _WIN32
    // TMP, TEMP, USERPROFILE or the Windows folder, as Windows itself chooses.
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    // When the buffer is too small, GetTempPathW returns the size it needs, so a length above
    // MAX_PATH means the buffer holds no path.
    if (length > 0 && length <= MAX_PATH) {
        int size = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        std::string folder(static_cast<std::size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(length), folder.data(), size, nullptr, nullptr);
        return folder;
    }
    return ".";
#else
    const char* value = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. The value is passed on as it is, with or without a trailing
    // slash.
    return value != nullptr && *value != '\0' ? value : "/tmp";
#endif
}

} // namespace modelhost
