// Windows (the 32-bit build, run under Wine here): the platform side of modelhost.
#include "Platform.h"

#include "Errors.h"
#include "LibraryFile.h"
#include "StopRequests.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

namespace modelhost {

namespace {

std::wstring widen(const std::string& text)
{
    if (text.empty()) {
        return {};
    }
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
    return wide;
}

std::string narrow(const wchar_t* text, std::size_t length)
{
    int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string result(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), result.data(), size, nullptr, nullptr);
    return result;
}

// Why `path` did not load; `systemMessage` is the loader's own word.
[[noreturn]] void failToLoad(const std::string& path, const std::string& systemMessage)
{
    std::ifstream in(widen(path).c_str(), std::ios::binary);
    if (!in) {
        bool missing = GetFileAttributesW(widen(path).c_str()) == INVALID_FILE_ATTRIBUTES;
        failToLoadLibrary(path, missing ? LibraryFileKind::Missing : LibraryFileKind::Unreadable, systemMessage);
    }
    char magic[4] = {};
    in.read(magic, sizeof magic);
    failToLoadLibrary(path, kindFromMagic(magic, static_cast<std::size_t>(in.gcount())), systemMessage);
}

std::string lastErrorText(DWORD code = GetLastError())
{
    char buffer[512] = {};
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buffer,
                                  sizeof buffer, nullptr);
    while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\r' || buffer[length - 1] == '.')) {
        buffer[--length] = '\0';
    }
    return length > 0 ? std::string(buffer) : "error " + std::to_string(code);
}

