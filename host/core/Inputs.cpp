/*
 * Turns the texts of command-line options into column selections, re-init times and stimuli bound
 * to a session's inputs. Binding is the stateful part: it reads every setting and then every file
 * into its own list, recording for each input which argument gave it, and hands the stimuli to the
 * session only at the end. An error while reading therefore leaves the session's inputs undriven
 * by this call. Settings have to come before files, because a file's column gives way to a setting
 * made earlier, while any other second claim on an input is an error.
 */
#include "Inputs.h"

#include "Errors.h"
#include "Glob.h"
#include "Mdf4.h"
#include "Number.h"
#include "Session.h"
#include "Stimulus.h"
#include "TextDetail.h"
#include "TraceCsv.h"

#include <algorithm>
#include <new>

namespace modelhost {

// Empty items are kept so that callers can reject them: "a, b,,c" gives "a", "b", "" and "c", and
// a trailing comma gives a final empty item. Even an empty text yields one empty item, never an
// empty list.
std::vector<std::string> splitList(std::string_view text)
{
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
        // find() returns npos after the last comma; taking the smaller of that and the text's size
        // makes the end of the text act as the final separator.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::size_t first = start;
        std::size_t last = comma;
        while (first < last && isBlank(text[first])) {
            ++first;
        }
        while (last > first && isBlank(text[last - 1])) {
            --last;
        }
        items.emplace_back(text.substr(first, last - first));
        if (comma == text.size()) {
            return items;
        }
        start = comma + 1;
    }
}

// The result follows the order of the patterns and, within one glob, the order of the layout. With
// ports a, b and c, the patterns "b" and "*" give 1, 0, 2: b is not repeated when the glob matches
// it again.
std::vector<std::size_t> selectColumns(const std::vector<std::string>& patterns, const InstanceLayout& layout,
                                       const std::string& option)
{
    const std::vector<PortInfo>& all = layout.ports;
    std::vector<std::size_t> chosen;
    if (patterns.empty()) {
        // Without patterns everything after the inputs is chosen, which relies on the layout
        // listing its inputs first.
        for (std::size_t i = layout.inputCount; i < all.size(); ++i) {
            chosen.push_back(i);
        }
        return chosen;
    }
    std::vector<bool> taken(all.size(), false);
    for (const std::string& argument : patterns) {
        for (const std::string& pattern : splitList(argument)) {
            if (pattern.empty()) {
                throw InputError(option + " " + detail::quoted(argument) + ": empty name in the list");
            }
            bool isGlob = pattern.find_first_of("*?") != std::string::npos;
            bool matched = false;
            for (std::size_t i = 0; i < all.size(); ++i) {
                if (isGlob ? globMatch(pattern, all[i].name) : pattern == all[i].name) {
                    // Set even for a port that was taken before, so a pattern that only repeats
                    // earlier choices is not reported as unknown.
                    matched = true;
                    if (!taken[i]) {
                        taken[i] = true;
                        chosen.push_back(i);
                    }
                }
            }
            if (!matched) {
                std::string names;
                for (const PortInfo& port : all) {
                    names += (names.empty() ? "" : ", ") + port.name;
                }
                throw InputError(option + " " + detail::visibleName(pattern) + ": " +
                                 (isGlob ? "matches no input, output or signal"
                                         : "no input, output or signal of that name") +
                                 "; known names: " + (names.empty() ? "(none)" : names));
            }
        }
    }
    return chosen;
}

std::vector<const PortRow*> selectColumns(const std::vector<std::string>& patterns, const LibraryDescription& library)
{
    // Builds a layout from the tables so that both overloads share one set of rules. Its ports are
    // in the order of allPorts(), so the indices that come back can be used on that list directly.
    InstanceLayout layout;
    const std::vector<const PortRow*> all = library.allPorts();
    for (const PortRow* port : all) {
        layout.ports.push_back({port->name, port->group, port->modelId, port->blockId, port->kind});
    }
    layout.inputCount = library.inputs.size();
    std::vector<const PortRow*> chosen;
    for (std::size_t index : selectColumns(patterns, layout)) {
        chosen.push_back(all[index]);
    }
    return chosen;
}

