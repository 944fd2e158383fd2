/*
 * Checks how recorded values end up in a file, from choosing columns to reading the result back.
 * Glob patterns pick ports of a library description; a recorder then takes one row of floats per
 * tick through observe() and completes the file in finish(), with the time column derived from the
 * tick number and the period. OutputFile covers the step around that: text goes to a temporary
 * name beside the target and takes the target's place only on commit(). The tests work on real
 * files in the temporary folder and put the process id or a unique token into most names, so that
 * runs side by side do not meet. The MAT tests are built only where matio is available.
 */
#include "Errors.h"
#include "Platform.h"
#include "OutputFile.h"
#include "Recorders.h"
#include "Glob.h"
#include "Run.h"
#include "TraceCsv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#if MODELHOST_HAVE_MATIO
#include <matio.h>
#endif

#ifndef _WIN32
#include <unistd.h>
#endif

namespace modelhost {
namespace {

// format() returns the number of characters it put into the buffer, and the string is built from
// that length, so the helper does not depend on a terminating zero. The CSV test below uses it as
// the reference for its time column.
std::string formatTime(float period, std::int64_t tick)
{
    char text[TickTimeFormatter::kCapacity];
    TickTimeFormatter formatter(period);
    return std::string(text, formatter.format(tick, text));
}

// The period counts as the shortest decimal that names the float, not as the float's binary value.
// Tick 1234567 at 0.01f must give 12345.67; widening 0.01f to double and multiplying would give
// about 12345.6697. Trailing zeros go as well: tick 50 is "0.5" and tick 100 is "1".
TEST(TimeColumn, ExactDecimalOfTickTimesTheShortestPeriod)
{
    const struct {
        float period;
        std::int64_t tick;
        const char* text;
    } cases[] = {
        {0.01f, 0, "0"},
        {0.01f, 1, "0.01"},
        {0.01f, 50, "0.5"},
        {0.01f, 100, "1"},
        {0.01f, 123, "1.23"},
        {0.01f, 1234567, "12345.67"},
        {0.025f, 3, "0.075"},
        {0.025f, 40, "1"},
        {1e-5f, 3, "0.00003"},
        {1000.0f, 7, "7000"},
        {2.5f, 3, "7.5"},
        // The product of tick and digits needs more than 64 bits here.
        {0.123456789f, std::numeric_limits<std::int64_t>::max(), "1138687904645852317.30187953"},
        {0.01f, std::numeric_limits<std::int64_t>::max(), "92233720368547758.07"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatTime(c.period, c.tick), c.text) << c.period << " x " << c.tick;
    }
    // EXPECT_EQ on doubles is exact, so seconds() must give the very double that the literal
    // names. Tick 3 times the widened float would be about 0.0299999993 and fail.
    EXPECT_EQ(TickTimeFormatter(0.01f).seconds(50), 0.5);
    EXPECT_EQ(TickTimeFormatter(0.01f).seconds(3), 0.03);
}

// A CSV recorder writing into a temporary file, read back whole.
class CsvOutput {
public:
    CsvOutput() : file_(std::tmpfile()) {}
    ~CsvOutput() { std::fclose(file_); }
    std::FILE* file() const { return file_; }
    std::string text() const
    {
        // The recorder writes to the same stream, and C allows reading after writing only once the
        // stream has been flushed or repositioned. Reading then starts at the beginning, so the
        // whole file comes back, header included.
        std::fflush(file_);
        std::rewind(file_);
        std::string content;
        char buffer[65536];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) {
            content.append(buffer, n);
        }
        return content;
    }

private:
    std::FILE* file_;
};

TEST(CsvRecorder, WritesHeaderAndValuesInBothForms)
{
    // The values are picked for what text can lose: the sign of a negative zero, infinity and NaN.
    // In hex form each is the float's bit pattern, for example 0x3dcccccd for 0.1f and 0x80000000
    // for -0.0f.
    float values[4] = {0.1f, -0.0f, std::numeric_limits<float>::infinity(), std::nanf("")};
    // Two names need CSV quoting: the comma in "b,c" puts the name in quotes, and the quote in q"d
    // is doubled inside quotes. The number beside each name is the index of its value in the row.
    std::vector<RecordedColumn> columns = {{"a", 0}, {"b,c", 1}, {"q\"d", 2}, {"n", 3}};
    for (bool hex : {false, true}) {
        // Declared before the recorder and therefore destroyed after it: the recorder holds the
        // FILE and must not outlive it.
        CsvOutput out;
        auto recorder = makeCsvRecorder(out.file(), "test", columns, 0.01f, hex);
        recorder->observe(0, values);
        // Only the first value changes between the rows, so the second row shows that the values
        // are read anew at each observe(). Tick 7 comes straight after tick 0: the time, 0.07,
        // follows from the tick passed in and not from a count of rows.
        values[0] = 1.0f;
        recorder->observe(7, values);
        recorder->finish();
        // The header line does not count as a row.
        EXPECT_EQ(recorder->rowsWritten(), 2);
        std::string expected = hex ? "time,a,\"b,c\",\"q\"\"d\",n\n0,0x3dcccccd,0x80000000,0x7f800000,0x7fc00000\n"
                                     "0.07,0x3f800000,0x80000000,0x7f800000,0x7fc00000\n"
                                   : "time,a,\"b,c\",\"q\"\"d\",n\n0,0.1,-0,inf,nan\n0.07,1,-0,inf,nan\n";
        EXPECT_EQ(out.text(), expected);
        // The array is shared by both passes, so the first value is put back for the hex pass,
        // whose first row expects 0.1f again.
        values[0] = 0.1f;
    }
}

TEST(CsvRecorder, RowsSurviveTheBufferFilling)
{
    // Enough rows to fill the write buffer several times; every line must come out whole.
    float value = 0.0f;
    CsvOutput out;
    auto recorder = makeCsvRecorder(out.file(), "test", {{"v", 0}}, 0.01f, false);
    // Stays below 2^24, up to which a float holds every whole number exactly. Each value therefore
    // equals its row number, and a lost, repeated or torn line shows at the row where it happens.
    constexpr int kRows = 300000;
    for (int k = 0; k < kRows; ++k) {
        value = static_cast<float>(k);
        recorder->observe(k, std::span<const float>(&value, 1));
    }
    recorder->finish();
    std::istringstream lines(out.text());
    std::string line;
    std::getline(lines, line);
    ASSERT_EQ(line, "time,v");
    int k = 0;
    while (std::getline(lines, line)) {
        std::size_t comma = line.find(',');
        ASSERT_NE(comma, std::string::npos) << "row " << k;
        ASSERT_EQ(line.substr(0, comma), formatTime(0.01f, k)) << "row " << k;
        ASSERT_EQ(std::stof(line.substr(comma + 1)), static_cast<float>(k)) << "row " << k;
        ++k;
    }
    // The loop above checks only the lines it finds; this catches rows missing from the end.
    EXPECT_EQ(k, kRows);
}

#ifndef _WIN32
TEST(CsvRecorder, AfterAFailedWriteEveryCallRepeatsTheFailure)
{
    // A full disk: the write of a block fails in observe(); observe() and finish() after it
    // (a front end that stops the recording, then its teardown) must fail the same way.
    for (bool streaming : {false, true}) {
        {
            // On Linux this device accepts being opened but fails each write with "no space left",
            // which stands in for a full disk.
            std::FILE* full = std::fopen("/dev/full", "w");
            ASSERT_NE(full, nullptr);
            std::string first;
            {
                // The recorder lives in a scope of its own inside that of the FILE, so it is
                // destroyed before fclose() below. Its destructor runs here after a failure and
                // must not throw.
                auto recorder = makeCsvRecorder(full, "rec.csv", {{"v", 0}}, 0.01f, false, streaming);
                float value = 1.5f;
                // Rows are collected before they are written, so the failure shows only when a
                // block goes out, some unknown number of rows later. The bound keeps the loop from
                // running on for ever if no failure comes; the check of the message then fails
                // with an empty text.
                for (int k = 0; k < 200000 && first.empty(); ++k) {
                    try {
                        recorder->observe(k, std::span<const float>(&value, 1));
                    } catch (const RunError& error) {
                        first = error.what();
                    }
                }
                ASSERT_EQ(first, "rec.csv: cannot write: No space left on device") << streaming;
                // Two rounds, so that observe() is also tried after a finish() that failed, and
                // finish() a second time.
                for (int again = 0; again < 2; ++again) {
                    try {
                        recorder->observe(0, std::span<const float>(&value, 1));
                        ADD_FAILURE() << "observe after the failure succeeded";
                    } catch (const RunError& error) {
                        EXPECT_EQ(error.what(), first);
                    }
                    try {
                        recorder->finish();
                        ADD_FAILURE() << "finish after the failure succeeded";
                    } catch (const RunError& error) {
                        EXPECT_EQ(error.what(), first);
                    }
                }
            }
            std::fclose(full);
        }
    }
}
#endif

TEST(MatNames, ValidUniqueIdentifiers)
{
    std::vector<std::string> names = {"Model/Discrete Filter", "Model1/Sum",        "1st", "time", "a/b", "a_b", "_x",
                                      std::string(70, 'L'),    std::string(70, 'L')};
    // Characters a variable name cannot have become underscores, and a name that does not begin
    // with a letter gets an x in front, so "_x" becomes "x_x". "time" is taken by the time column,
    // which makes a column of that name "time_2". Names end at 63 characters, suffix included: the
    // second run of 70 L keeps 61 of them and adds "_2".
    std::vector<std::string> expected = {
        "Model_Discrete_Filter",    "Model1_Sum", "x1st", "time_2", "a_b", "a_b_2", "x_x", std::string(63, 'L'),
        std::string(61, 'L') + "_2"};
    EXPECT_EQ(matVariableNames(names), expected);
}

TEST(MatNames, NamesThatMakeOneVariableAreToldNamingBoth)
{
    std::vector<std::string> collisions;
    EXPECT_EQ(matVariableNames({"a/b", "a_b", "time", "Gain"}, &collisions),
              (std::vector<std::string>{"a_b", "a_b_2", "time_2", "Gain"}));
    // One message for each clash, in column order: first a/b with a_b, then the column "time" with
    // the time column. "Gain" clashes with nothing and adds none.
    ASSERT_EQ(collisions.size(), 2u);
    // Both names of a clash, the variable name they share and the one the second one got.
    for (const char* words : {"a_b", "makes the variable name a_b, which the column ", "a/b", "stored as a_b_2"}) {
        EXPECT_NE(collisions[0].find(words), std::string::npos) << collisions[0];
    }
    for (const char* words : {"time", "makes the variable name time, which the time column took", "stored as time_2"}) {
        EXPECT_NE(collisions[1].find(words), std::string::npos) << collisions[1];
    }
}

std::string readWhole(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    // The stream is in a failed state here when the file could not be opened. An empty file gives
    // an empty string instead, so the tests can tell a missing file from an empty one.
    return in ? content.str() : std::string("<missing>");
}

TEST(OutputFile, AppearsOnlyWhenCommitted)
{
    std::string folder = temporaryFolder();
    std::string target = folder + "/modelhost-output-test-" + std::to_string(processId()) + ".csv";
    std::string writing;
    {
        // The unnamed stream is closed at the end of this statement, so the old content is on disk
        // before OutputFile looks at the target.
        std::ofstream(target) << "old\n";
        OutputFile output(target);
        writing = output.writingPath();
        EXPECT_EQ(writing.rfind(target + ".part-", 0), 0u) << writing;
        std::fputs("new\n", output.stream());
        // Not committed: the target keeps its old content and the temporary file goes away.
    }
    EXPECT_EQ(readWhole(target), "old\n");
    EXPECT_EQ(readWhole(writing), "<missing>");
    {
        OutputFile output(target);
        writing = output.writingPath();
        std::fputs("new\n", output.stream());
        output.commit();
    }
    EXPECT_EQ(readWhole(target), "new\n");
    EXPECT_EQ(readWhole(writing), "<missing>");
    removeFileQuietly(target);
}

#ifndef _WIN32
TEST(OutputFile, WritesThroughALinkAndKeepsThePermissions)
{
    namespace fs = std::filesystem;
    fs::path folder = fs::path(temporaryFolder()) / ("modelhost-link-test-" + uniqueToken());
    fs::create_directories(folder / "real");
    const fs::path real = folder / "real" / "run.csv";
    const fs::path link = folder / "link.csv";
    std::ofstream(real) << "old\n";
    // Mode 640 is not what a new file gets under the usual umask of 022, which would be 644.
    // Finding it again afterwards shows that the permissions were carried over to the new file.
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink(real, link);
    {
        OutputFile output(link.string());
        std::fputs("new\n", output.stream());
        output.commit();
    }
    // Renaming onto the link's own path would turn the link into a plain file and leave the old
    // content in the real one.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readWhole(real.string()), "new\n");
    EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The folder holds run.csv alone, so no temporary file was left beside the real target.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder / "real"), fs::directory_iterator()), 1);
    fs::remove_all(folder);
}
#endif

