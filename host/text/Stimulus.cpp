/*
 * Turns a textual spec such as ramp(1,2,0) into an object that yields one binary32 sample per
 * tick. parseStimulusSpec runs a SpecParser, which splits the text, checks the argument count
 * against kForms, converts each argument by its kind and lets make() build the matching class.
 * Every parse error leaves through fail(), which throws InputError with a caret under the spot.
 * The stimuli compute a sample from the tick number and their constructor values alone, so ticks
 * may be asked for in any order; arithmetic is in double, with one final rounding to float.
 */
#include "Stimulus.h"

#include "Errors.h"
#include "Number.h"
#include "TextDetail.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

namespace modelhost {

// The signatures here repeat those in kForms, and the defaults (start 0, phase 0, offset 0, duty
// 0.5, seed 1) are set in SpecParser::make(). A change to one of these places needs the others
// changed with it.
const char* const kStimulusHelp =
    "SPEC is one of (t is the tick's time in seconds, as in the time column of the trace):\n"
    "  NUMBER                      that value at every tick: a decimal (rounded once to the nearest\n"
    "                              binary32; beyond +-3.4028235e+38 is an error, below the smallest\n"
    "                              subnormal gives a signed zero), inf, -inf, nan, a C hex float\n"
    "                              such as 0x1.8p+0 or -0x1p-149 (it has a point or a p exponent),\n"
    "                              or a bit pattern: 0x and 1 to 8 hex digits, no point, no p, no\n"
    "                              sign, as --hex writes it (0x7fc00001 is that NaN, 0x80000000 -0)\n"
    "  step(t0,before,after)       before while t < t0, after from t >= t0\n"
    "  ramp(t0,slope[,start])      start while t < t0, then start + slope*(t - t0); start 0 by default\n"
    "  sine(amplitude,frequency[,phase[,offset]])\n"
    "                              offset + amplitude*sin(2*pi*frequency*t + phase), phase in radians;\n"
    "                              any finite frequency in Hz (0 holds sin(phase), a negative one runs\n"
    "                              the wave backwards); phase and offset 0 by default\n"
    "  square(amplitude,frequency[,duty[,offset]])\n"
    "                              offset + amplitude for the first duty fraction of each period of\n"
    "                              1/frequency s (starting at t = 0), offset - amplitude for the rest;\n"
    "                              frequency in Hz, greater than 0; duty in [0,1], 0.5 by default\n"
    "  uniform(low,high[,seed])    pseudo-random values in [low,high] (low <= high), one per tick, from\n"
    "                              splitmix64 with the integer seed (1 by default): the same sequence on\n"
    "                              every platform\n"
    "An event at time T falls on the first tick whose time is T or later, within a millionth of\n"
    "the base period (a switch at 0.5 happens at tick 50 of a 0.01 s base). Values are computed in\n"
    "double and rounded once to binary32; all forms give the same bits on every platform (sine\n"
    "relies on the C runtime's sin() and cos() of angles within +-pi/4, where they agree).\n";

// Passes 0.0 as the second argument for every tick, so an at() reached through here must work out
// its time from the tick number alone.
void Stimulus::fill(std::int64_t first, std::size_t count, float* out)
{
    for (std::size_t i = 0; i < count; ++i)
        out[i] = at(first + static_cast<std::int64_t>(i), 0.0);
}

namespace {

// ---- the stimuli ----------------------------------------------------------------------------

class ConstantStimulus final : public BlockStimulus<ConstantStimulus> {
public:
    // The two constructors differ only in argument type: a float is taken as a value, a
    // std::uint32_t as a bit pattern. Callers must pass exactly the type they mean, since 1.0f and
    // 1u give very different constants.
    explicit ConstantStimulus(float value) : value_(value) {}
    explicit ConstantStimulus(std::uint32_t bits) { std::memcpy(&value_, &bits, sizeof value_); }
    float at(std::int64_t, double) override { return value_; }
    bool isConstant() const override { return true; }
    // Copies the value's bits (a signalling NaN stays signalling on 32-bit x86 too).
    void fill(std::int64_t, std::size_t count, float* out) override
    {
        for (std::size_t i = 0; i < count; ++i)
            std::memcpy(out + i, &value_, sizeof value_);
    }

private:
    float value_;
};

class StepStimulus final : public BlockStimulus<StepStimulus> {
public:
    // The switch time has already been turned into a tick by make(), so the tolerance for events
    // is applied once and at() compares whole numbers only.
    StepStimulus(std::int64_t switchTick, float before, float after)
        : switchTick_(switchTick), before_(before), after_(after)
    {
    }
    float at(std::int64_t tick, double) override { return tick < switchTick_ ? before_ : after_; }
    void fill(std::int64_t first, std::size_t count, float* out) override
    {
        // Number of samples in this block that precede the switch, limited to the block. With
        // switchTick_ 50, first 48 and count 4 it is 2: two samples of before_, then two of
        // after_. A block wholly after the switch gives 0, one wholly before it gives count.
        const std::int64_t before = std::clamp<std::int64_t>(switchTick_ - first, 0, static_cast<std::int64_t>(count));
        std::fill_n(out, before, before_);
        std::fill_n(out + before, static_cast<std::int64_t>(count) - before, after_);
    }

private:
    std::int64_t switchTick_;
    float before_, after_;
};

class RampStimulus final : public BlockStimulus<RampStimulus> {
public:
    // t0 is kept next to the tick derived from it because the two serve different ends: startTick_
    // decides when the ramp begins, t0_ is the origin from which the elapsed time is measured.
    RampStimulus(const TickClock& clock, double t0, float slope, float start)
        : clock_(clock), t0_(t0), startTick_(clock.firstTickAtOrAfter(t0)), slope_(slope), start_(start)
    {
    }
    float at(std::int64_t tick, double) override
    {
        if (tick < startTick_)
            return start_;
        // The first tick may lie up to the tolerance before t0: it counts as t0.
        const double elapsed = std::max(0.0, clock_.timeOf(tick) - t0_);
        // With start 1, slope 2 and t0 0.5, a tick at 0.75 s gives 1 + 2 * 0.25 = 1.5. Each sample
        // is computed afresh from the time instead of adding to the last one, so rounding errors
        // do not build up over a long run.
        return static_cast<float>(static_cast<double>(start_) + static_cast<double>(slope_) * elapsed);
    }

private:
    TickClock clock_;
    double t0_;
    std::int64_t startTick_;
    float slope_, start_;
};

// Position within the current period, in [0, 1). The subtraction of floor() is exact.
double fractionOfPeriod(double cycles)
{
    // floor() and not truncation, so that negative input counts upwards too: -0.25 gives -0.25 -
    // (-1) = 0.75. Infinite input gives inf - inf, which is NaN; sineOfCycles() tests for that.
    return cycles - std::floor(cycles);
}

// sin(2 pi cycles), with the whole reduction done in exact double steps: the fraction of the
// period, then the nearest quarter period, leaving an angle within +-pi/4 for sin() or cos().
// The C runtimes then agree to the last bit in practice (the x87 instructions some use are
// exact enough only on such small angles), and half and whole periods give exact zeros.
double sineOfCycles(double cycles)
{
    constexpr double twoPi = 6.283185307179586476925286766559;
    const double fraction = fractionOfPeriod(cycles); // [0, 1)
    // Must come before the switch below, since converting a NaN to int is undefined behaviour.
    if (!std::isfinite(fraction))                     // frequency * t beyond the doubles: no angle left
        return std::numeric_limits<double>::quiet_NaN();
    // For 0.3 cycles, 0.3 * 4 + 0.5 = 1.7 gives quarter 1, and the angle left over is 2 pi * 0.05,
    // about 0.314. Case 1 then returns cos(0.314), about 0.951, which is the sine of 0.3 of a
    // turn.
    const double quarter = std::floor(fraction * 4.0 + 0.5);  // 0 .. 4, nearest quarter
    const double angle = twoPi * (fraction - quarter * 0.25); // |angle| <= pi/4
    switch (static_cast<int>(quarter)) {
    case 1: return std::cos(angle);
    case 2: return -std::sin(angle);
    case 3: return -std::cos(angle);
    // Takes quarter 0 and also quarter 4, which is the end of the period. For 0.9 cycles the
    // quarter is 4 and the angle 2 pi * -0.1, so sin() gives about -0.588 directly.
    default: return std::sin(angle);
    }
}

class SineStimulus final : public BlockStimulus<SineStimulus> {
public:
    // The phase arrives in radians and is stored in periods, the unit sineOfCycles() takes, so
    // that it can be added to the fraction of the period without another conversion per tick.
    SineStimulus(const TickClock& clock, float amplitude, double frequency, double phase, float offset)
        : clock_(clock), amplitude_(amplitude), frequency_(frequency),
          phaseCycles_(phase / 6.283185307179586476925286766559), offset_(offset)
    {
    }
    float at(std::int64_t tick, double) override
    {
        // The whole periods are dropped before the phase is added; late in a run the product is
        // large and a small phase would be partly rounded away in the sum. The sum may leave the
        // range of one period (0.9 + 0.25 = 1.15), which sineOfCycles() reduces again. With
        // frequency 0 only the phase remains.
        const double cycles = fractionOfPeriod(frequency_ * clock_.timeOf(tick)) + phaseCycles_;
        return static_cast<float>(static_cast<double>(offset_) + static_cast<double>(amplitude_) * sineOfCycles(cycles));
    }

private:
    TickClock clock_;
    float amplitude_;
    double frequency_, phaseCycles_;
    float offset_;
};

class SquareStimulus final : public BlockStimulus<SquareStimulus> {
public:
    // Both levels are worked out here, each rounded once from double, so at() only chooses between
    // them. The frequency must be above 0 and the duty within [0,1]; make() checks both before it
    // constructs this.
    SquareStimulus(const TickClock& clock, float amplitude, double frequency, double duty, float offset)
        : clock_(clock), frequency_(frequency), duty_(duty),
          high_(static_cast<float>(static_cast<double>(offset) + static_cast<double>(amplitude))),
          low_(static_cast<float>(static_cast<double>(offset) - static_cast<double>(amplitude)))
    {
    }
    float at(std::int64_t tick, double) override
    {
        // Edges fall on the first tick at or after them, within the tolerance, like every event.
        const double cycles = frequency_ * (clock_.timeOf(tick) + clock_.tolerance());
        // Only the comparison with the duty matters here, so floor() may be done by
        // truncation where that is exact (it differs from floor() in the sign of a zero only).
        double whole;
        // Below 2^62 in magnitude the value fits std::int64_t, so the conversion is defined.
        // Larger values, infinities and NaN fail this comparison and take the floor() branch.
        if (std::fabs(cycles) < 0x1p62) {
            whole = static_cast<double>(static_cast<std::int64_t>(cycles));
            // Truncation goes towards zero, so a negative fraction needs one step down: -0.25
            // truncates to 0, which is above -0.25, and whole becomes -1, leaving position 0.75.
            whole -= whole > cycles ? 1.0 : 0.0;
        } else {
            whole = std::floor(cycles);
        }
        const double position = cycles - whole;
        // Without this test a NaN would compare false with the duty and come out as low_, hiding
        // the overflow.
        if (std::isnan(position)) // frequency * t beyond the doubles: no phase left
            return std::numeric_limits<float>::quiet_NaN();
        // The comparison is strict, so a tick exactly at the duty edge already gets low_. Duty 0
        // therefore holds low_ throughout, and with duty 1 a position below 1 gives high_.
        return position < duty_ ? high_ : low_;
    }

private:
    TickClock clock_;
    double frequency_, duty_;
    float high_, low_;
};

// splitmix64: its n-th output depends only on seed + n * gamma, so every tick's value is
// computed directly, whatever order ticks come in.
class UniformStimulus final : public BlockStimulus<UniformStimulus> {
public:
    UniformStimulus(float low, float high, std::uint64_t seed) : low_(low), high_(high), seed_(seed) {}
    float at(std::int64_t tick, double) override
    {
        // Unsigned arithmetic wraps modulo 2^64, which the generator relies on. Tick 0 uses seed +
        // 1 * gamma, so it receives the first output of the sequence and not the bare seed.
        std::uint64_t z = seed_ + (static_cast<std::uint64_t>(tick) + 1) * 0x9e3779b97f4a7c15ULL;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        // The top 53 bits fill a double's significand exactly, so u is a multiple of 2^-53 in [0,
        // 1) with no rounding.
        const double u = static_cast<double>(z >> 11) * 0x1p-53;
        const double low = low_;
        // The width is taken in double, as high - low may exceed the binary32 range even when both
        // ends fit. With low -1, high 3 and u 0.25 the result is 0. The last rounding to float can
        // land on high itself, hence the closed interval in the help text.
        return static_cast<float>(low + (static_cast<double>(high_) - low) * u);
    }

private:
    float low_, high_;
    std::uint64_t seed_;
};

// ---- the parser -----------------------------------------------------------------------------

enum class ArgumentKind { Value, Real, Seed };

// Describes the call syntax of one stimulus. Arguments are positional: kinds[i] tells how argument
// i is read, the required ones come first, and required + optional must not exceed the size of
// kinds.
struct Form {
    std::string_view name;
    std::string_view signature;
    std::size_t required;
    std::size_t optional;
    ArgumentKind kinds[4];
};

// Names are matched exactly, including case. make() selects the class by the same names and treats
// what is left over as uniform, so a new entry here also needs its own branch there, ahead of the
// uniform code.
constexpr Form kForms[] = {
    {"step", "step(t0,before,after)", 3, 0, {ArgumentKind::Real, ArgumentKind::Value, ArgumentKind::Value}},
    {"ramp", "ramp(t0,slope[,start])", 2, 1, {ArgumentKind::Real, ArgumentKind::Value, ArgumentKind::Value}},
    {"sine",
     "sine(amplitude,frequency[,phase[,offset]])",
     2,
     2,
     {ArgumentKind::Value, ArgumentKind::Real, ArgumentKind::Real, ArgumentKind::Value}},
    {"square",
     "square(amplitude,frequency[,duty[,offset]])",
     2,
     2,
     {ArgumentKind::Value, ArgumentKind::Real, ArgumentKind::Real, ArgumentKind::Value}},
    {"uniform", "uniform(low,high[,seed])", 2, 1, {ArgumentKind::Value, ArgumentKind::Value, ArgumentKind::Seed}},
};

std::string formList()
{
    std::string list;
    for (const Form& form : kForms) {
        list += list.empty() ? "" : ", ";
        list += form.signature;
    }
    return list;
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}
bool isNameChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// One argument as cut from the spec. The text is a view into the spec and position its offset
// there, for the caret in fail(). readArgument() fills just one of value, real and seed, the one
// its kind calls for; the others keep their zeros.
struct Argument {
    std::string_view text;
    std::size_t position;
    float value = 0.0f;
    double real = 0.0;
    std::uint64_t seed = 0;
};

// Holds views of the spec and of the argument containing it, so both texts must outlive the
// parser. Positions passed between its methods are byte offsets into spec_, and fail() converts
// them to columns of the argument.
class SpecParser {
public:
    SpecParser(std::string_view spec, std::string_view argument, double basePeriod)
        : spec_(spec), argument_(argument), clock_(basePeriod)
    {
    }

