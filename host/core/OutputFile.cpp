/*
 * Writes output under a temporary name beside the target and renames it on commit(), so a run that
 * ends early leaves no half-written file there. Standard output and special files are written
 * directly instead.
 */
#include "OutputFile.h"

#include "Errors.h"
#include "Platform.h"

#include <cerrno>
#include <cstring>

namespace modelhost {

std::string temporaryNameFor(const std::string& target)
{
    std::size_t slash = target.find_last_of("/\\");
    std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
    std::size_t dot = target.find_last_of('.');
    std::string part = ".part-" + std::to_string(processId());
    // A dot counts only after the first character of the file name. With process id 42,
    // dir/run.csv becomes dir/run.part-42.csv, while a.b/run becomes a.b/run.part-42.
    if (dot == std::string::npos || dot <= nameStart) {
        return target + part;
    }
    return target.substr(0, dot) + part + target.substr(dot);
}

OutputFile::OutputFile(std::string target, bool openStream) : target_(std::move(target))
{
    if (isStandardOutput()) {
        setBinaryMode(stdout);
        stream_ = stdout;
        return;
    }
    inPlace_ = isSpecialFile(target_);
    temporary_ = inPlace_ ? target_ : temporaryNameFor(target_);
    if (openStream) {
        stream_ = openForWriting(temporary_);
        if (stream_ == nullptr) {
            // Saved first, as building the message may change errno.
            int error = errno;
            throw RunError(target_ + ": cannot create the file: " + std::strerror(error));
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
        removeFileQuietly(temporary_);
    }
}

void OutputFile::commit()
{
    if (isStandardOutput()) {
        if (std::fflush(stdout) != 0) {
            throw RunError("standard output: cannot write");
        }
        return;
    }
    if (stream_ != nullptr) {
        std::FILE* stream = stream_;
        // Cleared before closing, so the destructor does not close the stream again if this
        // throws.
        stream_ = nullptr;
        if (std::fclose(stream) != 0) {
            throw RunError(target_ + ": cannot write the file");
        }
    }
    if (!inPlace_) {
        renameIntoPlace(temporary_, target_);
    }
    // Set only after the rename has succeeded; until then the destructor removes the temporary
    // file.
    committed_ = true;
}

} // namespace modelhost