#ifndef _WIN32
TEST(OutputFile, ADanglingLinkIsWrittenThroughToTheFileItNames)
{
    namespace fs = std::filesystem;
    fs::path folder = fs::path(temporaryFolder()) / ("modelhost-dangling-test-" + uniqueToken());
    fs::create_directories(folder / "real");
    const fs::path link = folder / "link.csv";
    // The link's text is relative and counts from the folder the link is in, not from the working
    // directory. The file it names does not exist yet, only its folder does.
    fs::create_symlink(fs::path("real") / "new.csv", link);
    checkOutputTarget("-o", link.string());
    {
        OutputFile output(link.string());
        std::fputs("new\n", output.stream());
        output.commit();
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(readWhole((folder / "real" / "new.csv").string()), "new\n");
    fs::remove_all(folder);
}
#endif

// The rename into place asks only the folder: the file's own permission is checked first.
TEST(OutputFile, AWriteProtectedFileIsRefusedAndKept)
{
#ifndef _WIN32
    // Permission bits do not stop root from writing, so the refusal under test could not happen.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root may write a file of mode 444";
    }
#endif
    namespace fs = std::filesystem;
    const std::string target = temporaryFolder() + "/modelhost-protected-" + uniqueToken() + ".csv";
    std::ofstream(target) << "golden\n";
    fs::permissions(target, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    try {
        checkOutputTarget("-o", target);
        ADD_FAILURE() << "a write-protected file was accepted";
    } catch (const InputError& error) {
        EXPECT_NE(std::string(error.what()).find("-o " + target + ": cannot write the file: Permission denied"),
                  std::string::npos)
            << error.what();
    }
    EXPECT_EQ(readWhole(target), "golden\n");
    // With write permission back the same path is accepted, so the refusal above came from the
    // mode and nothing else about the file.
    fs::permissions(target, fs::perms::owner_all);
    EXPECT_NO_THROW(checkOutputTarget("-o", target));
    removeFileQuietly(target);
}

TEST(OutputFile, TargetsThatCannotBeWrittenAreBadInput)
{
    const std::string missing = temporaryFolder() + "/modelhost-no-such-folder-" + uniqueToken() + "/run.csv";
    const struct {
        std::string target;
        const char* says;
    } cases[] = {
        {missing, "no such folder"},
        {temporaryFolder(), "that is a folder"},
        {"", "expected a file name"},
    };
    for (const auto& c : cases) {
        try {
            checkOutputTarget("-o", c.target);
            ADD_FAILURE() << c.target << " was accepted";
        } catch (const InputError& error) {
            EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << error.what();
        }
    }
    // Braces are needed: with parentheses the statement would declare a variable called missing
    // instead of constructing an OutputFile from the path.
    EXPECT_THROW(OutputFile{missing}, InputError);
    EXPECT_NO_THROW(checkOutputTarget("-o", "-"));
    EXPECT_NO_THROW(checkOutputTarget("-o", temporaryFolder() + "/modelhost-new-" + uniqueToken() + ".csv"));
}

TEST(OutputFile, DevicesAreWrittenInPlaceNeverReplaced)
{
    std::string regular = temporaryFolder() + "/modelhost-plain-" + std::to_string(processId()) + ".csv";
    std::ofstream(regular) << "x";
#ifdef _WIN32
    // Windows knows its device names in either case, behind a folder and with an extension, so
    // comparing the whole path with "NUL" would not be enough.
    const char* devices[] = {"NUL", "nul.csv", "C:\\dir\\Con", "COM1.txt"};
#else
    const char* devices[] = {"/dev/null"};
#endif
    for (const char* device : devices) {
        EXPECT_TRUE(isSpecialFile(device)) << device;
    }
    EXPECT_FALSE(isSpecialFile(regular));
    // A path that does not exist yet is no device either; otherwise a new output file would be
    // written in place and not through a temporary one.
    EXPECT_FALSE(isSpecialFile(regular + ".missing"));
    removeFileQuietly(regular);
}

TEST(OutputFile, TemporaryNamesStayInTheFolderAreUniqueAndNeverLookLikeTheTarget)
{
    for (const std::string target : {"out/run.csv", "a.b\\plot.svg", "dir.d/trace"}) {
        const std::string first = temporaryNameFor(target);
        // The suffix follows the whole target, extension included. That keeps the file in the
        // target's folder, where a rename can put it into place, and means that the temporary name
        // does not end in .csv or .svg.
        EXPECT_EQ(first.rfind(target + ".part-", 0), 0u) << first;
        EXPECT_NE(first, temporaryNameFor(target));
    }
}

#if MODELHOST_HAVE_MATIO
TEST(MatRecorder, OctaveStyleFileReadsBackExactly)
{
    std::string path = temporaryFolder() + "/modelhost-mat-test-" + std::to_string(processId()) + ".mat";
    float values[2] = {};
    // The second column is called "time" on purpose: the recorder's own time variable has that
    // name, so the column is looked up as time_2 below.
    auto recorder = makeMatRecorder(path, {{"Model/Discrete Filter", 0}, {"time", 1}}, 0.01f);
    // Values that a detour through text or arithmetic could change: a negative zero, NaN, infinity
    // and the smallest negative subnormal, which is what -1e-45f rounds to.
    const float rows[3][2] = {{0.1f, -0.0f}, {std::nanf(""), 3.0f}, {-1e-45f, std::numeric_limits<float>::infinity()}};
    for (int k = 0; k < 3; ++k) {
        values[0] = rows[k][0];
        values[1] = rows[k][1];
        recorder->observe(k, values);
    }
    recorder->finish();

    mat_t* file = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
    ASSERT_NE(file, nullptr);
    auto readVariable = [&](const char* name) {
        matvar_t* variable = Mat_VarRead(file, name);
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this
        // lambda returns one. The ASSERT_TRUE after the three reads stops the test before a null
        // is used.
        EXPECT_NE(variable, nullptr) << name;
        return variable;
    };
    matvar_t* time = readVariable("time");
    matvar_t* filter = readVariable("Model_Discrete_Filter");
    matvar_t* clash = readVariable("time_2");
    ASSERT_TRUE(time && filter && clash);
    EXPECT_EQ(time->class_type, MAT_C_DOUBLE);
    EXPECT_EQ(filter->class_type, MAT_C_SINGLE);
    EXPECT_EQ(filter->dims[0], 3u);
    EXPECT_EQ(filter->dims[1], 1u);
    const auto* t = static_cast<const double*>(time->data);
    EXPECT_EQ(t[0], 0.0);
    EXPECT_EQ(t[1], 0.01);
    EXPECT_EQ(t[2], 0.02);
    const auto* f = static_cast<const float*>(filter->data);
    const auto* c = static_cast<const float*>(clash->data);
    for (int k = 0; k < 3; ++k) {
        for (auto [got, want] : {std::pair{f[k], rows[k][0]}, std::pair{c[k], rows[k][1]}}) {
            // NaN is unequal to itself and needs its own check. The sign is compared separately
            // because EXPECT_EQ takes 0.0 and -0.0 for equal.
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got));
            } else {
                EXPECT_EQ(std::signbit(got), std::signbit(want));
                EXPECT_EQ(got, want);
            }
        }
    }
    Mat_VarFree(time);
    Mat_VarFree(filter);
    Mat_VarFree(clash);
    Mat_Close(file);
    removeFileQuietly(path);
}