    std::unique_ptr<Stimulus> parse()
    {
        std::size_t pos = skipBlanks(0);
        const std::size_t nameStart = pos;
        while (pos < spec_.size() && isNameChar(spec_[pos]))
            ++pos;
        const std::string_view name = spec_.substr(nameStart, pos - nameStart);
        const std::size_t open = skipBlanks(pos);
        // The opening parenthesis decides between the two syntaxes. "inf" and "nan" also consist
        // of name characters but have none after them, so they go to the number parser, as does
        // "0x1p3", whose leading digit leaves the name empty.
        if (name.empty() || open >= spec_.size() || spec_[open] != '(')
            return parseNumberForm(nameStart);

        const Form* form = nullptr;
        for (const Form& candidate : kForms)
            if (candidate.name == name)
                form = &candidate;
        if (!form)
            fail(nameStart, "unknown stimulus " + detail::quoted(name) + "; expected a number or one of " + formList());

        std::vector<Argument> arguments;
        pos = open + 1;
        // This loop only cuts the text apart; numbers are converted after the closing parenthesis
        // and the count have been checked. A wrong count is thus reported ahead of a malformed
        // number.
        for (;;) {
            pos = skipBlanks(pos);
            const std::size_t start = pos;
            // A blank ends an argument as well, so in "step(1 2,3)" the text is "1" and the next
            // character, 2, is reported as neither ',' nor ')'.
            while (pos < spec_.size() && spec_[pos] != ',' && spec_[pos] != ')' && !isBlank(spec_[pos]))
                ++pos;
            Argument argument{spec_.substr(start, pos - start), start};
            pos = skipBlanks(pos);
            // Tells "step()" with no arguments from an empty argument. The first is reported as
            // "got 0", while in "uniform(0,1,)" the empty third argument is stored and later
            // rejected as a seed of "nothing".
            const bool emptyCall = arguments.empty() && argument.text.empty() && pos < spec_.size() && spec_[pos] == ')';
            if (!emptyCall) {
                // Checked before the argument is stored, so the list never outgrows the form and
                // the index into kinds below stays in range.
                if (arguments.size() == form->required + form->optional)
                    fail(start, std::string(name) + " takes " + countText(*form) + ": " + std::string(form->signature));
                arguments.push_back(argument);
            }
            // The end of the text has to be ruled out before spec_[pos] is read, because indexing
            // a string_view is not bounds-checked.
            if (pos >= spec_.size())
                fail(pos, "expected ',' or ')'");
            if (spec_[pos] == ')')
                break;
            if (spec_[pos] != ',')
                fail(pos, "expected ',' or ')', got " + detail::quoted(spec_.substr(pos, 1)));
            ++pos;
        }
        const std::size_t close = pos;
        if (arguments.size() < form->required)
            fail(close, std::string(name) + " takes " + countText(*form) + ": " + std::string(form->signature) +
                            ", got " + std::to_string(arguments.size()));
        pos = skipBlanks(close + 1);
        if (pos < spec_.size())
            fail(pos, "unexpected text after ')'");

        for (std::size_t i = 0; i < arguments.size(); ++i)
            readArgument(arguments[i], form->kinds[i]);
        return make(*form, arguments);
    }

private:
    // The start is already past leading blanks; the trailing ones are dropped here so that the
    // whole remaining text must be one number. Text such as "step 5" ends up here too and is
    // refused with the list of forms.
    std::unique_ptr<Stimulus> parseNumberForm(std::size_t start)
    {
        std::size_t end = spec_.size();
        while (end > start && isBlank(spec_[end - 1]))
            --end;
        const std::string_view text = spec_.substr(start, end - start);
        float value;
        const auto problem = detail::parseNumber(text, value);
        if (problem == detail::NumberProblem::NotANumber)
            fail(start, std::string("expected a number (") + detail::kNumberForms + ") or one of " + formList() +
                            ", got " + detail::quoted(text));
        if (problem != detail::NumberProblem::None)
            fail(start, detail::describeNumberProblem(problem, text, true));
        return std::make_unique<ConstantStimulus>(value);
    }