class Handle {
public:
    explicit Handle(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~Handle()
    {
        if (valid()) {
            CloseHandle(handle_);
        }
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    void close()
    {
        if (valid()) {
            CloseHandle(handle_);
        }
        handle_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE handle_;
};

bool writeAll(HANDLE file, const char* data, DWORD size)
{
    while (size > 0) {
        DWORD wrote = 0;
        if (!WriteFile(file, data, size, &wrote, nullptr) || wrote == 0) {
            return false;
        }
        data += wrote;
        size -= wrote;
    }
    return true;
}

constexpr const char* kCopyPrefix = "modelhost-lib-";

// A process that was ended (killed, or a crash) cannot remove its private copies: every later
// load removes the copies that no process holds open. A copy is held from its creation to its
// removal by handles that do not share deletion (see copyLibrary), so a copy in use is never
// removed; a process id is not needed, nor trusted (Windows and Wine reuse them at once).
void removeCopiesOfEndedProcesses()
{
    const std::string folder = temporaryFolder();
    WIN32_FIND_DATAW found{};
    HANDLE search = FindFirstFileW(widen(joinPath(folder, std::string(kCopyPrefix) + "*")).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return;
    }
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
            // Fails with a sharing violation for a copy that a running process holds.
            DeleteFileW(widen(joinPath(folder, narrow(found.cFileName, wcslen(found.cFileName)))).c_str());
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

const char* fileTypeName(HANDLE file, const BY_HANDLE_FILE_INFORMATION& info)
{
    switch (GetFileType(file)) {
    case FILE_TYPE_CHAR: return "a character device";
    case FILE_TYPE_PIPE: return "a pipe";
    case FILE_TYPE_DISK: break;
    default: return "not a plain file";
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return "a folder";
    }
    return nullptr;
}

// Copies the file `full` (that `path` names) to `copy`, a new file, and returns a handle that
// holds the copy (reading shared, deletion not) for as long as it is loaded. Returns
// INVALID_HANDLE_VALUE with the system's error code in `error` when a file cannot be opened or
// made; throws InputError for a source that is not a regular file of at most
// maxLibraryBytes(), RunError for a failed copy or a copy that does not hold what its headers
// name. A failed copy is removed.
HANDLE copyLibrary(const std::string& path, const wchar_t* full, const std::string& copy, DWORD& error)
{
    Handle source(CreateFileW(full, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!source.valid()) {
        error = GetLastError();
        return INVALID_HANDLE_VALUE;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(source.get(), &info)) {
        failNotRegularFile(path, "not a plain file");
    }
    if (const char* what = fileTypeName(source.get(), info)) {
        failNotRegularFile(path, what);
    }
    const std::uint64_t limit = maxLibraryBytes();
    checkLibrarySize(path, static_cast<std::uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow);

    const std::wstring wideCopy = widen(copy);
    Handle target(CreateFileW(wideCopy.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr));
    if (!target.valid()) {
        error = GetLastError();
        return INVALID_HANDLE_VALUE;
    }
    // Removed on every way out but success; a second Ctrl-C removes it too.
    registerTemporaryFile(copy);
    struct Remove {
        Handle& target;
        const std::wstring& name;
        const std::string& copy;
        bool keep = false;
        ~Remove()
        {
            unregisterTemporaryFile(copy);
            if (!keep) {
                target.close();
                DeleteFileW(name.c_str());
            }
        }
    } remove{target, wideCopy, copy};
    auto cannotCopy = [&](DWORD code) {
        throw RunError(path + ": cannot make a private copy in " + temporaryFolder() + ": " + lastErrorText(code));
    };
    std::vector<char> buffer(65536);
    std::uint64_t copied = 0;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(source.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
            cannotCopy(GetLastError());
        }
        if (got == 0) {
            break;
        }
        if (!writeAll(target.get(), buffer.data(), got)) {
            cannotCopy(GetLastError());
        }
        copied += got;
        if (copied > limit) {
            checkLibrarySize(path, copied); // a device that tells no size, or a file that grew
        }
    }
    // The copy is what is mapped: it must hold every part its headers name.
    HANDLE file = target.get();
    checkImageWithinFile(path, copied, [file](std::uint64_t offset, void* data, std::size_t size) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD got = 0;
        return ReadFile(file, data, static_cast<DWORD>(size), &got, &at) && got == size;
    });
    // Held for reading from here on, before the writing handle goes: the loader opens the copy
    // for reading and shares nothing but reading and deletion.
    HANDLE held = CreateFileW(wideCopy.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) {
            // Under Wine another process's clean-up of ended copies can take a copy that is
            // still being made: the caller makes it again under another name.
            error = ERROR_FILE_EXISTS;
            return INVALID_HANDLE_VALUE;
        }
        cannotCopy(error);
    }
    remove.keep = true;
    return held;
}

void (*interruptHandler)(int) = nullptr;
StopRequests stopRequests;
std::atomic<bool> sameStopSaid{false};

constexpr int kTemporarySlots = 16;
std::wstring temporaryPaths[kTemporarySlots];
std::atomic<bool> temporaryUsed[kTemporarySlots];

BOOL WINAPI onConsoleControl(DWORD event)
{
    if ((event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) || interruptHandler == nullptr) {
        return FALSE;
    }
    // Console events arrive on a thread of their own, not as signals.
    switch (stopRequests.arrive(monotonicNanoseconds())) {
    case StopRequests::Verdict::First: interruptHandler(2); break;
    case StopRequests::Verdict::Same:
        if (!sameStopSaid.exchange(true)) {
            std::fputs("modelhost: Ctrl-C while stopping: the same stop (a request 2 s or more after the first "
                       "ends modelhost at once)\n",
                       stderr);
            std::fflush(stderr);
        }
        break;
    case StopRequests::Verdict::AtOnce: {
        // What is dropped is said: each unfinished output by the name it would have had.
        std::string text = "modelhost: Ctrl-C while stopping: ending at once";
        bool first = true;
        for (int i = 0; i < kTemporarySlots; ++i) {
            if (!temporaryUsed[i].load()) {
                continue;
            }
            DeleteFileW(temporaryPaths[i].c_str());
            std::string path = narrow(temporaryPaths[i].c_str(), temporaryPaths[i].size());
            std::size_t part = path.rfind(".part-");
            if (part == std::string::npos) {
                continue; // not an output's temporary file (a spool, a private copy)
            }
            text += (first ? "; not written: " : ", ") + path.substr(0, part);
            first = false;
        }
        text += first ? "\n" : " (the ticks completed in them are lost)\n";
        std::fputs(text.c_str(), stderr);
        std::fflush(stderr);
        ExitProcess(128 + 2);
    }
    }
    return TRUE;
}

} // namespace

LoadedLibrary LoadedLibrary::open(const std::string& path)
{
    LoadedLibrary library;
    library.path_ = path;
    // No error dialog boxes: a failure is reported as a message.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    std::wstring wide = widen(path);
    wchar_t full[32768];
    DWORD fullLength = GetFullPathNameW(wide.c_str(), 32768, full, nullptr);
    if (fullLength == 0 || fullLength >= 32768 || GetFileAttributesW(full) == INVALID_FILE_ATTRIBUTES) {
        failToLoad(path, lastErrorText());
    }
    // A private copy under a unique name: Windows loads a file once per process, and the
    // library's model lives in its static storage.
    std::string base = path.substr(path.find_last_of("/\\:") == std::string::npos ? 0 : path.find_last_of("/\\:") + 1);
    removeCopiesOfEndedProcesses();
    std::string copy;
    for (int attempt = 0;; ++attempt) {
        copy = joinPath(temporaryFolder(), kCopyPrefix + uniqueToken() + "-" + base);
        DWORD error = 0;
        HANDLE held = copyLibrary(path, full, copy, error);
        if (held != INVALID_HANDLE_VALUE) {
            library.copyDescriptor_ = reinterpret_cast<std::intptr_t>(held);
            break;
        }
        if (error == ERROR_FILE_EXISTS && attempt < 8) {
            continue;
        }
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_FILE_NOT_FOUND ||
            error == ERROR_PATH_NOT_FOUND) {
            failToLoad(path, lastErrorText(error));
        }
        throw RunError(path + ": cannot make a private copy in " + temporaryFolder() + ": " + lastErrorText(error));
    }
    library.copy_ = copy;
    // What the library depends on is still looked for in its own folder.
    std::wstring folder(full, fullLength);
    folder = folder.substr(0, folder.find_last_of(L"\\/"));
    SetDllDirectoryW(folder.c_str());
    HMODULE module = LoadLibraryExW(widen(copy).c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    DWORD loadError = GetLastError();
    SetDllDirectoryW(nullptr);
    if (module == nullptr) {
        failToLoad(path, lastErrorText(loadError)); // the destructor removes the copy
    }
    library.handle_ = module;
    // What the loader and DllMain wrote, before the library is first called.
    {
        HANDLE file = reinterpret_cast<HANDLE>(library.copyDescriptor_);
        LARGE_INTEGER bytes{};
        if (GetFileSizeEx(file, &bytes)) {
            library.readLayout(reinterpret_cast<std::uintptr_t>(module), static_cast<std::uint64_t>(bytes.QuadPart),
                               [file](std::uint64_t offset, void* data, std::size_t size) {
                                   OVERLAPPED at{};
                                   at.Offset = static_cast<DWORD>(offset);
                                   at.OffsetHigh = static_cast<DWORD>(offset >> 32);
                                   DWORD got = 0;
                                   return ReadFile(file, data, static_cast<DWORD>(size), &got, &at) && got == size;
                               });
        }
    }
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
    return library;
}

void LoadedLibrary::release() noexcept
{
    if (handle_ != nullptr) {
        FreeLibrary(static_cast<HMODULE>(handle_));
        handle_ = nullptr;
    }
    init_ = nullptr;
    if (copyDescriptor_ != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(copyDescriptor_));
        copyDescriptor_ = -1;
    }
    if (!copy_.empty()) {
        DeleteFileW(widen(copy_).c_str());
        copy_.clear();
    }
}