// A MAT file of another writer: `time`, one single vector `Model_Gain` and, if given, a
// variable of the columns' names made by `names`.
std::string writeForeignMat(const std::string& name, matvar_t* (*names)())
{
    const std::string path = temporaryFolder() + "/modelhost-" + name + "-" + std::to_string(processId()) + ".mat";
    mat_t* file = Mat_CreateVer(path.c_str(), nullptr, MAT_FT_MAT5);
    double times[2] = {0.0, 0.01};
    float values[2] = {1.0f, 2.0f};
    std::size_t dims[2] = {2, 1};
    // With the last argument 0 matio copies the data, so the arrays may be local, here and in the
    // functions passed as names. This loop writes and frees each variable, the one from names()
    // included.
    for (matvar_t* variable : {Mat_VarCreate("time", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, times, 0),
                               Mat_VarCreate("Model_Gain", MAT_C_SINGLE, MAT_T_SINGLE, 2, dims, values, 0),
                               names != nullptr ? names() : nullptr}) {
        if (variable != nullptr) {
            Mat_VarWrite(file, variable, MAT_COMPRESSION_NONE);
            Mat_VarFree(variable);
        }
    }
    Mat_Close(file);
    return path;
}

TEST(MatRecorder, TheColumnsKeepTheirOwnNamesAndOtherFilesTheirVariables)
{
    const std::string path = temporaryFolder() + "/modelhost-mat-names-" + std::to_string(processId()) + ".mat";
    auto recorder = makeMatRecorder(path, {{"Model/Gain", 0}, {"time", 1}, {"modelhost_columns", 2}}, 0.01f);
    const float row[3] = {1.0f, 2.0f, 3.0f};
    recorder->observe(0, row);
    recorder->finish();
    std::unique_ptr<TraceSource> ours = TraceSource::open(path);
    // The variable names are the adjusted ones, while names() gives back the columns as they were
    // called. "modelhost_columns" is the variable that keeps those names, so a column called that
    // has to move aside as "time" does.
    EXPECT_EQ(ours->columns(), (std::vector<std::string>{"Model_Gain", "time_2", "modelhost_columns_2"}));
    EXPECT_EQ(ours->names(), (std::vector<std::string>{"Model/Gain", "time", "modelhost_columns"}));
    removeFileQuietly(path);

    // A file that keeps no names: its variables' names.
    const std::string plain = writeForeignMat("mat-plain", nullptr);
    EXPECT_EQ(TraceSource::open(plain)->names(), (std::vector<std::string>{"Model_Gain"}));
    removeFileQuietly(plain);

    // A names' variable that does not name each column once is refused.
    matvar_t* (*const wrong[])() = {
        [] {
            // Wrong by type: a number where a cell array of names is expected.
            double number = 1.0;
            std::size_t dims[2] = {1, 1};
            return Mat_VarCreate("modelhost_columns", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, &number, 0);
        },
        [] {
            // Wrong by content: two cells, both "a", while the file has a single column besides
            // time.
            std::size_t dims[2] = {2, 1};
            matvar_t* cells = Mat_VarCreate("modelhost_columns", MAT_C_CELL, MAT_T_CELL, 2, dims, nullptr, 0);
            for (int i = 0; i < 2; ++i) {
                std::size_t chars[2] = {1, 1};
                Mat_VarSetCell(cells, i, Mat_VarCreate(nullptr, MAT_C_CHAR, MAT_T_UTF8, 2, chars, (void*)"a", 0));
            }
            return cells;
        },
    };
    for (auto names : wrong) {
        const std::string altered = writeForeignMat("mat-wrong-names", names);
        EXPECT_THROW(TraceSource::open(altered), InputError);
        removeFileQuietly(altered);
    }
}

