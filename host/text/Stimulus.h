// Stimuli: the value an input port gets at each tick, from a --set SPEC or a stimulus CSV.
#pragma once

#include "TickTime.h"

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace modelhost {

class Stimulus {
public:
    virtual ~Stimulus() = default;
    // The value at `tick`. Every stimulus of this library evaluates at TickClock::timeOf(tick)
    // of the base period it was made for and depends on nothing else: `time` is informational,
    // calls may come in any order and repeat, and the same tick gives the same bits on every target.
    virtual float at(std::int64_t tick, double time) = 0;
    // True when at() returns the same bits for every tick (a plain number).
    virtual bool isConstant() const { return false; }
    // at() for the `count` ticks from `first` on, into out[0 .. count): what a run loop calls
    // once per block of ticks instead of at() once per tick.
    virtual void fill(std::int64_t first, std::size_t count, float* out);
};

// The stimuli of this library derive from this: their fill() calls their own at() directly,
// which the compiler inlines into one loop per block.
template <class Derived>
class BlockStimulus : public Stimulus {
public:
    void fill(std::int64_t first, std::size_t count, float* out) override
    {
        Derived& self = static_cast<Derived&>(*this);
        for (std::size_t i = 0; i < count; ++i) {
            out[i] = self.Derived::at(first + static_cast<std::int64_t>(i), 0.0);
        }
    }
};

// SPEC forms (t is the tick's time in seconds, see TickTime.h; all arithmetic in double,
// rounded once to binary32 at the end):
//   NUMBER                       that binary32 at every tick (syntax of Number.h)
//   step(t0,before,after)        before while t < t0, after from t >= t0 (within a millionth of a period)
//   ramp(t0,slope[,start])       start + slope * max(0, t - t0); start defaults to 0
//   sine(amplitude,frequency[,phase[,offset]])
//                                offset + amplitude * sin(2 pi (frequency t mod 1) + phase), phase in
//                                radians; phase and offset default to 0
//   square(amplitude,frequency[,duty[,offset]])
//                                offset + amplitude during the first `duty` fraction of each period
//                                (from t = 0), offset - amplitude for the rest; duty in [0,1], default 0.5;
//                                frequency > 0 (sine takes any finite frequency)
//   uniform(low,high[,seed])     low + (high - low) * u, u in [0,1) the tick's output of splitmix64
//                                seeded with `seed` (an integer, default 1): u = (x >> 11) * 2^-53
//                                with x = mix(seed + (tick + 1) * 0x9e3779b97f4a7c15); low <= high, finite
// Values (before, after, slope, start, amplitude, offset, low, high) are binary32; t0,
// frequency, phase and duty are read as doubles and must be finite. Blanks around arguments
// are allowed. `argument` is the whole command-line text the stimulus came from (for example
// "--set Gain=ramp(1,,2)"); errors throw InputError naming it, the character where the text
// goes wrong and a caret line under it. `basePeriod` must be finite and positive.
// step, ramp, square, uniform and numbers give the same bits on every target. sine reduces its
// angle exactly to within +-pi/4 and then calls the C runtime's sin() or cos(): the native and
// the Windows build agree on every value checked (72 million), but a runtime whose sin() is
// off in the last bit could, rarely, round to another binary32.
std::unique_ptr<Stimulus> parseStimulusSpec(std::string_view spec, std::string_view argument, double basePeriod);

// The stimulus forms above as text for --help.
extern const char* const kStimulusHelp;

struct NamedStimulus {
    std::string name;
    std::unique_ptr<Stimulus> stimulus;
};

// A stimulus CSV: a header "time,NAME,..." then rows "TIME,VALUE,...". Each row holds from its
// time until the next row (zero-order hold); a row at time T first applies at
// TickClock::firstTickAtOrAfter(T); before the first row applies an input reads +0.0. Rows
// that fall on the same tick: the last one wins, and so do equal times. Times must be finite
// and never decrease. Values use the syntax of Number.h. Fields may be blank-padded and
// double-quoted ("a,b" with "" for a quote); blank lines are skipped; CRLF and a UTF-8
// byte-order mark are accepted. Errors throw InputError "FILE:LINE:COLUMN: ..." naming the
// field. The names are returned in header order and are not checked against any ports.
// The stimulus CSV format as text for --help.
extern const char* const kStimulusCsvHelp;

std::vector<NamedStimulus> readStimulusCsv(const std::string& path, double basePeriod);
// Values held from ticks[i] until ticks[i + 1] (ticks increase), +0.0 before the first, as the
// columns of a stimulus CSV are.
std::unique_ptr<Stimulus> makeHeldStimulus(std::shared_ptr<const std::vector<std::int64_t>> ticks,
                                           std::vector<float> values);
// One value per tick from `firstTick` on: values[k - firstTick] at tick k, the first value
// before and the last one after (a stimulus block is filled ahead of a run's last tick).
// `values` must not be empty.
std::unique_ptr<Stimulus> makeArrayStimulus(std::vector<float> values, std::int64_t firstTick);
// Holds the binary32 of these bits (a NaN keeps its payload, a signalling NaN stays one).
std::unique_ptr<Stimulus> makeConstantStimulus(std::uint32_t bits);
// A recorded trace of any kind (CSV, hex CSV, MAT: see TraceSource) as stimuli, one a column,
// every value with its recorded bits; a row at time T applies from the first tick at or after
// T, as in a stimulus CSV. A MAT file's columns carry their variable names.
std::vector<NamedStimulus> readStimulusTrace(const std::string& path, double basePeriod);
std::vector<NamedStimulus> readStimulusCsv(std::istream& in, std::string_view displayName, double basePeriod);
std::vector<NamedStimulus> readStimulusCsvText(std::string_view content, std::string_view displayName, double basePeriod);

} // namespace modelhost
