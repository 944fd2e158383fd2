// What LoadedLibrary accepts as a library file before anything of it is mapped: a regular
// file of bounded size whose ELF or PE headers lie, with every segment and section they
// name, within the file. The built library cut short at each of a table of sizes is refused
// with the part that is missing; nothing it refuses leaves a private copy behind.
#include "Errors.h"
#include "LibraryFile.h"
#include "Platform.h"

#include "BuiltLibraryPath.h"
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace modelhost {
namespace {

namespace fs = std::filesystem;

std::vector<char> readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void setVariable(const char* name, const char* value)
{
#if defined(_WIN32)
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
#endif
}

// The private copies of this process that are left in the temporary folder.
std::vector<std::string> copiesLeft()
{
    const std::string prefix = "modelhost-lib-" + std::to_string(processId()) + "-";
    std::vector<std::string> left;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(temporaryFolder(), error)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) == 0) {
            left.push_back(name);
        }
    }
    return left;
}

class LibraryFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        folder_ = fs::temp_directory_path() / ("modelhost-libfile-" + uniqueToken());
        fs::create_directories(folder_);
        setVariable(kMaxLibrarySizeVariable, nullptr);
    }
    void TearDown() override
    {
        setVariable(kMaxLibrarySizeVariable, nullptr);
        std::error_code error;
        fs::remove_all(folder_, error);
    }
    std::string file(const std::string& name, const std::vector<char>& bytes)
    {
        const std::string path = (folder_ / name).string();
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // The message of what LoadedLibrary::open throws, "" when it loads.
    template <class Error>
    std::string refusal(const std::string& path)
    {
        try {
            LoadedLibrary::open(path);
        } catch (const Error& error) {
            return error.what();
        }
        return "";
    }

    static std::string extension() { return fs::path(builtLibraryPath()).extension().string(); }

    fs::path folder_;
};

TEST_F(LibraryFileTest, TheWholeLibraryLoads)
{
    {
        LoadedLibrary library = LoadedLibrary::open(builtLibraryPath());
        EXPECT_NE(library.callInit(), nullptr);
    }
    EXPECT_TRUE(copiesLeft().empty());
}

TEST_F(LibraryFileTest, ATruncatedLibraryIsRefusedWithThePartThatIsMissing)
{
    const std::vector<char> whole = readAll(builtLibraryPath());
    ASSERT_GT(whole.size(), 8192u);
    const std::size_t n = whole.size();
    // Within the first headers, within the header tables, in the middle of the segments or
    // sections, and one byte short: each names a part that ends beyond the cut and within
    // the whole file.
    for (std::size_t size : {std::size_t{10}, std::size_t{40}, std::size_t{70}, std::size_t{300}, std::size_t{1024},
                             n / 4, n / 2, n - 4096, n - 100, n - 1}) {
        SCOPED_TRACE("cut to " + std::to_string(size) + " of " + std::to_string(n) + " bytes");
        const std::string path = file("cut-" + std::to_string(size) + extension(),
                                      std::vector<char>(whole.begin(), whole.begin() + static_cast<long>(size)));
        const std::string message = refusal<RunError>(path);
        const std::string tail = " but the file has " + std::to_string(size) + " bytes";
        ASSERT_EQ(message.rfind(path + " is truncated: ", 0), 0u) << message;
        ASSERT_GT(message.size(), tail.size());
        EXPECT_EQ(message.substr(message.size() - tail.size()), tail) << message;
        const std::size_t at = message.find(" ends at byte ");
        ASSERT_NE(at, std::string::npos) << message;
        const unsigned long long end = std::stoull(message.substr(at + 14));
        EXPECT_GT(end, size) << message;
        EXPECT_LE(end, n) << message;
    }
    // Too short to say what it is: the loader's word.
    EXPECT_NE(refusal<RunError>(file("one" + extension(), {whole[0]})).find("not a shared library"), std::string::npos);
    EXPECT_TRUE(copiesLeft().empty());
}

TEST_F(LibraryFileTest, HeadersThatNoLoaderAcceptsAreRefused)
{
    std::vector<char> bytes = readAll(builtLibraryPath());
#if defined(_WIN32)
    bytes[0x3c] = 0x7f; // the PE header's offset points into nothing
    bytes[0x3d] = 0x01;
    const char* says = "no PE signature";
#else
    bytes[52] = 10; // e_ehsize smaller than the header itself
    bytes[53] = 0;
    const char* says = "an ELF header of 10 bytes";
#endif
    const std::string message = refusal<RunError>(file("bad-header" + extension(), bytes));
    EXPECT_NE(message.find(says), std::string::npos) << message;
}

TEST_F(LibraryFileTest, OnlyARegularFileOfBoundedSizeIsCopied)
{
    struct Case {
        std::string path;
        const char* says;
    };
    std::vector<Case> cases = {{folder_.string(), "a folder"}};
#if !defined(_WIN32)
    const std::string fifo = (folder_ / "fifo.so").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({"/dev/zero", "/dev/zero: a character device, not a regular file"});
    cases.push_back({"/dev/urandom", "a character device"});
    cases.push_back({fifo, "fifo.so: a FIFO (named pipe), not a regular file"}); // and does not wait for a writer
#endif
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string message = refusal<InputError>(c.path);
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
    }

    const std::string library = builtLibraryPath();
    const std::string size = std::to_string(fs::file_size(library));
    setVariable(kMaxLibrarySizeVariable, "8K");
    const std::string message = refusal<InputError>(library);
    EXPECT_NE(message.find(library + ": " + size + " bytes, more than the 8192 bytes a model library may have"),
              std::string::npos)
        << message;
    setVariable(kMaxLibrarySizeVariable, size.c_str());
    EXPECT_EQ(refusal<InputError>(library), "");
    for (const char* bad : {"lots", "1T", "-5", "99999999999999999999", "1 G"}) {
        setVariable(kMaxLibrarySizeVariable, bad);
        EXPECT_NE(refusal<InputError>(library).find(std::string("MODELHOST_MAX_LIBRARY_SIZE=") + bad + ": not a size"),
                  std::string::npos)
            << bad;
    }
    EXPECT_TRUE(copiesLeft().empty());
}

#if defined(_WIN32)
// A process that was ended cannot remove its copy; the next load removes every copy that no
// process holds open, and none that one holds: a copy being loaded, or one loaded here.
TEST_F(LibraryFileTest, CopiesOfEndedProcessesAreRemovedByTheNextLoad)
{
    const std::string ended = joinPath(temporaryFolder(), "modelhost-lib-4000-1-0123456789abcdef-x.dll");
    const std::string held = joinPath(temporaryFolder(), "modelhost-lib-4004-1-0123456789abcdef-x.dll");
    std::ofstream(ended) << "left";
    std::ofstream holder(held); // shares reading and writing, not deletion
    holder << "in use";
    holder.flush();
    LoadedLibrary first = LoadedLibrary::open(builtLibraryPath());
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_TRUE(fs::exists(held));
    LoadedLibrary second = LoadedLibrary::open(builtLibraryPath());
    EXPECT_TRUE(fs::exists(first.copyPath()));
    holder.close();
    // Held no more: a load in another test process may remove it first.
    std::error_code ignored;
    fs::remove(held, ignored);
}
#endif

} // namespace
} // namespace modelhost
