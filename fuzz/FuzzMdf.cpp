// The MDF 4 reader behind compare, run --input and read_trace: any bytes either read as a
// trace or are rejected with an InputError naming the file, in bounded memory (libFuzzer's
// -rss_limit_mb and -malloc_limit_mb catch a large allocation); every row read has one value
// per column and its number counts up from 1.
#include "Errors.h"
#include "FuzzCommon.h"
#include "Mdf4.h"
#include "Platform.h"

#include <cstdio>
#include <string>
#include <string_view>

using namespace brenvik_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The reader takes a file: the input goes to one of this process's own.
    static const std::string path =
        modelhost::joinPath(modelhost::temporaryFolder(), "fuzz-mdf-" + modelhost::uniqueToken() + ".mf4");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr, "cannot write the scratch file");
    FUZZ_CHECK(std::fwrite(data, 1, size, file) == size && std::fclose(file) == 0, "cannot write the scratch file");
    try {
        std::unique_ptr<modelhost::TraceSource> source = modelhost::openMdfTrace(path, "fuzz.mf4");
        modelhost::TraceRow row;
        std::size_t previous = 0;
        while (source->next(row)) {
            FUZZ_CHECK(row.values.size() == source->columns().size(), "a row without one value per column");
            FUZZ_CHECK(row.line == previous + 1, "rows not counted from 1");
            previous = row.line;
        }
    } catch (const modelhost::InputError& error) {
        FUZZ_CHECK(std::string_view(error.what()).rfind("fuzz.mf4: ", 0) == 0, "the error does not name the file");
    }
    return 0;
}
