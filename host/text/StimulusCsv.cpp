/*
 * Turns a stimulus CSV into one stimulus per input column, and holds the two table-backed stimuli,
 * one with values held between ticks and one with a value per tick. The public readers wrap text,
 * a stream or a file in a CsvReader and hand it to read(), which checks the header, then maps each
 * row's time to a tick and appends or overwrites one value per column. The columns of a file share
 * one strictly increasing tick list and own their values, so the list and each value vector must
 * stay equally long.
 */
#include "Stimulus.h"

#include "CsvDetail.h"
#include "Errors.h"
#include "OutputFile.h"
#include "TextDetail.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>

namespace modelhost {

const char* const kStimulusCsvHelp =
    "A stimulus CSV (--input FILE.csv) has a header line 'time,NAME,...' and rows 'TIME,VALUE,...'.\n"
    "Each row holds from its time until the next row (zero-order hold) and first applies at the\n"
    "first tick whose time is TIME or later, within a millionth of the base period (a row at 0.5\n"
    "applies at tick 50 of a 0.01 s base); before the first row an input reads +0.0. Times must be\n"
    "finite and never decrease; of rows on the same tick (or at equal times) the last one wins.\n"
    "Values are numbers as in SPEC: decimal, inf, -inf, nan, hex float, or a bit pattern (0x and 1\n"
    "to 8 hex digits) as --hex writes it, so that a --hex trace replays bit for bit. Blanks around\n"
    "fields, double-quoted fields, blank lines, CRLF line ends and a UTF-8 byte-order mark are\n"
    "accepted.\n";

namespace {

// The ticks at which rows take effect are the same for every column of a file.
using TickList = std::shared_ptr<const std::vector<std::int64_t>>;

// Step function over the shared tick list: values_[i] applies from ticks[i] until ticks[i + 1].
// With ticks {0, 50} and values {1, 2}, tick 49 gives 1 and tick 50 gives 2. Going back to tick 10
// finds ticks[1] = 50 above it, so the search resets the cursor to 1 and the result is 1 again.
class HeldStimulus final : public BlockStimulus<HeldStimulus> {
public:
    HeldStimulus(TickList ticks, std::vector<float> values) : ticks_(std::move(ticks)), values_(std::move(values)) {}