#ifndef _WIN32
TEST(MatRecorder, ADeviceThatTakesNothingIsAFailureNotAShortFile)
{
    float value = 1.0f;
    auto recorder = makeMatRecorder("/dev/full", {{"v", 0}}, 0.01f, -1, "full.mat");
    for (int k = 0; k < 10; ++k) {
        // Outside the try block, so a failure thrown already here would fail the test: these few
        // rows are taken, and the error has to come from finish().
        recorder->observe(k, std::span<const float>(&value, 1));
    }
    try {
        recorder->finish();
        ADD_FAILURE() << "writing to /dev/full succeeded";
    } catch (const RunError& error) {
        EXPECT_STREQ(error.what(), "-o full.mat: cannot write the MAT file: No space left on device");
    }
}
#endif

TEST(MatRecorder, ARecordingThatCannotFitIsRefusedBeforeTheFirstRow)
{
    const std::vector<RecordedColumn> one{{"x", 0}};
    const struct {
        std::int64_t rows;
        const char* words;
    } cases[] = {
        {268435456, "-o r.mat: 268435456 rows do not fit in a MAT file (at most 268435455"},
        {std::int64_t{1} << 62, "rows do not fit in a MAT file"},
    };
    for (const auto& c : cases) {
        try {
            makeMatRecorder("r.mat", one, 0.01f, c.rows);
            ADD_FAILURE() << c.rows;
        } catch (const InputError& error) {
            EXPECT_NE(std::string(error.what()).find(c.words), std::string::npos) << error.what();
            EXPECT_NE(std::string(error.what()).find("--decimate"), std::string::npos) << error.what();
        }
    }
    // What fits is recorded as before; the most a variable holds needs no memory for its rows.
    EXPECT_NO_THROW(makeMatRecorder("r.mat", one, 0.01f, 268435455));
}

