// The trace CSV reader behind `modelhost compare`: any bytes either read as a trace or are
// rejected with an InputError naming the file; every row read has one value per column and
// comes from a later line than the one before.
#include "Errors.h"
#include "FuzzCommon.h"
#include "TraceCsv.h"

#include <string_view>

using namespace brenvik_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        modelhost::TraceReader reader(text, "fuzz.csv");
        modelhost::TraceRow row;
        std::size_t previousLine = 1;
        while (reader.next(row)) {
            FUZZ_CHECK(row.values.size() == reader.columns().size(), "a row without one value per column");
            FUZZ_CHECK(row.line > previousLine, "rows out of line order");
            previousLine = row.line;
        }
    } catch (const modelhost::InputError& error) {
        FUZZ_CHECK(std::string_view(error.what()).find("fuzz.csv") != std::string_view::npos,
                   "the error does not name the file");
    }
    return 0;
}
