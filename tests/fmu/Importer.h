// What the FMI 2.0 and FMI 3.0 importer tests share: the options, the temporary folder, the
// count of failures, reading modelDescription.xml's attributes, the reference traces that
// `modelhost run` writes and the run of the win32 checks under Wine.
#pragma once

#include "Scenarios.h"

#include <pugixml.hpp>

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace fmutest {

// The checks' failures so far; fail() counts one and prints it on standard error.
inline int failures = 0;
void fail(const std::string& what);

std::string attribute(pugi::xml_node node, const char* name);
// A failure naming the element and the attribute when it is not `expected`.
void expectAttribute(pugi::xml_node node, const char* name, const std::string& expected);
// Parses `folder`/modelDescription.xml into `doc`; throws std::runtime_error saying why not.
void loadModelDescription(pugi::xml_document& doc, const std::filesystem::path& folder);

// The first entry of `folder` (the one library an FMU's resources/<platform>/ holds).
std::string onlyFileIn(const std::filesystem::path& folder);

//   <program> --fmu X.fmu --modelhost PROGRAM [--win32-check EXE --wine WINE]
struct ImporterOptions {
    std::string fmu, modelhost, win32Check, wine = "wine";
};
// False, with the usage on standard error, when --fmu or --modelhost is missing.
bool parseOptions(int argc, char** argv, const char* program, ImporterOptions& options);

// A fresh folder /tmp/<prefix>-XXXXXX, removed with everything in it at the end.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const char* prefix);
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// `modelhost run --hex --record '*'` on `library` for `ticks` ticks of each stimulus, the CSVs
// and traces written in `work`; throws when a run fails.
std::map<std::string, Trace> referenceTraces(const std::string& modelhost, const std::string& library,
                                             const std::filesystem::path& work,
                                             const std::map<std::string, Stimulus>& stimuli, std::int64_t ticks);

// The checks of the Windows program options.win32Check on `dll` (binaries/`platform`/) under
// Wine, the facts written into `work` by `writeFacts` first: 77 (skipped) when the program or
// the DLL is not there, otherwise 0 or 1 for the failures so far.
int runWin32Checks(const ImporterOptions& options, const std::filesystem::path& dll, const std::string& platform,
                   const std::filesystem::path& work, const std::function<void()>& writeFacts);

// Loads the FMU's native binary `extracted`/`binary`, looks up its functions (`loadApi` of the
// Api), runs the checks (`runChecks`) when it has them all and says whether `fmu` passed:
// the test's exit code.
template <class Api, class Fmu>
int checkNativeBinary(const std::filesystem::path& extracted, const std::string& binary, const Fmu& fmu,
                      const std::map<std::string, Trace>& references, const std::string& fmuPath)
{
    const std::filesystem::path path = extracted / binary;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw std::runtime_error(path.string() + ": " + dlerror());
    }
    Api api;
    for (const std::string& missing : loadApi(api, [&](const char* name) { return dlsym(handle, name); })) {
        fail(binary + " does not export " + missing);
    }
    if (failures == 0) {
        failures += runChecks(api, fmu, references);
    }
    dlclose(handle);
    std::printf("%s: %s\n", fmuPath.c_str(), failures == 0 ? "every check passed" : "checks failed");
    return failures == 0 ? 0 : 1;
}

// The test's main: `run`'s exit code, 1 when it throws.
int runMain(int (*run)(int, char**), int argc, char** argv);

} // namespace fmutest
