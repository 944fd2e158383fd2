// The number reader: any text either reads as a binary32 or is rejected with an InputError;
// what reads back must survive the shortest decimal form unchanged.
#include "Errors.h"
#include "FuzzCommon.h"
#include "Number.h"

#include <optional>
#include <string_view>

using namespace brenvik_fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::optional<float> value = modelhost::parseBinary32(text);
    bool threw = false;
    float thrown = 0.0f;
    try {
        thrown = modelhost::parseBinary32(text, "fuzz");
    } catch (const modelhost::InputError&) {
        threw = true;
    }
    FUZZ_CHECK(threw == !value.has_value(), "the optional and the throwing reader disagree");
    if (value) {
        FUZZ_CHECK(sameValue(thrown, *value), "the optional and the throwing reader give different values");

        char out[modelhost::kNumberTextCapacity];
        char* end = modelhost::formatShortest(*value, out);
        FUZZ_CHECK(end > out && end - out <= static_cast<std::ptrdiff_t>(sizeof out), "shortest form length");
        const std::optional<float> back = modelhost::parseBinary32(std::string_view(out, end - out));
        FUZZ_CHECK(back && sameValue(*back, *value), "the shortest form does not read back to the same bits");

        end = modelhost::formatHex(*value, out);
        FUZZ_CHECK(end - out == 10, "hex form length");
        // The bit pattern form (--hex) reads back to the very same bits, a NaN's payload included.
        const std::optional<float> bits = modelhost::parseBinary32(std::string_view(out, end - out));
        FUZZ_CHECK(bits && modelhost::bitsOf(*bits) == modelhost::bitsOf(*value),
                   "the bit pattern form does not read back to the same bits");
    }

    // The double reader shares the syntax; it must not fail where the binary32 reader succeeds
    // on a finite value (a binary32 is always within double range).
    const std::optional<double> wide = modelhost::parseBinary64(text);
    if (value && std::isfinite(*value))
        FUZZ_CHECK(wide.has_value(), "read as binary32 but not as double");
    return 0;
}
