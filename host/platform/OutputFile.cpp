#include "OutputFile.h"

#include "Errors.h"
#include "Platform.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace modelhost {

namespace fs = std::filesystem;

namespace {

// Paths are UTF-8 text everywhere in modelhost.
fs::path pathOf(const std::string& text)
{
    return fs::path(std::u8string(text.begin(), text.end()));
}

std::string textOf(const fs::path& path)
{
    std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// A link is written through: the file it points at is replaced (or created, when the link
// dangles), the link stays.
std::string throughLinks(const std::string& target)
{
    fs::path path = pathOf(target);
    bool linked = false;
    // Links to links, as the system follows them (it gives up after 40 too).
    for (int depth = 0; depth < 40; ++depth) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(path, error))) {
            break;
        }
        fs::path next = fs::read_symlink(path, error);
        if (error) {
            return target;
        }
        path = next.is_absolute() ? next : path.parent_path() / next;
        linked = true;
    }
    if (!linked) {
        return target;
    }
    std::error_code error;
    fs::path resolved = fs::weakly_canonical(path, error);
    return textOf(error ? path : resolved);
}

bool isBadTarget(int error)
{
    return error == ENOENT || error == ENOTDIR || error == EACCES || error == EROFS || error == EISDIR ||
           error == EPERM || error == ENAMETOOLONG;
}

} // namespace

std::string temporaryNameFor(const std::string& target)
{
    // Never with the target's own extension, so that a leftover is not taken for a result.
    return target + ".part-" + uniqueToken();
}

void removeLeftovers(const std::string& folder, const std::string& prefix)
{
    std::error_code error;
    fs::directory_iterator entries(pathOf(folder.empty() ? std::string(".") : folder), error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        const std::string name = textOf(entries->path().filename());
        if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) {
            continue;
        }
        unsigned long id = 0;
        std::size_t at = prefix.size();
        for (; at < name.size() && name[at] >= '0' && name[at] <= '9' && id < 100000000ul; ++at) {
            id = id * 10 + static_cast<unsigned long>(name[at] - '0');
        }
        if (at == prefix.size() || at >= name.size() || name[at] != '-' || id == processId() || processRunning(id)) {
            continue;
        }
        std::error_code ignored;
        if (fs::is_regular_file(entries->symlink_status(ignored))) {
            removeFileQuietly(textOf(entries->path()));
        }
    }
}

void checkOutputTarget(const std::string& option, const std::string& target)
{
    if (target.empty()) {
        throw InputError(option + ": expected a file name");
    }
    if (target == "-" || isSpecialFile(target)) {
        return;
    }
    const std::string written = throughLinks(target);
    std::error_code error;
    const fs::path path = pathOf(written);
    if (fs::is_directory(path, error)) {
        throw InputError(option + " " + target + ": that is a folder, not a file");
    }
    fs::path folder = path.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    if (!fs::is_directory(folder, error)) {
        throw InputError(option + " " + target + ": no such folder " + textOf(folder));
    }
    // A file that is there is replaced by a rename, which asks the folder, not the file: the
    // file's own permission is asked here, so that a write-protected file stays as it is.
    if (fs::is_regular_file(path, error)) {
        const std::string denied = writeAccessError(written);
        if (!denied.empty()) {
            throw InputError(option + " " + target + ": cannot write the file: " + denied);
        }
    }
    // Writable: a probe file under the name the run's temporary file would have.
    const std::string probe = temporaryNameFor(written);
    std::FILE* file = openForWriting(probe);
    if (file == nullptr) {
        int code = errno;
        throw InputError(option + " " + target + ": cannot write in " + textOf(folder) + ": " + std::strerror(code));
    }
    std::fclose(file);
    removeFileQuietly(probe);
}

void checkNotAnInput(const std::string& option, const std::string& target, const std::string& what,
                     const std::string& input)
{
    if (target != "-" && input != "-" && sameFile(target, input)) {
        throw InputError(option + " " + target + ": that is " + what + " " + input + "; it would be overwritten");
    }
}

void checkInputFile(const std::string& what, const std::string& path, bool pipeAllowed)
{
    std::error_code error;
    fs::file_status status = fs::status(pathOf(path), error);
    if (!fs::exists(status)) {
        throw InputError(what + path + ": no such file");
    }
    if (fs::is_directory(status)) {
        throw InputError(what + path + ": that is a folder, not a file");
    }
    if (!fs::is_regular_file(status) && !(pipeAllowed && fs::is_fifo(status))) {
        const char* kind = fs::is_character_file(status) ? "a character device"
                           : fs::is_block_file(status)   ? "a block device"
                           : fs::is_fifo(status)         ? "a FIFO (named pipe)"
                           : fs::is_socket(status)       ? "a socket"
                                                         : "no plain file";
        throw InputError(what + path + ": " + kind + ", not a regular file");
    }
}

