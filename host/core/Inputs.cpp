#include "Inputs.h"

#include "Errors.h"
#include "Glob.h"
#include "Session.h"
#include "Stimulus.h"
#include "TextDetail.h"
#include "TraceCsv.h"

#include <algorithm>
#include <new>

namespace modelhost {

std::vector<std::string> splitList(std::string_view text)
{
    const auto isBlank = [](char c) { return c == ' ' || c == '\t'; };
    std::vector<std::string> items;
    std::size_t start = 0;
    for (;;) {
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

std::vector<std::size_t> selectColumns(const std::vector<std::string>& patterns, const InstanceLayout& layout)
{
    const std::vector<PortInfo>& all = layout.ports;
    std::vector<std::size_t> chosen;
    if (patterns.empty()) {
        for (std::size_t i = layout.inputCount; i < all.size(); ++i) {
            chosen.push_back(i);
        }
        return chosen;
    }
    std::vector<bool> taken(all.size(), false);
    for (const std::string& argument : patterns) {
        for (const std::string& pattern : splitList(argument)) {
            if (pattern.empty()) {
                throw InputError("--record " + detail::quoted(argument) + ": empty name in the list");
            }
            bool isGlob = pattern.find_first_of("*?") != std::string::npos;
            bool matched = false;
            for (std::size_t i = 0; i < all.size(); ++i) {
                if (isGlob ? globMatch(pattern, all[i].name) : pattern == all[i].name) {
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
                throw InputError("--record " + detail::visibleName(pattern) + ": " +
                                 (isGlob ? "matches no input, output or signal" : "no input, output or signal of that name") +
                                 "; known names: " + (names.empty() ? "(none)" : names));
            }
        }
    }
    return chosen;
}

std::vector<const PortRow*> selectColumns(const std::vector<std::string>& patterns, const LibraryDescription& library)
{
    InstanceLayout layout;
    const std::vector<const PortRow*> all = library.allPorts();
    for (const PortRow* port : all) {
        layout.ports.push_back({port->name, port->group});
    }
    layout.inputCount = library.inputs.size();
    std::vector<const PortRow*> chosen;
    for (std::size_t index : selectColumns(patterns, layout)) {
        chosen.push_back(all[index]);
    }
    return chosen;
}

void bindInputs(Session& session, const std::vector<InputSetting>& sets, const std::vector<std::string>& inputFiles,
                std::string_view standardInput, std::vector<std::string>* notes)
{
    const std::size_t inputCount = session.description().inputs.size();
    const double basePeriod = session.schedule().basePeriod;
    std::vector<std::unique_ptr<Stimulus>> stimuli(inputCount);
    std::vector<std::string> givenBy(inputCount);
    // The input `name`, checked and claimed for `by` before its stimulus is read.
    auto claim = [&](const std::string& name, const std::string& where, const std::string& by, const std::string& hint) {
        std::size_t index = 0;
        try {
            index = session.inputIndex(name);
        } catch (const InputError& error) {
            throw InputError(where + ": " + error.what() + hint);
        }
        if (!givenBy[index].empty()) {
            throw InputError(by + ": input " + detail::visibleName(name) + " is already given by " + givenBy[index]);
        }
        givenBy[index] = by;
        return index;
    };
    for (const InputSetting& set : sets) {
        if (set.name.empty()) {
            throw InputError(set.argument + ": expected NAME=SPEC, e.g. --set Gain=2");
        }
        std::size_t index = claim(set.name, set.argument, set.argument, "");
        stimuli[index] = parseStimulusSpec(set.spec, set.argument, basePeriod);
    }
    const LibraryDescription& library = session.description();
    auto portNamed = [&](const std::vector<PortRow>& ports, const std::string& name) {
        return std::any_of(ports.begin(), ports.end(), [&](const PortRow& port) { return port.name == name; });
    };
    for (const std::string& file : inputFiles) {
        // A recorded trace drives the inputs among its columns; a MAT file's are variable names.
        const bool mat = file != "-" && isMatFile(file);
        std::vector<NamedStimulus> columns;
        try {
            columns = file == "-" ? readStimulusCsvText(standardInput, "standard input", basePeriod)
                      : mat       ? readStimulusTrace(file, basePeriod)
                                  : readStimulusCsv(file, basePeriod);
        } catch (const std::bad_alloc&) {
            // What was read is freed again by now: there is memory for the message.
            throw InputError("--input " + file + ": " + (file == "-" ? "standard input" : "the file") +
                             " needs more memory than this process may use (a line or a table too large)");
        }
        std::vector<std::string> driven, leftOut, overridden;
        for (std::size_t column = 0; column < columns.size(); ++column) {
            // Column 1 is the time; the header is line 1.
            std::string name = columns[column].name;
            if (mat) {
                for (const PortRow* port : library.allPorts()) {
                    if (matVariableNames({port->name})[0] == name) {
                        name = port->name;
                        break;
                    }
                }
            }
            if (!portNamed(library.inputs, name) && (portNamed(library.outputs, name) || portNamed(library.signals, name))) {
                leftOut.push_back(name);
                continue;
            }
            std::string where = mat ? file + ": variable " + detail::visibleName(columns[column].name)
                                    : file + ":1:" + std::to_string(column + 2) + ": column " + detail::visibleName(name);
            if (portNamed(library.inputs, name)) {
                const std::size_t index = session.inputIndex(name);
                if (givenBy[index].rfind("--set ", 0) == 0) {
                    overridden.push_back(detail::visibleName(name) + " (" + givenBy[index] + ")");
                    continue;
                }
            }
            std::size_t index = claim(name, where, "--input " + file, detail::separatorHint(name));
            stimuli[index] = std::move(columns[column].stimulus);
            driven.push_back(detail::visibleName(name));
        }
        const auto list = [](const std::vector<std::string>& names) {
            std::string text;
            for (const std::string& name : names) {
                text += (text.empty() ? "" : ", ") + name;
            }
            return text;
        };
        if (driven.empty() && overridden.empty()) {
            std::vector<const PortRow*> inputPorts;
            for (const PortRow& port : library.inputs) {
                inputPorts.push_back(&port);
            }
            throw InputError("--input " + file + ": none of its columns is an input of the library (they are outputs " +
                             "or signals); the inputs: " + listOfNames(inputPorts));
        }
        if (notes != nullptr && !leftOut.empty()) {
            std::vector<std::string> shown;
            for (const std::string& name : leftOut) {
                shown.push_back(detail::visibleName(name));
            }
            notes->push_back("--input " + file + ": drives " + (driven.empty() ? std::string("no input") : list(driven)) +
                             "; left out " + list(shown) + ": outputs and signals, not inputs");
        }
        if (notes != nullptr && !overridden.empty()) {
            notes->push_back("--input " + file + ": --set overrides its column " + list(overridden));
        }
    }
    for (std::size_t i = 0; i < inputCount; ++i) {
        if (stimuli[i]) {
            session.drive(i, std::move(stimuli[i]));
        }
    }
}

} // namespace modelhost
