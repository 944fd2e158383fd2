// Inputs of a run: --set specs and stimulus CSVs bound to a session's inputs, and the columns
// that --record selects.
#pragma once

#include "ModelInstance.h"
#include "Tables.h"

#include <string>
#include <string_view>
#include <vector>

namespace modelhost {

class Session;

// Columns for --record: names or globs (* and ?) over inputs, outputs and signals, in the
// order given (a glob's matches in table order), each at most once. Empty: every output and
// signal. Throws InputError for a name or glob that matches nothing, listing the known names.
// As port numbers into the layout; messages name the option `option`.
std::vector<std::size_t> selectColumns(const std::vector<std::string>& patterns, const InstanceLayout& layout,
                                       const std::string& option = "--record");
std::vector<const PortRow*> selectColumns(const std::vector<std::string>& patterns, const LibraryDescription& library);

// The items of a comma-separated option value ("Gain, Singal" -> "Gain", "Singal"), blanks
// around each dropped; an empty item stays, for the caller to refuse.
std::vector<std::string> splitList(std::string_view text);

// --reinit-at LIST (a time or a comma-separated list of times): the times in seconds,
// appended to `times`. Throws InputError naming the list for an empty item or one that is no
// time. The same rule for every front end's option.
void addReinitTimes(const std::string& list, std::vector<double>& times);

// --set NAME=SPEC split once at its first '='. Throws InputError without a NAME=.
InputSetting parseSetArgument(const std::string& set);

// Stimuli for a session's inputs from --set and stimulus CSVs, all parsed and checked before
// any is applied. Throws InputError naming the argument or file, line and column.
// A file "-" is the text `standardInput` (what the front end read from standard input).
// A file may be a recorded trace (CSV, hex CSV or MAT): it drives the inputs among its
// columns, and its columns that are outputs or signals of the library are left out (a note
// in `notes` names them); a column that names no port is an error. --set overrides a file's
// column (noted too); two files giving one input are an error.
void bindInputs(Session& session, const std::vector<InputSetting>& sets, const std::vector<std::string>& inputFiles,
                std::string_view standardInput = {}, std::vector<std::string>* notes = nullptr);

} // namespace modelhost