bool LoadedLibrary::offsetInImage(const void* address, std::uintptr_t& offset) const
{
    if (handle_ == nullptr || address == nullptr) {
        return false;
    }
    HMODULE owner = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &owner) ||
        owner != static_cast<HMODULE>(handle_)) {
        return false;
    }
    offset = reinterpret_cast<std::uintptr_t>(address) - reinterpret_cast<std::uintptr_t>(owner);
    return true;
}

std::int64_t monotonicNanoseconds()
{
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
}

void sleepUntil(std::int64_t deadline, const std::atomic<bool>& stop)
{
    // A high-resolution waitable timer where the system has one; otherwise Sleep for the
    // coarse part and spin for the last two milliseconds.
    static HANDLE timer = [] {
        HANDLE made = CreateWaitableTimerExW(nullptr, nullptr, 0x00000002 /* HIGH_RESOLUTION */, TIMER_ALL_ACCESS);
        return made;
    }();
    for (;;) {
        std::int64_t remaining = deadline - monotonicNanoseconds();
        if (remaining <= 0 || stop.load(std::memory_order_relaxed)) {
            return;
        }
        if (timer != nullptr && remaining > 200000) {
            LARGE_INTEGER due;
            due.QuadPart = -((remaining - 100000) / 100); // relative, in 100 ns units
            if (SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
                WaitForSingleObject(timer, INFINITE);
                continue;
            }
        }
        if (remaining > 2000000) {
            Sleep(static_cast<DWORD>((remaining - 2000000) / 1000000));
        } else {
            YieldProcessor();
        }
    }
}

