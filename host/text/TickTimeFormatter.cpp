#include "TickTime.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace modelhost {

TickTimeFormatter::TickTimeFormatter(float basePeriod)
{
    // Shortest round-trip form in scientific notation, e.g. "1e-02" or "2.5e-02".
    char text[64];
    auto result = std::to_chars(text, text + sizeof text, basePeriod, std::chars_format::scientific);
    const char* p = text;
    int fractionDigits = 0;
    bool afterPoint = false;
    for (; p < result.ptr && *p != 'e'; ++p) {
        if (*p == '.') {
            afterPoint = true;
            continue;
        }
        digits_ = digits_ * 10 + static_cast<std::uint64_t>(*p - '0');
        fractionDigits += afterPoint ? 1 : 0;
    }
    int exponent = 0;
    if (p < result.ptr) {
        ++p; // 'e'
        std::from_chars(*p == '+' ? p + 1 : p, result.ptr, exponent);
    }
    exponent_ = exponent - fractionDigits;
}

namespace {

// Decimal digits of tick * digits, without overflow: the product can exceed 64 bits.
char* productDigits(std::uint64_t tick, std::uint64_t digits, char* out)
{
    if (digits == 0 || tick <= UINT64_MAX / digits) {
        return std::to_chars(out, out + 40, tick * digits).ptr;
    }
    // Base 10^9 limbs, least significant first; digits < 10^9 (a binary32 has at most 9
    // significant decimal digits), so every limb product fits in 64 bits.
    constexpr std::uint64_t kLimb = 1000000000;
    std::uint64_t limbs[4] = {tick % kLimb, tick / kLimb % kLimb, tick / kLimb / kLimb, 0};
    std::uint64_t carry = 0;
    for (std::uint64_t& limb : limbs) {
        std::uint64_t value = limb * digits + carry;
        limb = value % kLimb;
        carry = value / kLimb;
    }
    int top = 3;
    while (top > 0 && limbs[top] == 0) {
        --top;
    }
    out = std::to_chars(out, out + 10, limbs[top]).ptr;
    for (int i = top - 1; i >= 0; --i) {
        char limbText[16];
        char* end = std::to_chars(limbText, limbText + sizeof limbText, limbs[i]).ptr;
        auto length = static_cast<std::size_t>(end - limbText);
        std::memset(out, '0', 9 - length);
        std::memcpy(out + (9 - length), limbText, length);
        out += 9;
    }
    return out;
}

} // namespace

char* TickTimeFormatter::format(std::int64_t tick, char* out) const
{
    char digits[48];
    char* digitsEnd = productDigits(static_cast<std::uint64_t>(tick), digits_, digits);
    auto length = static_cast<int>(digitsEnd - digits);
    if (length == 1 && digits[0] == '0') {
        *out = '0';
        return out + 1;
    }
    if (exponent_ >= 0) {
        std::memcpy(out, digits, static_cast<std::size_t>(length));
        out += length;
        std::memset(out, '0', static_cast<std::size_t>(exponent_));
        return out + exponent_;
    }
    int fraction = -exponent_;
    // Trailing zeros of the fraction are dropped ("0.50" -> "0.5", "1.00" -> "1").
    int significant = length;
    while (significant > 0 && fraction > 0 && digits[significant - 1] == '0') {
        --significant;
        --fraction;
    }
    if (fraction == 0) {
        std::memcpy(out, digits, static_cast<std::size_t>(significant));
        return out + significant;
    }
    if (significant <= fraction) {
        *out++ = '0';
        *out++ = '.';
        std::memset(out, '0', static_cast<std::size_t>(fraction - significant));
        out += fraction - significant;
        std::memcpy(out, digits, static_cast<std::size_t>(significant));
        return out + significant;
    }
    int whole = significant - fraction;
    std::memcpy(out, digits, static_cast<std::size_t>(whole));
    out += whole;
    *out++ = '.';
    std::memcpy(out, digits + whole, static_cast<std::size_t>(fraction));
    return out + fraction;
}

double TickTimeFormatter::seconds(std::int64_t tick) const
{
    // tick * digits * 10^exponent: when the integer part and the power of ten are both exact
    // doubles, one IEEE multiplication or division rounds the exact decimal once, as the
    // text route below does.
    constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
    const auto k = static_cast<std::uint64_t>(tick);
    if (tick >= 0 && digits_ > 0 && k <= kExact / digits_ && exponent_ >= -22 && exponent_ <= 22) {
        const auto product = static_cast<double>(k * digits_);
        if (exponent_ < 0) {
            return product / kPowers[-exponent_];
        }
        const double scaled = product * kPowers[exponent_];
        if (scaled < 0x1p53) {
            return scaled;
        }
    }
    char text[kCapacity];
    char* end = format(tick, text);
    double value = 0.0;
    std::from_chars(text, end, value);
    return value;
}

} // namespace modelhost
