// Output files that appear complete or not at all.
#pragma once

#include <cstdio>
#include <string>

namespace modelhost {

// A file written under a temporary name in the target's folder and renamed into place by
// commit(); destroyed without commit, it removes the temporary file and leaves the target
// untouched. The target "-" means standard output (binary mode, nothing renamed); a target
// that exists and is no plain file (/dev/null, NUL, a pipe) is written directly. A target
// that is a symbolic link is written through: the file it points at is replaced, with its
// permissions (or created, for a link that dangles). Durable (the default): commit() syncs
// the file to the disk before the rename and the folder after it. A target that cannot be
// created (no such folder, no permission) is an InputError; other failures (a full disk, a
// write error) are RunErrors, and the target is left as it was.
class OutputFile {
public:
    // With `openStream` false, the caller writes writingPath() itself (e.g. through a library).
    explicit OutputFile(std::string target, bool openStream = true, bool durable = true);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool isStandardOutput() const { return target_ == "-"; }
    bool writesInPlace() const { return inPlace_; }
    const std::string& target() const { return target_; }
    const std::string& writingPath() const { return temporary_; }
    std::FILE* stream() const { return stream_; }
    void commit();

private:
    std::string target_;
    std::string written_; // the target, through links
    std::string temporary_;
    std::FILE* stream_ = nullptr;
    bool committed_ = false;
    bool inPlace_ = false;
    bool durable_ = true;
};

// "dir/run.csv" -> "dir/run.csv.part-<unique token>": same folder, never the target's extension.
std::string temporaryNameFor(const std::string& target);

// Throws InputError "<what><path>: no such file" (or "that is a folder") for a file the user
// named that is not there: a missing library is bad input like a missing stimulus file.
void checkInputFile(const std::string& what, const std::string& path);

// The same file, or the same place for one that does not exist yet (by identity and by
// the path through links, not by spelling).
bool sameTarget(const std::string& a, const std::string& b);

// Throws InputError naming `option` when `target` cannot be written: no such folder, a
// folder itself, no permission in the folder, or a file there that the caller may not write
// (mode 444: the rename into place would replace it otherwise). Standard output ("-") and
// devices always can.
void checkOutputTarget(const std::string& option, const std::string& target);

// Throws InputError "<option> <target>: that is <what> <input>; it would be overwritten"
// when the output is a file the command reads (by identity, not spelling).
void checkNotAnInput(const std::string& option, const std::string& target, const std::string& what,
                     const std::string& input);

} // namespace modelhost