// A recording longer than a block goes through a spool beside the file (a block of one
// column is 349525 rows): the values read back bit for bit across the block seams, and the
// spool never shows under a name (a killed run leaves none), while it is written or after.
TEST(MatRecorder, SpooledRowsReadBackExactlyAndTheSpoolIsRemovedOnEveryWayOut)
{
    const std::filesystem::path folder =
        std::filesystem::path(temporaryFolder()) / ("modelhost-mat-spool-test-" + std::to_string(processId()));
    std::filesystem::create_directories(folder);
    const auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    };
    // Multiplying by an odd number modulo 2^32 gives each row a pattern of its own, so a block
    // that is shifted, swapped or repeated shows. Some patterns are NaNs, which is why they are
    // moved with memcpy and compared as bits.
    const auto bits = [](std::int64_t k) { return static_cast<std::uint32_t>(k) * 2654435761u; };
    float value = 0.0f;
    // One row less than a block, exactly a block, one row more, and 1048576 = 3 x 349525 + 1,
    // three whole blocks and a single row.
    for (const std::int64_t rows : {349524, 349525, 349526, 1048576}) {
        const std::string path = (folder / "r.mat").string();
        auto recorder = makeMatRecorder(path, {{"a long column name", 0}}, 0.01f, rows);
        for (std::int64_t k = 0; k < rows; ++k) {
            const std::uint32_t pattern = bits(k);
            std::memcpy(&value, &pattern, sizeof value);
            recorder->observe(k, std::span<const float>(&value, 1));
        }
        recorder->finish();
        EXPECT_EQ(entries(), std::vector<std::string>{"r.mat"}) << rows;

        mat_t* file = Mat_Open(path.c_str(), MAT_ACC_RDONLY);
        ASSERT_NE(file, nullptr);
        matvar_t* time = Mat_VarRead(file, "time");
        matvar_t* column = Mat_VarRead(file, "a_long_column_name");
        ASSERT_TRUE(time && column) << rows;
        ASSERT_EQ(column->dims[0], static_cast<std::size_t>(rows));
        ASSERT_EQ(time->dims[0], static_cast<std::size_t>(rows));
        const auto* t = static_cast<const double*>(time->data);
        const auto* v = static_cast<const float*>(column->data);
        // Mismatches are counted and reported once, as a check for each row could print a million
        // failures.
        std::int64_t wrong = 0;
        for (std::int64_t k = 0; k < rows; ++k) {
            std::uint32_t pattern = 0;
            std::memcpy(&pattern, &v[k], sizeof pattern);
            wrong += pattern != bits(k) || t[k] != TickTimeFormatter(0.01f).seconds(k);
        }
        EXPECT_EQ(wrong, 0) << rows;
        Mat_VarFree(time);
        Mat_VarFree(column);
        Mat_Close(file);
        removeFileQuietly(path);
    }
    {
        auto recorder = makeMatRecorder((folder / "dropped.mat").string(), {{"v", 0}}, 0.01f);
        // More than the 349525 rows of a block, so rows have gone to the spool when the recorder
        // is dropped without finish().
        for (std::int64_t k = 0; k < 400000; ++k) {
            recorder->observe(k, std::span<const float>(&value, 1));
        }
        EXPECT_TRUE(entries().empty()); // a spool without a name, and no file yet
    }
    EXPECT_TRUE(entries().empty());
    std::filesystem::remove_all(folder);
}
#endif