void onInterrupt(void (*handler)(int))
{
    interruptHandler = handler;
    SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

void registerTemporaryFile(const std::string& path)
{
    for (int i = 0; i < kTemporarySlots; ++i) {
        if (!temporaryUsed[i].load()) {
            temporaryPaths[i] = widen(path);
            temporaryUsed[i].store(true);
            return;
        }
    }
}

void unregisterTemporaryFile(const std::string& path)
{
    for (int i = 0; i < kTemporarySlots; ++i) {
        if (temporaryUsed[i].load() && temporaryPaths[i] == widen(path)) {
            temporaryUsed[i].store(false);
        }
    }
}

void ignoreBrokenPipes() {}

void openClosedStandardStreams()
{
    // A stream without a handle behind it writes to NUL instead (the worker's own handles are
    // passed by value, so nothing else can take its place; this keeps the C streams usable).
    struct Stream {
        std::FILE* file;
        const char* mode;
    };
    for (const Stream& stream : {Stream{stdin, "rb"}, Stream{stdout, "wb"}, Stream{stderr, "wb"}}) {
        const int fd = _fileno(stream.file);
        if (fd < 0 || _get_osfhandle(fd) == -1) {
            std::freopen("NUL", stream.mode, stream.file);
        }
    }
}

bool readerHasGone(std::FILE* stream)
{
    // A write to a pipe fails only when its reader has closed it (msvcrt then says EINVAL).
    const intptr_t handle = _get_osfhandle(_fileno(stream));
    return handle != -1 && GetFileType(reinterpret_cast<HANDLE>(handle)) == FILE_TYPE_PIPE;
}

bool isTerminal(std::FILE* stream)
{
    return _isatty(_fileno(stream)) != 0;
}

void setBinaryMode(std::FILE* stream)
{
    _setmode(_fileno(stream), _O_BINARY);
}

void renameIntoPlace(const std::string& source, const std::string& target, bool durable)
{
    const DWORD flags = MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0);
    if (!MoveFileExW(widen(source).c_str(), widen(target).c_str(), flags)) {
        throw RunError(target + ": cannot write the file: " + lastErrorText());
    }
}

std::string syncFile(std::FILE* stream)
{
    if (std::fflush(stream) != 0 || std::ferror(stream)) {
        return std::strerror(errno != 0 ? errno : EIO);
    }
    HANDLE file = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    if (file == INVALID_HANDLE_VALUE) {
        return "no such file";
    }
    // A console or a pipe has nothing to flush to a disk.
    if (GetFileType(file) == FILE_TYPE_DISK && !FlushFileBuffers(file)) {
        return lastErrorText();
    }
    return "";
}

std::string syncFileAt(const std::string& path)
{
    HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return lastErrorText();
    }
    std::string result;
    if (!FlushFileBuffers(file)) {
        result = lastErrorText();
    }
    CloseHandle(file);
    return result;
}

std::string writeAccessError(const std::string& path)
{
    const DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return "Permission denied (the file is read-only)";
    }
    return "";
}

bool isSpecialFile(const std::string& path)
{
    // Device names are reserved in every folder and with any extension: "NUL", "dir\\con.csv".
    std::size_t slash = path.find_last_of("/\\:");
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
    if (name.size() == 4 && (name.rfind("COM", 0) == 0 || name.rfind("LPT", 0) == 0) && name[3] >= '1' && name[3] <= '9') {
        return true;
    }
    DWORD attributes = GetFileAttributesW(widen(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return false;
    }
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
        return true;
    }
    // A character device or a pipe by another name: under Wine /dev/null has no attributes,
    // yet opens as a character device.
    HANDLE file = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD type = GetFileType(file);
    CloseHandle(file);
    return type == FILE_TYPE_CHAR || type == FILE_TYPE_PIPE;
}

