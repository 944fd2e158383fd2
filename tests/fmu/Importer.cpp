/*
 * Does the work around the FMU checks: it takes the options, makes a work folder, has modelhost
 * write the reference traces and starts the Windows checks under Wine. A failed check is counted
 * in the shared `failures` and the test goes on, while a problem that leaves nothing to check
 * throws and ends in runMain as exit code 1. Each reference trace goes through files in the work
 * folder: stimulusCsv writes the input, modelhost runs on it through the shell, and readTrace
 * parses what it recorded.
 */
#include "Importer.h"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace fmutest {

void fail(const std::string& what)
{
    ++failures;
    std::fprintf(stderr, "FAILED %s\n", what.c_str());
}

std::string attribute(pugi::xml_node node, const char* name)
{
    // pugixml answers for a missing node or attribute with a null handle, which reads as "", so a
    // comparison with a non-empty text fails instead of crashing.
    return node.attribute(name).as_string();
}

void expectAttribute(pugi::xml_node node, const char* name, const std::string& expected)
{
    if (attribute(node, name) != expected) {
        fail(std::string("modelDescription.xml: ") + node.name() + " " + name + "=\"" + attribute(node, name) +
             "\", expected \"" + expected + "\"");
    }
}

void loadModelDescription(pugi::xml_document& doc, const fs::path& folder)
{
    pugi::xml_parse_result parsed = doc.load_file((folder / "modelDescription.xml").c_str());
    if (!parsed) {
        throw std::runtime_error(std::string("modelDescription.xml: ") + parsed.description());
    }
}

std::string onlyFileIn(const fs::path& folder)
{
    // The loop returns in its first pass; the throw is reached when the folder has no entry.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        return entry.path().string();
    }
    throw std::runtime_error(folder.string() + ": empty");
}

bool parseOptions(int argc, char** argv, const char* program, ImporterOptions& options)
{
    // Options come as pairs of name and value; `i + 1 < argc` keeps argv[i + 1] in range, so a
    // last name without a value is passed over.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        (option == "--fmu"           ? options.fmu
         : option == "--modelhost"   ? options.modelhost
         : option == "--win32-check" ? options.win32Check
                                     : options.wine) = argv[i + 1];
    }
    if (options.fmu.empty() || options.modelhost.empty()) {
        std::fprintf(stderr, "usage: %s --fmu X.fmu --modelhost PROGRAM [--win32-check EXE --wine WINE]\n", program);
        return false;
    }
    return true;
}

TemporaryFolder::TemporaryFolder(const char* prefix)
{
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string and holds
    // the real path afterwards.
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a temporary folder");
    }
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder()
{
    // With an error_code a failed removal is reported instead of thrown; an exception leaving a
    // destructor would end the program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::map<std::string, Trace> referenceTraces(const std::string& modelhost, const std::string& library,
                                             const fs::path& work, const std::map<std::string, Stimulus>& stimuli,
                                             std::int64_t ticks)
{
    std::map<std::string, Trace> references;
    for (const auto& [name, stimulus] : stimuli) {
        const fs::path csv = work / (name + ".csv");
        const fs::path trace = work / (name + ".ref.csv");
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the CSV before modelhost opens it.
        std::ofstream(csv, std::ios::binary) << stimulusCsv(stimulus);
        // The single quotes keep the shell from splitting paths and from expanding the '*'; --hex
        // gives bit patterns, the form that readTrace accepts.
        const std::string command = "'" + modelhost + "' run '" + library + "' --ticks " + std::to_string(ticks) +
                                    " --input '" + csv.string() + "' --record '*' --hex --quiet -o '" + trace.string() +
                                    "'";
        if (std::system(command.c_str()) != 0) {
            throw std::runtime_error("failed: " + command);
        }
        references[name] = readTrace(trace.string());
    }
    return references;
}

int runWin32Checks(const ImporterOptions& options, const fs::path& dll, const std::string& platform, const fs::path& work,
                   const std::function<void()>& writeFacts)
{
    if (!fs::exists(options.win32Check)) {
        std::printf("SKIPPED: no %s (the Windows build)\n", options.win32Check.c_str());
        return 77;
    }
    if (!fs::exists(dll)) {
        std::printf("SKIPPED: %s carries no binaries/%s/%s\n", options.fmu.c_str(), platform.c_str(),
                    dll.filename().string().c_str());
        return 77;
    }
    // The Windows program reads the facts from a file; paths as Wine's drive Z:.
    writeFacts();
    const std::string command =
        "'" + options.wine + "' '" + options.win32Check + "' 'Z:" + dll.string() + "' 'Z:" + work.string() + "'";
    const int status = std::system(command.c_str());
    // However many checks fail in the Windows program, its exit status adds one failure here.
    if (status != 0) {
        fail("the win32 checks under Wine (" + command + ") ended with status " + std::to_string(status));
    }
    return failures == 0 ? 0 : 1;
}

int runMain(int (*run)(int, char**), int argc, char** argv)
{
    try {
        return run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "FAILED: %s\n", error.what());
        return 1;
    }
}

} // namespace fmutest