TEST(RecordSelection, GlobsOverEveryGroup)
{
    const struct {
        const char* pattern;
        const char* text;
        bool matches;
    } cases[] = {
        {"*", "", true},
        {"*", "Model/Discrete Filter", true},
        {"Model*", "Model1/Sum", true},
        {"Model?/*", "Model1/Sum", true},
        {"Model?/*", "Model/Discrete Filter", false},
        {"*Sum", "Model1/Sum", true},
        {"*Sum", "Model1/Summe", false},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYc", true},
        {"a*b*c", "acb", false},
        {"?", "", false},
        {"Gain", "Gain", true},
        {"Gain", "Gains", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(globMatch(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
    }
}

TEST(RecordSelection, OrderAsGivenEachColumnOnce)
{
    LibraryDescription library;
    float storage[5] = {};
    library.inputs = {{PortGroup::Input, 0, 1, 1, "in", &storage[0]}};
    library.outputs = {{PortGroup::Output, 0, 2, 1, "out", &storage[1]},
                       {PortGroup::Output, 0, 3, 1, "out2", &storage[2]}};
    library.signals = {{PortGroup::Signal, 5, 4, 1, "M/sig", &storage[3]}};
    auto names = [&](std::vector<std::string> patterns) {
        std::vector<std::string> result;
        for (const PortRow* port : selectColumns(patterns, library)) {
            result.push_back(port->name);
        }
        return result;
    };
    // Without patterns the outputs and then the signals are chosen; inputs have to be asked for.
    EXPECT_EQ(names({}), (std::vector<std::string>{"out", "out2", "M/sig"}));
    // A comma separates patterns within one argument. "in" is asked for twice and keeps its first
    // place, ahead of the outputs.
    EXPECT_EQ(names({"M/sig,in", "out*", "in"}), (std::vector<std::string>{"M/sig", "in", "out", "out2"}));
    // A pattern that matches no column is an error, and so is the empty one between two commas, so
    // a mistyped selection does not quietly record less.
    EXPECT_THROW(names({"nothing*"}), InputError);
    EXPECT_THROW(names({"in,,out"}), InputError);
}

} // namespace
} // namespace modelhost