void removeFileQuietly(const std::string& path)
{
    DeleteFileW(widen(path).c_str());
}

std::FILE* openForWriting(const std::string& path)
{
    return _wfopen(widen(path).c_str(), L"wb");
}

std::FILE* openScratchFile(const std::string& folder)
{
    // _O_TEMPORARY: deleted when its last handle closes, which the system does for a process
    // that is ended, however.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string name = joinPath(folder, ".modelhost-scratch-" + uniqueToken() + ".tmp");
        const int descriptor =
            _wopen(widen(name).c_str(), _O_RDWR | _O_CREAT | _O_EXCL | _O_BINARY | _O_TEMPORARY | _O_NOINHERIT,
                   _S_IREAD | _S_IWRITE);
        if (descriptor >= 0) {
            std::FILE* stream = _fdopen(descriptor, "w+b");
            if (stream == nullptr) {
                _close(descriptor);
            }
            return stream;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    return nullptr;
}

std::FILE* openUnnamedFile(const std::string&)
{
    return nullptr; // a file has a name on Windows: the caller writes under a temporary one
}

std::string nameUnnamedFile(std::FILE*, const std::string&)
{
    return "not supported on Windows";
}

unsigned long processId()
{
    return GetCurrentProcessId();
}

bool processRunning(unsigned long id)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
    if (process == nullptr) {
        return GetLastError() == ERROR_ACCESS_DENIED;
    }
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

std::string temporaryFolder()
{
    // TMP, TEMP, USERPROFILE or the Windows folder, as Windows itself chooses.
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    if (length > 0 && length <= MAX_PATH) {
        return narrow(buffer, length);
    }
    return ".";
}

ProgramResult runProgram(const std::string&, std::string_view)
{
    return {};
}

// ---- worker processes --------------------------------------------------------------------

namespace {

SECURITY_ATTRIBUTES inheritable()
{
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    attributes.bInheritHandle = TRUE;
    return attributes;
}

// A command-line word as the C runtime splits it again: quoted, with backslashes before a
// quote doubled.
std::wstring quotedWord(const std::wstring& word)
{
    if (!word.empty() && word.find_first_of(L" \t\"") == std::wstring::npos) {
        return word;
    }
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, L'\\');
    return quoted + L"\"";
}

LONG WINAPI endOnFault(EXCEPTION_POINTERS* fault)
{
    // The exit code is the exception code; no debugger, no dialog.
    TerminateProcess(GetCurrentProcess(), fault->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

} // namespace

SharedMemory SharedMemory::create(std::size_t bytes)
{
    SharedMemory memory;
    SECURITY_ATTRIBUTES attributes = inheritable();
    HANDLE mapping =
        CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, static_cast<DWORD>(bytes), nullptr);
    if (mapping == nullptr) {
        throw RunError("cannot make memory to share with the worker process: " + lastErrorText());
    }
    void* data = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, bytes);
    if (data == nullptr) {
        std::string text = lastErrorText();
        CloseHandle(mapping);
        throw RunError("cannot map memory to share with the worker process: " + text);
    }
    memory.data_ = data;
    memory.size_ = bytes;
    memory.handle_ = reinterpret_cast<std::intptr_t>(mapping);
    return memory;
}

SharedMemory SharedMemory::attach(const std::string& handleText, std::size_t bytes)
{
    SharedMemory memory;
    auto mapping = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(std::strtoll(handleText.c_str(), nullptr, 10)));
    void* data = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, bytes);
    if (data == nullptr) {
        throw RunError("worker: cannot map the shared memory: " + lastErrorText());
    }
    memory.data_ = data;
    memory.size_ = bytes;
    memory.handle_ = reinterpret_cast<std::intptr_t>(mapping);
    return memory;
}

SharedMemory::~SharedMemory()
{
    if (data_ != nullptr) {
        UnmapViewOfFile(data_);
    }
    if (handle_ != -1) {
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
    }
}