    float at(std::int64_t tick, double) override
    {
        const std::vector<std::int64_t>& ticks = *ticks_;
        // Ticks usually come in increasing order: move the cursor forward; otherwise search.
        if (cursor_ > 0 && ticks[cursor_ - 1] > tick)
            cursor_ = static_cast<std::size_t>(std::upper_bound(ticks.begin(), ticks.end(), tick) - ticks.begin());
        // Also runs after a search, where it stops at once because upper_bound already left the
        // cursor on the first later tick. In a forward run each row is stepped over once, however
        // many ticks are asked for.
        while (cursor_ < ticks.size() && ticks[cursor_] <= tick)
            ++cursor_;
        return cursor_ == 0 ? 0.0f : values_[cursor_ - 1];
    }

private:
    TickList ticks_;
    std::vector<float> values_;
    // Only a shortcut: at() corrects it before use, so the result depends on the tick alone, not
    // on earlier calls.
    std::size_t cursor_ = 0; // rows before it apply at or before the last tick asked for
};

// The expected header for the field-count message. Past 80 characters it is cut to 77 plus "...",
// so a file with many columns still gives a readable error.
std::string listOfNames(const std::vector<std::string>& names)
{
    std::string list = "time";
    for (const std::string& name : names)
        list += "," + name;
    return list.size() > 80 ? list.substr(0, 77) + "..." : list;
}

// Builds the columns row by row. The tick list and every column grow together or not at all, which
// is what lets HeldStimulus use one index for both.
std::vector<NamedStimulus> read(detail::CsvReader& reader, double basePeriod)
{
    const TickClock clock(basePeriod);
    std::vector<detail::CsvField> fields;
    if (!reader.next(fields))
        reader.fail(1, 1, "empty file: expected a header line 'time,NAME,...'");
    const std::size_t headerLine = reader.lineNumber();
    if (fields[0].text != "time")
        reader.fail(headerLine, fields[0].column,
                    "the first column must be 'time', got " + detail::quoted(fields[0].text) +
                        detail::separatorHint(fields[0].text));
    if (fields.size() < 2)
        reader.fail(headerLine, reader.lineLength() + 1, "no input columns after 'time'");

    const std::vector<std::string> names = detail::readColumnNames(reader, fields);

    auto ticks = std::make_shared<std::vector<std::int64_t>>();
    std::vector<std::vector<float>> columns(names.size());
    double previousTime = 0.0;
    std::string previousTimeText;
    // Zero means that no row has been read yet, so the first time may be negative (it then applies
    // at tick 0) and a file with only a header is recognised after the loop.
    std::size_t previousLine = 0;
    while (reader.next(fields)) {
        const std::size_t line = reader.lineNumber();
        if (fields.size() != names.size() + 1) {
            // Points at the first surplus field when there are too many, or just past the end of
            // the line when some are missing.
            const std::size_t column = fields.size() > names.size() + 1 ? fields[names.size() + 1].column
                                                                        : reader.lineLength() + 1;
            reader.fail(line, column,
                        "expected " + std::to_string(names.size() + 1) + " fields (" + listOfNames(names) + "), got " +
                            std::to_string(fields.size()));
        }
        double time;
        const auto problem = detail::parseNumber(fields[0].text, time);
        if (problem != detail::NumberProblem::None)
            reader.fail(line, fields[0].column, "time: " + detail::describeNumberProblem(problem, fields[0].text, false));
        // Must come before the order check: a NaN compares false with everything and would pass as
        // not going backwards.
        if (!std::isfinite(time))
            reader.fail(line, fields[0].column, "time: must be finite, got " + detail::quoted(fields[0].text));
        if (previousLine != 0 && time < previousTime)
            reader.fail(line, fields[0].column,
                        "time " + detail::quoted(fields[0].text) + " goes backwards (line " +
                            std::to_string(previousLine) + " is at " + previousTimeText + ")");
        previousTime = time;
        previousTimeText = detail::quoted(fields[0].text);
        previousLine = line;

        // Rows that fall on the same tick: the last one is what the tick sees.
        const std::int64_t tick = clock.firstTickAtOrAfter(time);
        // Times never decrease, so neither do their ticks, and comparing with the last entry finds
        // every duplicate. On a 0.01 s base, rows at 0.501 and 0.505 both fall on tick 51: the
        // second replaces the first row's values and adds no tick.
        const bool sameTick = !ticks->empty() && ticks->back() == tick;
        if (!sameTick)
            ticks->push_back(tick);
        // Each value is parsed even if a later row on the same tick replaces it, so a bad number
        // is reported wherever it stands.
        for (std::size_t i = 0; i < names.size(); ++i) {
            float value;
            const auto valueProblem = detail::parseNumber(fields[i + 1].text, value);
            if (valueProblem != detail::NumberProblem::None)
                reader.fail(line, fields[i + 1].column,
                            detail::quoted(names[i]) + ": " +
                                detail::describeNumberProblem(valueProblem, fields[i + 1].text, true));
            if (sameTick)
                columns[i].back() = value;
            else
                columns[i].push_back(value);
        }
    }
    if (previousLine == 0)
        reader.fail(headerLine + 1, 1, "no data rows after the header");

    std::vector<NamedStimulus> result;
    result.reserve(names.size());
    // From here on the list is read-only and jointly owned; it lives as long as any of the
    // returned stimuli.
    const TickList shared = std::move(ticks);
    for (std::size_t i = 0; i < names.size(); ++i)
        result.push_back({std::move(names[i]), std::make_unique<HeldStimulus>(shared, std::move(columns[i]))});
    return result;
}

} // namespace

std::vector<NamedStimulus> readStimulusCsvText(std::string_view content, std::string_view displayName, double basePeriod)
{
    detail::CsvReader reader(content, displayName);
    return read(reader, basePeriod);
}

std::vector<NamedStimulus> readStimulusCsv(std::istream& in, std::string_view displayName, double basePeriod)
{
    detail::CsvReader reader(in, displayName);
    return read(reader, basePeriod);
}

// The stream needs to live only during the call, as the stimuli own all their data. Binary mode
// leaves line ends to the CSV reader, the same on every platform.
std::vector<NamedStimulus> readStimulusCsv(const std::string& path, double basePeriod)
{
    checkInputFile("", path, true); // read once, front to back
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw InputError(path + ": cannot open: " + std::strerror(errno));
    return readStimulusCsv(in, path, basePeriod);
}

// `ticks` must not be null, must be increasing and must have as many entries as `values`, since
// at() searches the one and indexes the other with the result.
std::unique_ptr<Stimulus> makeHeldStimulus(std::shared_ptr<const std::vector<std::int64_t>> ticks,
                                           std::vector<float> values)
{
    return std::make_unique<HeldStimulus>(std::move(ticks), std::move(values));
}

namespace {

class ArrayStimulus final : public BlockStimulus<ArrayStimulus> {
public:
    ArrayStimulus(std::vector<float> values, std::int64_t firstTick) : values_(std::move(values)), first_(firstTick) {}

    float at(std::int64_t tick, double) override
    {
        // Ticks outside the table take its nearest end. With 3 values from tick 10, tick 8 gives
        // index 0, tick 12 gives index 2 and tick 20 also gives 2. An empty table would put the
        // upper bound at -1, below the lower one, hence the rule that `values` is not empty.
        std::int64_t i = std::clamp<std::int64_t>(tick - first_, 0, static_cast<std::int64_t>(values_.size()) - 1);
        return values_[static_cast<std::size_t>(i)];
    }

private:
    std::vector<float> values_;
    std::int64_t first_;
};

} // namespace

std::unique_ptr<Stimulus> makeArrayStimulus(std::vector<float> values, std::int64_t firstTick)
{
    return std::make_unique<ArrayStimulus>(std::move(values), firstTick);
}

} // namespace modelhost
