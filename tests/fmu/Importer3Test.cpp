// Opens a packaged FMI 3.0 FMU as an importer does: unzips it into a temporary folder, reads
// modelDescription.xml, loads binaries/x86_64-linux/<modelIdentifier> and runs the checks,
// comparing with `modelhost run --hex` on the same stimulus.
//   fmu3_importer_test --fmu X.fmu --modelhost PROGRAM [--win32-check EXE --wine WINE]
// With --win32-check it runs the same checks on binaries/x86-windows in that Windows program
// under Wine instead (exit 77, skipped, when the FMU or the Windows build is not there).
#include "Archive.h"
#include "Importer.h"
#include "Scenarios3.h"

#include <pugixml.hpp>

#include <dlfcn.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace fs = std::filesystem;
using namespace fmutest3;
using fmutest::attribute;
using fmutest::expectAttribute;
using fmutest::fail;
using fmutest::failures;
using fmutest::ImporterOptions;
using fmutest::loadModelDescription;
using fmutest::onlyFileIn;
using fmutest::parseOptions;
using fmutest::referenceTraces;
using fmutest::runWin32Checks;
using fmutest::TemporaryFolder;

namespace {

// Reads the model description as an importer would and checks what this FMU promises.
Fmu readModelDescription(const fs::path& folder, std::string& modelIdentifier)
{
    pugi::xml_document doc;
    loadModelDescription(doc, folder);
    pugi::xml_node root = doc.child("fmiModelDescription");
    expectAttribute(root, "fmiVersion", "3.0");
    expectAttribute(root, "variableNamingConvention", "flat");
    if (attribute(root, "description").find("binary32") == std::string::npos) {
        fail("the model description does not say the values are binary32");
    }
    Fmu fmu;
    fmu.token = attribute(root, "instantiationToken");
    pugi::xml_node cs = root.child("CoSimulation");
    modelIdentifier = attribute(cs, "modelIdentifier");
    // A ScheduledExecution element marks the clocked variant. Event mode, early return, the ports'
    // clocks attributes and at least one Clock variable are then expected together.
    fmu.clocked = !root.child("ScheduledExecution").empty();
    const char* clocked = fmu.clocked ? "true" : "false";
    expectAttribute(cs, "hasEventMode", clocked);
    expectAttribute(cs, "mightReturnEarlyFromDoStep", clocked);
    expectAttribute(cs, "canHandleVariableCommunicationStepSize", "true");
    expectAttribute(cs, "canGetAndSetFMUState", "true");
    expectAttribute(cs, "canSerializeFMUState", "true");
    // An attribute left out reads as "" and fails too, so each of these flags has to be written
    // out as false.
    for (const char* flag :
         {"needsExecutionTool", "canBeInstantiatedOnlyOncePerProcess", "providesDirectionalDerivatives",
          "providesAdjointDerivatives", "providesIntermediateUpdate", "providesEvaluateDiscreteStates"}) {
        expectAttribute(cs, flag, "false");
    }
    if (fmu.clocked) {
        expectAttribute(root.child("ScheduledExecution"), "modelIdentifier", modelIdentifier);
    }
    pugi::xml_node experiment = root.child("DefaultExperiment");
    expectAttribute(experiment, "startTime", "0");
    // The two are compared as text, not as numbers: "0.01" and "1e-2" would count as different.
    expectAttribute(cs, "fixedInternalStepSize", attribute(experiment, "stepSize"));
    fmu.basePeriod = experiment.attribute("stepSize").as_double();

    std::set<fmi3ValueReference> outputs;
    std::map<std::string, std::string> clockOf; // variable -> its clocks attribute
    // Counts the Float32 ports in document order. Their value references must run 0, 1, 2, ...
    // without a gap, and the independent Float64 must carry the next number: with ports 0 to 7 it
    // has to be 8.
    fmi3ValueReference expected = 0;
    for (pugi::xml_node variable : root.child("ModelVariables").children()) {
        const std::string name = attribute(variable, "name");
        const fmi3ValueReference vr = variable.attribute("valueReference").as_uint();
        const std::string causality = attribute(variable, "causality");
        const std::string type = variable.name();
        if (type == "Float32") {
            // The increment sits in the first operand, so it happens for each Float32 whichever
            // test fails; the message subtracts 1 to name the reference that was wanted.
            if (vr != expected++ || attribute(variable, "variability") != "discrete" ||
                attribute(variable, "description").find("binary32") == std::string::npos) {
                fail("variable " + name + ": expected the discrete binary32 Float32 with value reference " +
                     std::to_string(expected - 1));
            }
            if (causality == "input") {
                expectAttribute(variable, "start", "0");
                fmu.inputs[name] = vr;
            } else {
                expectAttribute(variable, "initial", "calculated");
                fmu.others[name] = vr;
                if (causality == "output") {
                    outputs.insert(vr);
                }
            }
            // Fails in both directions: a port of the clocked variant without a clocks attribute,
            // and a port of the plain variant with one.
            if (fmu.clocked != !variable.attribute("clocks").empty()) {
                fail("variable " + name + (fmu.clocked ? ": no clocks attribute" : ": a clocks attribute"));
            }
            clockOf[name] = attribute(variable, "clocks");
        } else if (type == "Float64") {
            if (causality != "independent" || vr != expected) {
                fail("variable " + name + ": expected the independent variable right after the ports");
            }
            fmu.time = vr;
        } else if (type == "Clock") {
            Clock clock;
            clock.vr = vr;
            clock.name = name;
            const double interval = variable.attribute("intervalDecimal").as_double();
            // Rounded, because the quotient of two decimal periods is often not whole in binary:
            // 0.3 / 0.1 gives 2.9999999999999996, which a cast would cut to 2.
            clock.everyTicks = std::llround(interval / fmu.basePeriod);
            clock.interval = interval;
            const std::string description = attribute(variable, "description");
            const std::size_t rows = description.find("model rows ");
            // "model rows " is 11 characters long, so the number is read from right behind it and
            // ends at the first character that is no digit: "model rows 4" gives 4. Without the
            // text the row is -1, which is reported below.
            clock.firstRow = rows == std::string::npos ? -1 : std::atoll(description.c_str() + rows + 11);
            expectAttribute(variable, "causality", "input");
            expectAttribute(variable, "intervalVariability", "constant");
            // The clock is not in the list yet, so the list's size is its own index: priorities
            // must be 0, 1, 2, ... in document order.
            expectAttribute(variable, "priority", std::to_string(fmu.clocks.size()));
            // Each clock must be strictly slower than the one before it: 1, 2 and 10 ticks pass,
            // 1, 2 and 2 fail.
            if (!fmu.clocks.empty() && fmu.clocks.back().everyTicks >= clock.everyTicks) {
                fail("clock " + name + ": the priorities are not rate-monotonic");
            }
            if (clock.firstRow < 0 || description.find("binary32 0x") == std::string::npos) {
                fail("clock " + name + ": the description names no model rows or no binary32 period");
            }
            fmu.clocks.push_back(clock);
        } else {
            fail("an unexpected variable " + type + " " + name);
        }
    }
    if (fmu.clocked && fmu.clocks.empty()) {
        fail("the clocked variant declares no clock");
    }
    // Collected as a set, so the order of the entries does not matter, while a missing or an extra
    // output does.
    std::set<fmi3ValueReference> listed;
    for (pugi::xml_node unknown : root.child("ModelStructure").children("Output")) {
        listed.insert(unknown.attribute("valueReference").as_uint());
    }
    if (listed != outputs) {
        fail("ModelStructure does not list exactly the outputs");
    }
    return fmu;
}

// Unpacks the FMU, reads its facts and makes the reference traces before it chooses between the
// Windows program and the Linux binary, so both are measured against the same traces. Exit codes
// are 2 for wrong usage, 77 for skipped, 0 or 1 for the result.
int run(int argc, char** argv)
{
    ImporterOptions options;
    if (!parseOptions(argc, argv, "fmu3_importer_test", options)) {
        return 2;
    }
    // Has to live until run returns: the extracted FMU, the CSV files and the binary loaded from
    // it all lie in this folder.
    const TemporaryFolder temporary("fmu3-importer");
    const fs::path& work = temporary.path();

    const fs::path extracted = work / "fmu";
    fmutest::unzip(options.fmu, extracted);
    std::string id;
    // What is wrong in the description is counted, not thrown. The references are still made, but
    // with a failure counted checkNativeBinary does not go on to runChecks.
    Fmu fmu = readModelDescription(extracted, id);

    // The references: modelhost run on the library that the FMU carries.
    const std::map<std::string, Trace> references =
        referenceTraces(options.modelhost, onlyFileIn(extracted / "resources" / "x86_64-linux"), work,
                        fmutest::stimuli(fmu.asFmi2()), fmutest::referenceTicks(fmu.asFmi2()));

    if (!options.win32Check.empty()) {
        return runWin32Checks(options, extracted / "binaries" / "x86-windows" / (id + ".dll"), "x86-windows", work, [&] {
            // A copy, since the path differs for the Windows program: Wine shows the Linux root as
            // drive Z:, and the separator at the end is a backslash.
            Fmu facts = fmu;
            facts.resourcePath = "Z:" + (extracted / "resources").string() + "\\";
            std::ofstream(work / "fmu3.txt", std::ios::binary) << factsText(facts);
        });
    }

    // FMI 3.0 hands over the resources as a plain path with a separator at its end, where FMI 2.0
    // uses a URI.
    fmu.resourcePath = (extracted / "resources").string() + "/";
    return fmutest::checkNativeBinary<Api>(extracted, "binaries/x86_64-linux/" + id + ".so", fmu, references, options.fmu);
}

} // namespace

int main(int argc, char** argv)
{
    return fmutest::runMain(run, argc, argv);
}