namespace {

// The stimuli of a binding as they are read, each input claimed once, applied only once all
// are read.
class Binding {
public:
    // stimuli_ and givenBy_ both have one entry per input, under the same index. An empty string
    // in givenBy_ means that the input is still free.
    Binding(Session& session, std::vector<std::string>* notes)
        : session_(session), library_(session.description()), basePeriod_(session.schedule().basePeriod),
          stimuli_(library_.inputs.size()), givenBy_(library_.inputs.size()), notes_(notes)
    {
    }

    void addSet(const InputSetting& set)
    {
        if (set.name.empty()) {
            throw InputError(set.argument + ": expected NAME=SPEC, e.g. --set Gain=2");
        }
        std::size_t index = claim(set.name, set.argument, set.argument, "");
        // A setting that carries bits is used as a constant and its spec is not parsed.
        stimuli_[index] = set.bits ? makeConstantStimulus(*set.bits)
                                   : parseStimulusSpec(set.spec, set.argument, basePeriod_);
    }

    void addFile(const std::string& file, std::string_view standardInput)
    {
        // A recorded trace drives the inputs among its columns; a MAT file's are variable names.
        const bool mdf = file != "-" && isMdfFile(file);
        const bool mat = !mdf && file != "-" && isMatFile(file);
        std::vector<NamedStimulus> columns = read(file, mat || mdf, standardInput);
        std::vector<std::string> driven, leftOut, overridden;
        for (std::size_t column = 0; column < columns.size(); ++column) {
            // Column 1 is the time; the header is line 1.
            std::string name = mat ? portOfVariable(columns[column].name) : columns[column].name;
            // Skips a column only if its name is known as an output or signal and not as an input.
            // A name that is both drives the input, and an unknown name goes on to claim(), where
            // it becomes an error.
            if (!portNamed(library_.inputs, name) &&
                (portNamed(library_.outputs, name) || portNamed(library_.signals, name))) {
                leftOut.push_back(name);
                continue;
            }
            // The columns read do not include the time, so index 0 is column 2 of the file and is
            // reported as "file:1:2".
            std::string where = mat ? file + ": variable " + detail::visibleName(columns[column].name)
                                    : file + ":1:" + std::to_string(column + 2) + ": column " + detail::visibleName(name);
            if (portNamed(library_.inputs, name)) {
                const std::size_t index = session_.inputIndex(name);
                // Tested before claim(), which would refuse the input as already given. Only a
                // --set takes precedence this way: an input given by an earlier file still fails
                // in claim().
                if (givenBy_[index].rfind("--set ", 0) == 0) {
                    overridden.push_back(detail::visibleName(name) + " (" + givenBy_[index] + ")");
                    continue;
                }
            }
            // Claimed before the stimulus is moved, so a duplicate is refused without replacing
            // the stimulus that is already there.
            std::size_t index = claim(name, where, "--input " + file, detail::separatorHint(name));
            stimuli_[index] = std::move(columns[column].stimulus);
            driven.push_back(detail::visibleName(name));
        }
        tell(file, driven, leftOut, overridden);
    }

    void apply()
    {
        for (std::size_t i = 0; i < stimuli_.size(); ++i) {
            // Inputs that no argument named have no stimulus and are left as the session has them.
            if (stimuli_[i]) {
                session_.drive(i, std::move(stimuli_[i]));
            }
        }
    }

private:
    // The input `name`, checked and claimed for `by` before its stimulus is read.
    std::size_t claim(const std::string& name, const std::string& where, const std::string& by, const std::string& hint)
    {
        std::size_t index = 0;
        try {
            index = session_.inputIndex(name);
        } catch (const InputError& error) {
            // The session's own message is kept and gets the place of the name in front, plus the
            // hint, which is empty for a --set.
            throw InputError(where + ": " + error.what() + hint);
        }
        if (!givenBy_[index].empty()) {
            throw InputError(by + ": input " + detail::visibleName(name) + " is already given by " + givenBy_[index]);
        }
        givenBy_[index] = by;
        return index;
    }

    // `trace`: a MAT or MDF file, read by the trace reader.
    std::vector<NamedStimulus> read(const std::string& file, bool trace, std::string_view standardInput) const
    {
        try {
            return file == "-" ? readStimulusCsvText(standardInput, "standard input", basePeriod_)
                   : trace     ? readStimulusTrace(file, basePeriod_, notes_)
                               : readStimulusCsv(file, basePeriod_);
        } catch (const std::bad_alloc&) {
            // What was read is freed again by now: there is memory for the message.
            throw InputError("--input " + file + ": " + (file == "-" ? "standard input" : "the file") +
                             " needs more memory than this process may use (a line or a table too large)");
        }
    }