std::string SharedMemory::handleText() const
{
    return std::to_string(static_cast<long long>(handle_));
}

std::string ProcessEnd::text() const
{
    if (!byFault) {
        return "exit status " + std::to_string(code);
    }
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08x", code);
    const char* name = nullptr;
    switch (code) {
    case 0xC0000005: name = "access violation"; break;
    case 0xC000001D: name = "illegal instruction"; break;
    case 0xC0000094: name = "integer division by zero"; break;
    case 0xC0000095: name = "integer overflow"; break;
    case 0xC00000FD: name = "stack overflow"; break;
    case 0xC0000409: name = "stack buffer overrun"; break;
    case 0x80000003: name = "breakpoint"; break;
    default: break;
    }
    return std::string("exception ") + hex + (name != nullptr ? std::string(" (") + name + ")" : "");
}

int ProcessEnd::shellCode() const
{
    return static_cast<int>(code);
}

bool ProcessEnd::bySignalSent() const
{
    return false;
}

struct WorkerProcess::State {
    HANDLE process = nullptr;
    HANDLE job = nullptr;
    std::optional<ProcessEnd> end;
    std::thread reader;
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    void stopReading()
    {
        ended->store(true);
        if (reader.joinable()) {
            reader.join();
        }
    }
};

namespace {

// What the reader takes from the pipe once the worker has ended: everything the worker wrote
// is there by then; more can come only from processes it left behind.
constexpr std::size_t kDrainBytes = std::size_t{4} << 20;

// Reads the worker's output until the pipe's last writer closes it or, once `ended` is true,
// until the pipe holds nothing more. The pipe is looked at before each read: a blocking read
// would wait for every process that holds the pipe, not only for the worker.
void readWorkerOutput(HANDLE pipe, std::shared_ptr<std::atomic<bool>> ended, OutputLines lines)
{
    char buffer[65536];
    bool endSeen = false;
    std::size_t drained = 0;
    for (;;) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            // Every writer has closed it: what is left is read without waiting, then the read fails.
            DWORD got = 0;
            while (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
                lines.add(std::string_view(buffer, got));
            }
            break;
        }
        if (available == 0) {
            if (endSeen) {
                break;
            }
            // Once more after the end is seen: what the worker wrote just before it ended.
            endSeen = ended->load();
            if (!endSeen) {
                Sleep(2);
            }
            continue;
        }
        DWORD got = 0;
        const DWORD want = available < sizeof buffer ? available : static_cast<DWORD>(sizeof buffer);
        if (!ReadFile(pipe, buffer, want, &got, nullptr) || got == 0) {
            break;
        }
        lines.add(std::string_view(buffer, got));
        if (endSeen && (drained += got) >= kDrainBytes) {
            break;
        }
    }
    lines.finish();
    CloseHandle(pipe);
}

} // namespace

std::unique_ptr<WorkerProcess> WorkerProcess::fork(const SharedMemory&, OutputHandler, const std::function<int()>&)
{
    return nullptr; // Windows starts processes only from a program
}