    void readArgument(Argument& argument, ArgumentKind kind)
    {
        if (kind == ArgumentKind::Seed) {
            const char* const end = argument.text.data() + argument.text.size();
            const auto [stop, error] = std::from_chars(argument.text.data(), end, argument.seed);
            // std::from_chars stops at the first character it cannot use, so comparing stop with
            // end rejects "1.5" and "12x". For an unsigned type it takes no sign, and a number
            // beyond 64 bits sets the error.
            if (argument.text.empty() || stop != end || error != std::errc())
                fail(argument.position,
                     "expected a seed (a whole number from 0 to 18446744073709551615), got " +
                         (argument.text.empty() ? std::string("nothing") : detail::quoted(argument.text)));
            return;
        }
        // The destination's type picks the precision: sample values are read straight into float,
        // so they are rounded once, while times, frequencies, phases and duties keep double
        // precision.
        const auto problem = kind == ArgumentKind::Value ? detail::parseNumber(argument.text, argument.value)
                                                         : detail::parseNumber(argument.text, argument.real);
        if (problem != detail::NumberProblem::None)
            fail(argument.position, detail::describeNumberProblem(problem, argument.text, kind == ArgumentKind::Value));
        // Value arguments may be infinite or NaN, as a step between such levels is meaningful;
        // Real ones feed the time and phase arithmetic and must be finite.
        if (kind == ArgumentKind::Real && !std::isfinite(argument.real))
            fail(argument.position, "expected a finite number, got " + detail::quoted(argument.text));
    }