    // The port whose MAT variable name is `variable`, or the variable's name.
    std::string portOfVariable(const std::string& variable) const
    {
        // Compares in the direction from port name to variable name, so nothing has to be
        // converted back. The first match in the order of allPorts() wins.
        for (const PortRow* port : library_.allPorts()) {
            if (matVariableNames({port->name})[0] == variable) {
                return port->name;
            }
        }
        return variable;
    }

    static bool portNamed(const std::vector<PortRow>& ports, const std::string& name)
    {
        return std::any_of(ports.begin(), ports.end(), [&](const PortRow& port) { return port.name == name; });
    }

    static std::string list(const std::vector<std::string>& names)
    {
        std::string text;
        for (const std::string& name : names) {
            text += (text.empty() ? "" : ", ") + name;
        }
        return text;
    }

    // A file that drives nothing is an error; columns left out or overridden are noted.
    void tell(const std::string& file, const std::vector<std::string>& driven, const std::vector<std::string>& leftOut,
              const std::vector<std::string>& overridden)
    {
        // A file whose inputs are all overridden by --set passes, since it does name inputs; the
        // note below then tells the user about it.
        if (driven.empty() && overridden.empty()) {
            std::vector<const PortRow*> inputPorts;
            for (const PortRow& port : library_.inputs) {
                inputPorts.push_back(&port);
            }
            throw InputError("--input " + file + ": none of its columns is an input of the library (they are outputs " +
                             "or signals); the inputs: " + listOfNames(inputPorts));
        }
        // Without a list for notes the columns are left out silently. The names in leftOut are
        // still raw, unlike those in the other two lists, so they are made visible here.
        if (notes_ != nullptr && !leftOut.empty()) {
            std::vector<std::string> shown;
            for (const std::string& name : leftOut) {
                shown.push_back(detail::visibleName(name));
            }
            notes_->push_back("--input " + file + ": drives " + (driven.empty() ? std::string("no input") : list(driven)) +
                              "; left out " + list(shown) + ": outputs and signals, not inputs");
        }
        if (notes_ != nullptr && !overridden.empty()) {
            notes_->push_back("--input " + file + ": --set overrides its column " + list(overridden));
        }
    }

    Session& session_;
    const LibraryDescription& library_;
    const double basePeriod_;
    std::vector<std::unique_ptr<Stimulus>> stimuli_;
    std::vector<std::string> givenBy_;
    std::vector<std::string>* notes_;
};

} // namespace

void bindInputs(Session& session, const std::vector<InputSetting>& sets, const std::vector<std::string>& inputFiles,
                std::string_view standardInput, std::vector<std::string>* notes)
{
    Binding binding(session, notes);
    for (const InputSetting& set : sets) {
        binding.addSet(set);
    }
    for (const std::string& file : inputFiles) {
        binding.addFile(file, standardInput);
    }
    binding.apply();
}

void addReinitTimes(const std::string& list, std::vector<double>& times)
{
    // Times are appended to those already in the list, so the option can be repeated: "0.5, 1"
    // adds 0.5 and 1. Items before a bad one have been added by the time the error is thrown.
    for (const std::string& item : splitList(list)) {
        if (item.empty()) {
            throw InputError("--reinit-at '" + list + "': empty time in the list");
        }
        const std::optional<double> seconds = parseBinary64(item);
        if (!seconds) {
            throw InputError("--reinit-at '" + list + "': '" + item +
                             "' is not a time: expected a number of seconds such as 0.5");
        }
        times.push_back(*seconds);
    }
}

InputSetting parseSetArgument(const std::string& set)
{
    // Splits at the first '=', so a spec may contain more of them: "Gain=a=b" is the name "Gain"
    // with the spec "a=b". An empty name is refused here; an empty spec is left to the parser of
    // specs.
    const std::size_t equals = set.find('=');
    if (equals == std::string::npos || equals == 0) {
        throw InputError("--set " + set + ": expected NAME=SPEC, e.g. --set Gain=2");
    }
    // The "--set " in front is more than wording for messages: Binding::addFile() looks for it to
    // tell that a setting overrides a file's column.
    return {set.substr(0, equals), set.substr(equals + 1), "--set " + set};
}

} // namespace modelhost