void checkOutputs(const std::vector<WrittenFile>& outputs, const std::vector<ReadFile>& inputs)
{
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        const WrittenFile& output = outputs[i];
        if (output.path.empty()) {
            continue;
        }
        // An input first: "that is the --input file" says more than "cannot write".
        for (const ReadFile& input : inputs) {
            if (!input.path.empty()) {
                checkNotAnInput(output.option, output.path, input.what, input.path);
            }
        }
        checkOutputTarget(output.option, output.path);
        for (std::size_t j = 0; j < i; ++j) {
            const WrittenFile& other = outputs[j];
            if (!other.path.empty() && output.path != "-" && other.path != "-" && sameTarget(output.path, other.path)) {
                throw InputError(other.option + " and " + output.option + " name the same file " + output.path);
            }
        }
    }
}

bool sameTarget(const std::string& a, const std::string& b)
{
    if (sameFile(a, b)) {
        return true;
    }
    // A file that does not exist yet: the same place, through links and "./" and "..".
    std::error_code error;
    fs::path first = fs::weakly_canonical(fs::absolute(pathOf(throughLinks(a)), error), error);
    if (error) {
        return false;
    }
    fs::path second = fs::weakly_canonical(fs::absolute(pathOf(throughLinks(b)), error), error);
    return !error && first == second;
}

OutputFile::OutputFile(std::string target, bool openStream, bool durable) : target_(std::move(target)), durable_(durable)
{
    if (isStandardOutput()) {
        setBinaryMode(stdout);
        stream_ = stdout;
        return;
    }
    inPlace_ = isSpecialFile(target_);
    written_ = inPlace_ ? target_ : throughLinks(target_);
    temporary_ = inPlace_ ? written_ : temporaryNameFor(written_);
    if (openStream && !inPlace_) {
        // Without a name until commit() where the system allows: a process killed while it
        // writes (SIGKILL, a power cut) leaves nothing behind.
        fs::path folder = pathOf(written_).parent_path();
        stream_ = openUnnamedFile(folder.empty() ? std::string(".") : textOf(folder));
        unnamed_ = stream_ != nullptr;
    }
    if (!inPlace_) {
        // Also while the file has no name: a late second Ctrl-C names the outputs it loses.
        registerTemporaryFile(temporary_);
        const fs::path written = pathOf(written_);
        removeLeftovers(textOf(written.parent_path()), textOf(written.filename()) + ".part-");
    }
    if (openStream && !unnamed_) {
        stream_ = openForWriting(temporary_);
        if (stream_ == nullptr) {
            int error = errno;
            std::string message = target_ + ": cannot create the file: " + std::strerror(error);
            if (isBadTarget(error)) {
                throw InputError(message);
            }
            throw RunError(message);
        }
    }
}

OutputFile::~OutputFile()
{
    if (isStandardOutput()) {
        std::fflush(stdout);
        return;
    }
    if (stream_ != nullptr) {
        std::fclose(stream_);
    }
    if (!committed_ && !inPlace_) {
        if (!unnamed_ || named_) {
            removeFileQuietly(temporary_);
        }
        unregisterTemporaryFile(temporary_);
    }
}

void OutputFile::commit()
{
    if (isStandardOutput()) {
        if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
            throw RunError(std::string("standard output: cannot write: ") + std::strerror(errno));
        }
        return;
    }
    // Complete and on the disk before it takes the target's place: a full disk, a lost
    // write or a power cut after the rename never leave a short file under the target's name.
    if (stream_ != nullptr) {
        std::FILE* stream = stream_;
        stream_ = nullptr;
        std::string failure;
        if (durable_ && !inPlace_) {
            failure = syncFile(stream);
        } else if (std::fflush(stream) != 0 || std::ferror(stream)) {
            failure = std::strerror(errno != 0 ? errno : EIO);
        }
        if (unnamed_ && failure.empty()) {
            // Complete: it gets its temporary name, and then the target's.
            failure = nameUnnamedFile(stream, temporary_);
            named_ = failure.empty();
        }
        if (std::fclose(stream) != 0 && failure.empty()) {
            failure = std::strerror(errno);
        }
        if (!failure.empty()) {
            throw RunError(target_ + ": cannot write the file: " + failure);
        }
    } else if (durable_ && !inPlace_) {
        const std::string failure = syncFileAt(temporary_);
        if (!failure.empty()) {
            throw RunError(target_ + ": cannot write the file: " + failure);
        }
    }
    if (!inPlace_) {
        // A file that is replaced keeps its permissions.
        std::error_code error;
        fs::file_status existing = fs::status(pathOf(written_), error);
        if (!error && fs::is_regular_file(existing)) {
            fs::permissions(pathOf(temporary_), existing.permissions(), fs::perm_options::replace, error);
        }
        renameIntoPlace(temporary_, written_, durable_);
        unregisterTemporaryFile(temporary_);
    }
    committed_ = true;
}

} // namespace modelhost