    // Relies on parse() having checked the count and converted the arguments: required ones are
    // indexed directly, optional ones through the two helpers, which supply the default when the
    // list is too short.
    std::unique_ptr<Stimulus> make(const Form& form, std::vector<Argument>& a)
    {
        const auto optionalValue = [&](std::size_t i, float fallback) { return i < a.size() ? a[i].value : fallback; };
        const auto optionalReal = [&](std::size_t i, double fallback) { return i < a.size() ? a[i].real : fallback; };
        if (form.name == "step")
            return std::make_unique<StepStimulus>(clock_.firstTickAtOrAfter(a[0].real), a[1].value, a[2].value);
        if (form.name == "ramp")
            return std::make_unique<RampStimulus>(clock_, a[0].real, a[1].value, optionalValue(2, 0.0f));
        if (form.name == "sine")
            return std::make_unique<SineStimulus>(clock_, a[0].value, a[1].real, optionalReal(2, 0.0),
                                                  optionalValue(3, 0.0f));
        if (form.name == "square") {
            // A square wave needs a period: 1/frequency seconds.
            if (!(a[1].real > 0.0))
                fail(a[1].position, "frequency must be greater than 0, got " + detail::quoted(a[1].text));
            const double duty = optionalReal(2, 0.5);
            // a[2] can be used in the message because the default of 0.5 passes this test; a
            // failure means the duty was given.
            if (!(duty >= 0.0 && duty <= 1.0))
                fail(a[2].position, "duty must be between 0 and 1, got " + detail::quoted(a[2].text));
            return std::make_unique<SquareStimulus>(clock_, a[0].value, a[1].real, duty, optionalValue(3, 0.0f));
        }
        // uniform
        for (std::size_t i = 0; i < 2; ++i)
            if (!std::isfinite(a[i].value))
                fail(a[i].position,
                     std::string(i == 0 ? "low" : "high") + " must be finite, got " + detail::quoted(a[i].text));
        // The finite check has to come first, since a NaN bound would compare false here and pass.
        // Equal bounds are allowed and give a constant.
        if (a[0].value > a[1].value)
            fail(a[1].position, "high must not be below low");
        return std::make_unique<UniformStimulus>(a[0].value, a[1].value, a.size() > 2 ? a[2].seed : 1);
    }

