// Output files that appear complete or not at all.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace modelhost {

// A file written under a temporary name in the target's folder and renamed into place by
// commit(); destroyed without commit, it removes the temporary file and leaves the target
// untouched. Where the system allows (Linux, O_TMPFILE), a file written through stream() has
// no name at all until commit(), so that not even a killed process leaves it behind. The
// target "-" means standard output (binary mode, nothing renamed); a target that exists and
// is no plain file (/dev/null, NUL, a pipe) is written directly. A target that is a symbolic
// link is written through: the file it points at is replaced, with its permissions (or
// created, for a link that dangles). Durable (the default): commit() syncs the file to the
// disk before the rename and the folder after it. A target that cannot be created (no such
// folder, no permission) is an InputError; other failures (a full disk, a write error) are
// RunErrors, and the target is left as it was.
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
    bool unnamed_ = false; // the stream's file has no name until commit() gives it temporary_
    bool named_ = false;
};

// "dir/run.csv" -> "dir/run.csv.part-<unique token>": same folder, never the target's extension.
std::string temporaryNameFor(const std::string& target);

// Removes the files in `folder` named `prefix` + "<process id>-..." (a uniqueToken()) whose
// process has ended: what a run killed where files could not be left without a name (SIGKILL
// on Windows, a file system without O_TMPFILE) left behind. Errors are ignored.
void removeLeftovers(const std::string& folder, const std::string& prefix);

// Throws InputError "<what><path>: no such file" (or "that is a folder", or "a character
// device, not a regular file") for a file the user named that is not there or is no regular
// file: a missing library is bad input like a missing stimulus file, and a device would never
// end (/dev/zero). Every file modelhost reads by name is checked here before it is opened.
// A pipe (a FIFO, /dev/stdin of a shell pipe) is refused as well, unless `pipeAllowed`: where a
// file is read once from its start to its end as it comes (compare's traces, a CSV --input),
// a pipe is a source like any other; where it is read whole first, looked into or read twice
// (a snapshot, a library, Python's read_trace) a FIFO would only wait for a writer.
void checkInputFile(const std::string& what, const std::string& path, bool pipeAllowed = false);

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

// A file a command writes, as its option names it: {"--report", "verdict.json"}.
struct WrittenFile {
    std::string option;
    std::string path; // empty: not asked for; "-": standard output
};
// A file a command reads, as its messages name it: {"the trace A", "today.csv"}.
struct ReadFile {
    std::string what;
    std::string path;
};
// The checks of every command's outputs, before anything is read or loaded: each output can
// be written (checkOutputTarget), none is a file the command reads (checkNotAnInput) and no
// two name the same file. Outputs with an empty path are left out.
void checkOutputs(const std::vector<WrittenFile>& outputs, const std::vector<ReadFile>& inputs);

} // namespace modelhost