std::unique_ptr<WorkerProcess> WorkerProcess::start(const std::vector<std::string>& arguments, const SharedMemory& memory,
                                                    OutputHandler onOutput, const std::string& program)
{
    (void)memory; // inherited: its handle value is in the arguments
    SECURITY_ATTRIBUTES attributes = inheritable();
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &attributes, 0)) {
        throw RunError("cannot start the worker process: " + lastErrorText());
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nothing =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_EXISTING, 0, nullptr);

    std::wstring self(32768, L'\0');
    if (program.empty()) {
        self.resize(GetModuleFileNameW(nullptr, self.data(), 32768));
    } else {
        self = widen(program);
    }
    std::wstring commandLine = quotedWord(self);
    for (const std::string& argument : arguments) {
        commandLine += L" " + quotedWord(widen(argument));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    BOOL started = CreateProcessW(self.c_str(), commandLine.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                  nullptr, &startup, &process);
    DWORD error = GetLastError();
    CloseHandle(writeEnd);
    if (nothing != INVALID_HANDLE_VALUE) {
        CloseHandle(nothing);
    }
    if (!started) {
        CloseHandle(readEnd);
        throw RunError("cannot start the worker process: " + lastErrorText(error));
    }
    std::unique_ptr<WorkerProcess> worker(new WorkerProcess);
    worker->state_ = std::make_unique<State>();
    worker->state_->process = process.hProcess;
    // The worker ends with this process, however it ends.
    worker->state_->job = CreateJobObjectW(nullptr, nullptr);
    if (worker->state_->job != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(worker->state_->job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        AssignProcessToJobObject(worker->state_->job, process.hProcess);
    }
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    worker->state_->reader =
        std::thread(readWorkerOutput, readEnd, worker->state_->ended, OutputLines(std::move(onOutput)));
    return worker;
}

std::optional<ProcessEnd> WorkerProcess::poll()
{
    if (!state_->end && WaitForSingleObject(state_->process, 0) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(state_->process, &code);
        ProcessEnd end;
        end.code = code;
        end.byFault = code >= 0xC0000000u || code == 0x80000003u;
        state_->end = end;
    }
    if (state_->end) {
        state_->stopReading();
    }
    return state_->end;
}

ProcessEnd WorkerProcess::wait()
{
    while (!poll()) {
        WaitForSingleObject(state_->process, INFINITE);
    }
    return *state_->end;
}

void WorkerProcess::kill()
{
    if (!state_->end) {
        TerminateProcess(state_->process, 1);
    }
}

bool WorkerProcess::stopped()
{
    return false;
}

std::uint64_t continuedCount()
{
    return 0;
}

WorkerProcess::~WorkerProcess()
{
    if (state_) {
        kill();
        wait();
        CloseHandle(state_->process);
        if (state_->job != nullptr) {
            CloseHandle(state_->job);
        }
    }
}

void prepareWorkerProcess()
{
    SetConsoleCtrlHandler(nullptr, TRUE); // Ctrl-C is the parent's to handle
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(endOnFault);
}

bool programExists(const std::string&)
{
    return false;
}

bool sameFile(const std::string& a, const std::string& b)
{
    auto identify = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
        HANDLE file = CreateFileW(widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            return false;
        }
        bool ok = GetFileInformationByHandle(file, &info) != 0;
        CloseHandle(file);
        return ok;
    };
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return identify(a, first) && identify(b, second) && first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

// ---- real time ----------------------------------------------------------------------------

namespace {

// What the thread and process had before a paced run changed them.
struct SavedRealtimeState {
    bool scheduling = false;
    DWORD priorityClass = NORMAL_PRIORITY_CLASS;
    int threadPriority = THREAD_PRIORITY_NORMAL;
    bool affinity = false;
    DWORD_PTR cpus = 0;
    HMODULE winmm = nullptr;
};
SavedRealtimeState savedRealtime;

std::string systemErrorCode()
{
    return "error " + std::to_string(static_cast<unsigned long>(GetLastError()));
}

using TimerPeriodFunction = UINT(WINAPI*)(UINT);

// winmm.dll is loaded only for a paced run: modelhost.exe imports nothing but KERNEL32 and msvcrt.
TimerPeriodFunction timerPeriodFunction(const char* name)
{
    return savedRealtime.winmm == nullptr
               ? nullptr
               : reinterpret_cast<TimerPeriodFunction>(reinterpret_cast<void (*)()>(GetProcAddress(savedRealtime.winmm,
                                                                                                   name)));
}

} // namespace

void sleepCoarse(std::int64_t wake, const std::atomic<bool>& stop)
{
    static HANDLE timer = CreateWaitableTimerExW(nullptr, nullptr, 0x00000002 /* HIGH_RESOLUTION */, TIMER_ALL_ACCESS);
    constexpr std::int64_t kSlice = 20000000;
    for (;;) {
        const std::int64_t remaining = wake - monotonicNanoseconds();
        if (remaining <= 0 || stop.load(std::memory_order_relaxed)) {
            return;
        }
        const std::int64_t slice = remaining < kSlice ? remaining : kSlice;
        if (timer != nullptr) {
            LARGE_INTEGER due;
            due.QuadPart = -(slice / 100); // relative, in 100 ns units
            if (due.QuadPart < 0 && SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE)) {
                WaitForSingleObject(timer, INFINITE);
                continue;
            }
        }
        if (slice < 1000000) {
            return; // Sleep counts whole milliseconds: the caller spins the rest
        }
        Sleep(static_cast<DWORD>(slice / 1000000));
    }
}

