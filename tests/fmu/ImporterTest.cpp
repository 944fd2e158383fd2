// Opens a packaged FMU as an importer does: unzips it into a temporary folder, reads
// modelDescription.xml, loads binaries/<platform>/<modelIdentifier> and makes the standard
// calls, comparing every communication point with `modelhost run` on the same stimulus.
//   fmu_importer_test --fmu X.fmu --modelhost PROGRAM [--win32-check EXE --wine WINE]
// With --win32-check it runs the same checks on binaries/win32 in that Windows program under
// Wine instead (exit 77, skipped, when the FMU carries no win32 binary).
#include "Archive.h"
#include "Importer.h"
#include "Scenarios.h"

#include <pugixml.hpp>

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace fs = std::filesystem;
using namespace fmutest;

namespace {

// Reads the model description as an importer would and checks what this FMU promises.
Fmu readModelDescription(const fs::path& folder, std::string& modelIdentifier)
{
    pugi::xml_document doc;
    loadModelDescription(doc, folder);
    pugi::xml_node root = doc.child("fmiModelDescription");
    expectAttribute(root, "fmiVersion", "2.0");
    expectAttribute(root, "modelName", "Brenvik");
    expectAttribute(root, "variableNamingConvention", "flat");
    pugi::xml_node cs = root.child("CoSimulation");
    modelIdentifier = attribute(cs, "modelIdentifier");
    // The identifier is also the file name of the binaries: run() appends ".so" or ".dll" to it.
    expectAttribute(cs, "modelIdentifier", "Brenvik");
    for (const char* flag : {"canHandleVariableCommunicationStepSize", "canNotUseMemoryManagementFunctions",
                             "canGetAndSetFMUstate", "canSerializeFMUstate"}) {
        expectAttribute(cs, flag, "true");
    }
    // "canRunAsynchronuously" is spelled as in the FMI 2.0 schema; with the spelling corrected the
    // attribute would not be found and the check would fail.
    for (const char* flag : {"needsExecutionTool", "canInterpolateInputs", "canRunAsynchronuously",
                             "canBeInstantiatedOnlyOncePerProcess", "providesDirectionalDerivative"}) {
        expectAttribute(cs, flag, "false");
    }
    expectAttribute(cs, "maxOutputDerivativeOrder", "0");
    pugi::xml_node experiment = root.child("DefaultExperiment");
    expectAttribute(experiment, "startTime", "0");
    expectAttribute(experiment, "stepSize", "0.01");

    Fmu fmu;
    fmu.guid = attribute(root, "guid");
    fmu.basePeriod = experiment.attribute("stepSize").as_double();

    // The documented value references: inputs, outputs, signals in table order.
    struct Expected {
        const char* name;
        const char* causality;
    };
    // The position in this table is the value reference: "Singal" is 0 and "Model1/Sum" is 7.
    // Names are compared exactly as spelled here.
    const Expected expected[] = {{"Singal", "input"},
                                 {"Gain", "input"},
                                 {"Command1", "input"},
                                 {"Feedback", "input"},
                                 {"FilteredSignal", "output"},
                                 {"regulator", "output"},
                                 {"Model/Discrete Filter", "local"},
                                 {"Model1/Sum", "local"}};
    // ModelStructure counts the variables from 1, value references here count from 0: the outputs
    // with references 4 and 5 are indices 5 and 6.
    std::set<unsigned> outputIndices;
    unsigned index = 0;
    for (pugi::xml_node variable : root.child("ModelVariables").children("ScalarVariable")) {
        const std::string where = "variable " + std::to_string(index + 1) + " (" + attribute(variable, "name") + ")";
        // Leaving the loop keeps expected[index] in range. `index` stays at 8, so the count check
        // below does not report the same fault again.
        if (index >= std::size(expected)) {
            fail(where + ": more variables than the library's eight ports");
            break;
        }
        const Expected& e = expected[index];
        // A missing valueReference reads as 9999 instead of pugixml's default 0, which would pass
        // for the first variable.
        if (attribute(variable, "name") != e.name || attribute(variable, "causality") != e.causality ||
            variable.attribute("valueReference").as_uint(9999) != index ||
            attribute(variable, "variability") != "discrete" || variable.child("Real").empty()) {
            fail(where + ": expected the discrete Real \"" + e.name + "\", causality " + e.causality +
                 ", value reference " + std::to_string(index));
        }
        if (attribute(variable, "description").find("binary32") == std::string::npos) {
            fail(where + ": the description does not say the value is binary32");
        }
        // The table's causality decides, not the file's, so a wrong attribute is reported above
        // without moving the variable into the wrong map.
        const std::string causality = e.causality;
        if (causality == "input") {
            expectAttribute(variable.child("Real"), "start", "0");
            fmu.inputs[e.name] = index;
        } else {
            // In FMI 2.0 a calculated variable must not carry a start value, since the FMU
            // computes it during initialisation.
            if (!variable.child("Real").attribute("start").empty()) {
                fail(where + ": a calculated variable with a start value");
            }
            fmu.others[e.name] = index;
            if (causality == "output") {
                outputIndices.insert(index + 1);
            }
        }
        ++index;
    }
    if (index != std::size(expected)) {
        fail("modelDescription.xml has " + std::to_string(index) + " variables, expected 8");
    }
    // Both lists must come to the set {5, 6}, in whatever order they are written; a local listed
    // as an initial unknown fails too.
    for (const char* list : {"Outputs", "InitialUnknowns"}) {
        std::set<unsigned> listed;
        for (pugi::xml_node unknown : root.child("ModelStructure").child(list).children("Unknown")) {
            listed.insert(unknown.attribute("index").as_uint());
        }
        if (listed != outputIndices) {
            fail(std::string("ModelStructure/") + list + " does not list exactly the outputs");
        }
    }
    return fmu;
}

// One version: the generationTool is what `modelhost --version` says.
void checkGenerationTool(const fs::path& folder, const std::string& modelhost)
{
    // readModelDescription has parsed the same file before this call and throws when that fails,
    // so the result of loading is not tested again.
    pugi::xml_document doc;
    doc.load_file((folder / "modelDescription.xml").c_str());
    std::string version;
    // A program that does not start or prints nothing leaves `version` empty, and the prefix test
    // below reports that.
    if (FILE* pipe = popen(("'" + modelhost + "' --version").c_str(), "r")) {
        char line[200] = {};
        if (std::fgets(line, sizeof line, pipe) != nullptr) {
            version = line;
        }
        pclose(pipe);
    }
    // fgets keeps the line end, which would make the comparison with the attribute fail.
    while (!version.empty() && (version.back() == '\n' || version.back() == '\r')) {
        version.pop_back();
    }
    // rfind from position 0 can match at the start alone, which makes it a prefix test: "modelhost
    // 1.1" passes.
    if (version.rfind("modelhost ", 0) != 0) {
        fail("modelhost --version says \"" + version + "\"");
    }
    expectAttribute(doc.child("fmiModelDescription"), "generationTool", version);
}

// Reads the description and compares the tool version first, then makes the reference traces from
// the Linux library, also when the win32 binary is the one checked: both platforms have to give
// the same bits.
int run(int argc, char** argv)
{
    ImporterOptions options;
    if (!parseOptions(argc, argv, "fmu_importer_test", options)) {
        return 2;
    }
    // Declared first so that it is destroyed last: everything below works on files in this folder.
    const TemporaryFolder temporary("fmu-importer");
    const fs::path& work = temporary.path();

    const fs::path extracted = work / "fmu";
    unzip(options.fmu, extracted);
    std::string id;
    Fmu fmu = readModelDescription(extracted, id);
    checkGenerationTool(extracted, options.modelhost);

    // The references: modelhost run on the library that the FMU carries.
    const std::map<std::string, Trace> references =
        referenceTraces(options.modelhost, onlyFileIn(extracted / "resources" / "linux64"), work, stimuli(fmu),
                        referenceTicks(fmu));

    if (!options.win32Check.empty()) {
        return runWin32Checks(options, extracted / "binaries" / "win32" / (id + ".dll"), "win32", work, [&] {
            // Three lines come first, the GUID, the resource URI and the base period, then one
            // line per variable with tabs between kind, value reference and name. Tabs are needed
            // because names can hold spaces, as "Model/Discrete Filter" does.
            std::ofstream facts(work / "fmu.txt", std::ios::binary);
            facts << fmu.guid << "\nfile:///Z:" << (extracted / "resources").string() << "\n" << fmu.basePeriod << "\n";
            for (const auto& [name, vr] : fmu.inputs) {
                facts << "input\t" << vr << "\t" << name << "\n";
            }
            for (const auto& [name, vr] : fmu.others) {
                facts << "other\t" << vr << "\t" << name << "\n";
            }
        });
    }

    fmu.resourceUri = "file://" + (extracted / "resources").string();
    return fmutest::checkNativeBinary<Api>(extracted, "binaries/linux64/" + id + ".so", fmu, references, options.fmu);
}

} // namespace

int main(int argc, char** argv)
{
    return fmutest::runMain(run, argc, argv);
}