    // Gives "3 arguments" for step and "2 to 3 arguments" for ramp.
    static std::string countText(const Form& form)
    {
        const auto plural = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " argument" : " arguments"); };
        if (form.optional == 0)
            return plural(form.required);
        return std::to_string(form.required) + " to " + plural(form.required + form.optional);
    }

    static bool printable(std::string_view text)
    {
        return text.size() <= 100 && std::all_of(text.begin(), text.end(), [](char c) {
                   return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7f;
               });
    }

    // Returns spec_.size() when only blanks remain, so callers compare the result with the size
    // before they read a character.
    std::size_t skipBlanks(std::size_t pos) const
    {
        while (pos < spec_.size() && isBlank(spec_[pos]))
            ++pos;
        return pos;
    }

    // "ARGUMENT: at character N: PROBLEM" and the argument again with a caret under character N.
    [[noreturn]] void fail(std::size_t position, const std::string& problem) const
    {
        // When the argument ends with the spec, the caret line shows the whole argument. For the
        // argument "u=foo(1)" and the spec "foo(1)", position 0 becomes column 2 and is reported
        // as character 3. Otherwise the spec is shown alone and also quoted in the message.
        const bool specEndsArgument = argument_.size() >= spec_.size() &&
                                      argument_.substr(argument_.size() - spec_.size()) == spec_;
        const std::string_view line = specEndsArgument ? argument_ : spec_;
        const std::size_t column = (specEndsArgument ? argument_.size() - spec_.size() : 0) + position;

        // Show at most a window of the line, each byte as one printable character so the caret stays put.
        constexpr std::size_t kWindow = 100;
        std::size_t first = 0;
        std::size_t last = line.size();
        if (line.size() > kWindow) {
            // Puts the column in the middle of the window where possible: column 120 of a 300-byte
            // line shows bytes 70 to 169. The leading "..." then shifts the caret to 3 + 50 = 53.
            first = column > kWindow / 2 ? column - kWindow / 2 : 0;
            last = std::min(line.size(), first + kWindow);
        }
        std::string shown = first > 0 ? "..." : "";
        const std::size_t caretAt = shown.size() + (column - first);
        for (std::size_t i = first; i < last; ++i) {
            const auto byte = static_cast<unsigned char>(line[i]);
            shown += byte < 0x20 || byte >= 0x7f ? '?' : line[i];
        }
        if (last < line.size())
            shown += "...";

        std::string message = printable(argument_) ? std::string(argument_) : detail::quoted(argument_);
        if (!specEndsArgument)
            message += " " + detail::quoted(spec_);
        message += ": at character " + std::to_string(column + 1) + ": " + problem + "\n  " + shown + "\n  " +
                   std::string(caretAt, ' ') + "^";
        throw InputError(message);
    }

    std::string_view spec_;
    std::string_view argument_;
    TickClock clock_;
};

} // namespace

// The parameter type selects the constructor that copies bits, so a NaN's payload and the sign of
// a zero are kept as given.
std::unique_ptr<Stimulus> makeConstantStimulus(std::uint32_t bits)
{
    return std::make_unique<ConstantStimulus>(bits);
}

// Both views are needed only during the call: the stimulus returned holds converted numbers and,
// where it needs one, its own TickClock. Throws InputError for a malformed spec.
std::unique_ptr<Stimulus> parseStimulusSpec(std::string_view spec, std::string_view argument, double basePeriod)
{
    return SpecParser(spec, argument, basePeriod).parse();
}

} // namespace modelhost