int cpuCount()
{
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

ProcessorLoad processorLoad()
{
    // Windows tells neither a thread's time waited for a processor nor the machine's ready
    // threads cheaply: the pacer judges by its own spins.
    ProcessorLoad load;
    const int priority = GetThreadPriority(GetCurrentThread());
    load.realtime = priority == THREAD_PRIORITY_TIME_CRITICAL &&
                    GetPriorityClass(GetCurrentProcess()) == REALTIME_PRIORITY_CLASS;
    return load;
}

// The Windows scheduler takes no request for a thread's time slice.
void requestProcessorSlice(std::int64_t) {}

void restoreProcessorSlice() {}

std::string setRealtimePriority(int priority)
{
    if (priority < 1 || priority > 99) {
        return "priority " + std::to_string(priority) + " is outside the range 1..99";
    }
    const DWORD priorityClass = GetPriorityClass(GetCurrentProcess());
    const int threadPriority = GetThreadPriority(GetCurrentThread());
    // Without the privilege the system gives the high class instead of real time.
    if (!SetPriorityClass(GetCurrentProcess(), REALTIME_PRIORITY_CLASS) &&
        !SetPriorityClass(GetCurrentProcess(), HIGH_PRIORITY_CLASS)) {
        return "cannot raise the process's priority class: " + systemErrorCode();
    }
    if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL)) {
        SetPriorityClass(GetCurrentProcess(), priorityClass);
        return "cannot make the thread time-critical: " + systemErrorCode();
    }
    if (!savedRealtime.scheduling) {
        savedRealtime.priorityClass = priorityClass;
        savedRealtime.threadPriority = threadPriority;
        savedRealtime.scheduling = true;
    }
    return {};
}

void restorePriority()
{
    if (savedRealtime.scheduling) {
        SetThreadPriority(GetCurrentThread(), savedRealtime.threadPriority);
        SetPriorityClass(GetCurrentProcess(), savedRealtime.priorityClass);
        savedRealtime.scheduling = false;
    }
}

std::string setCpuAffinity(const std::vector<int>& cpus)
{
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask)) {
        return "cannot read the process's CPUs: " + systemErrorCode();
    }
    constexpr int kBits = static_cast<int>(sizeof(DWORD_PTR) * 8);
    DWORD_PTR wanted = 0;
    for (int cpu : cpus) {
        if (cpu < 0 || cpu >= kBits) {
            return "CPU " + std::to_string(cpu) + " is beyond the " + std::to_string(kBits) + " this process can name";
        }
        const DWORD_PTR bit = static_cast<DWORD_PTR>(1) << cpu;
        if ((processMask & bit) == 0) {
            return "CPU " + std::to_string(cpu) + " is not available to this process";
        }
        wanted |= bit;
    }
    const DWORD_PTR previous = SetThreadAffinityMask(GetCurrentThread(), wanted);
    if (previous == 0) {
        return "cannot set the thread's CPUs: " + systemErrorCode();
    }
    if (!savedRealtime.affinity) {
        savedRealtime.cpus = previous;
        savedRealtime.affinity = true;
    }
    return {};
}

void restoreCpuAffinity()
{
    if (savedRealtime.affinity) {
        SetThreadAffinityMask(GetCurrentThread(), savedRealtime.cpus);
        savedRealtime.affinity = false;
    }
}

std::string lockMemory()
{
    return "not locked: Windows has no call that locks all of a process's memory";
}

void unlockMemory() {}

void beginFineTimer()
{
    if (savedRealtime.winmm != nullptr) {
        return;
    }
    savedRealtime.winmm = LoadLibraryW(L"winmm.dll");
    if (TimerPeriodFunction begin = timerPeriodFunction("timeBeginPeriod")) {
        begin(1);
    }
}

void endFineTimer()
{
    if (TimerPeriodFunction end = timerPeriodFunction("timeEndPeriod")) {
        end(1);
    }
    if (savedRealtime.winmm != nullptr) {
        FreeLibrary(savedRealtime.winmm);
        savedRealtime.winmm = nullptr;
    }
}

} // namespace modelhost
