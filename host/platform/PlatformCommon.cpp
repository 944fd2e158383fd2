// The few platform helpers that read the same on every system.
#include "Platform.h"

#include "Errors.h"
#include "LibraryFile.h"

#include <atomic>
#include <cstring>
#include <cstdio>
#include <random>
#include <utility>

namespace modelhost {

LoadedLibrary::LoadedLibrary(LoadedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), init_(std::exchange(other.init_, nullptr)),
      path_(std::move(other.path_)), copy_(std::exchange(other.copy_, std::string())),
      initName_(std::move(other.initName_)), copyDescriptor_(std::exchange(other.copyDescriptor_, -1))
{
}

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept
{
    // Our old library is unloaded when `other` goes.
    std::swap(handle_, other.handle_);
    std::swap(init_, other.init_);
    std::swap(path_, other.path_);
    std::swap(copy_, other.copy_);
    std::swap(initName_, other.initName_);
    std::swap(copyDescriptor_, other.copyDescriptor_);
    return *this;
}

LoadedLibrary::~LoadedLibrary()
{
    release();
}

SharedMemory::SharedMemory(SharedMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      handle_(std::exchange(other.handle_, -1))
{
}

void OutputLines::add(std::string_view bytes)
{
    // Each byte is looked at once: a long line costs no more than its bytes.
    while (!bytes.empty()) {
        const std::size_t newline = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, newline);
        if (!dropping_) {
            // One byte beyond the bound may still be the "\r" of a "\r\n".
            const std::size_t room = kMaxLineBytes + 1 - line_.size();
            line_.append(piece.substr(0, room));
            if (piece.size() > room) {
                cut();
            }
        }
        if (newline == std::string_view::npos) {
            return;
        }
        endLine();
        bytes.remove_prefix(newline + 1);
    }
}

void OutputLines::finish()
{
    if (!line_.empty()) {
        endLine();
    }
    line_.clear();
    dropping_ = false;
}

void OutputLines::endLine()
{
    if (!dropping_) {
        if (!line_.empty() && line_.back() == '\r') {
            line_.pop_back();
        }
        if (line_.size() > kMaxLineBytes) {
            cut();
        } else {
            onLine_(line_);
        }
    }
    line_.clear();
    dropping_ = false;
}

void OutputLines::cut()
{
    line_.resize(kMaxLineBytes);
    line_ += " \u2026 (line cut at " + std::to_string(kMaxLineBytes) + " bytes)";
    onLine_(line_);
    line_.clear();
    dropping_ = true;
}

std::string uniqueToken()
{
    // The counter separates the instances of one process; the random part separates runs
    // whose process ids repeat (containers, a reused id after a reboot).
    static std::atomic<unsigned long> counter{0};
    static const unsigned long long run = [] {
        std::random_device device;
        return (static_cast<unsigned long long>(device()) << 32) ^ device() ^
               static_cast<unsigned long long>(monotonicNanoseconds());
    }();
    char text[64];
    std::snprintf(text, sizeof text, "%lu-%lu-%016llx", processId(), counter.fetch_add(1) + 1, run);
    return text;
}

std::string joinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty()) {
        return name;
    }
    char last = folder.back();
    return last == '/' || last == '\\' ? folder + name : folder + "/" + name;
}

LibraryFileKind kindFromMagic(const char* magic, std::size_t got)
{
    if (got >= 4 && std::memcmp(magic, "\x7f" "ELF", 4) == 0) {
        return LibraryFileKind::Elf;
    }
    if (got >= 2 && magic[0] == 'M' && magic[1] == 'Z') {
        return LibraryFileKind::WindowsImage;
    }
    return LibraryFileKind::Other;
}

void failToLoadLibrary(const std::string& path, LibraryFileKind kind, const std::string& systemMessage)
{
#ifdef _WIN32
    constexpr LibraryFileKind kNative = LibraryFileKind::WindowsImage;
    const char* other = "this is a Linux shared library: use the native Linux build of modelhost";
    const char* refused = "cannot load this Windows DLL (it must be a 32-bit DLL whose dependencies are found): ";
#else
    constexpr LibraryFileKind kNative = LibraryFileKind::Elf;
    const char* other = "this is a Windows DLL: use the Windows build modelhost.exe under Wine";
    const char* refused = "cannot load this shared library: ";
#endif
    switch (kind) {
    case LibraryFileKind::Missing:
        throw RunError(path + ": no such file");
    case LibraryFileKind::Unreadable:
        throw RunError(path + ": cannot be read");
    case LibraryFileKind::Elf:
    case LibraryFileKind::WindowsImage:
        throw RunError(path + ": " + (kind == kNative ? refused + systemMessage : std::string(other)));
    case LibraryFileKind::Other:
        break;
    }
    throw RunError(path + ": not a shared library");
}

} // namespace modelhost
