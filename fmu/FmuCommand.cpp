/*
 * Registers the fmu subcommand and, once the command line is parsed, runs it: the options are
 * checked, the library is packaged as an FMU, and with --reference a stimulus is run through the
 * library to write four more files beside it. addFmuCommand binds the command line to an
 * FmuOptions that FmuCommand shares with runFmuCommand. The reference package comes after the
 * packaging because it takes the model identifier, the port tables and the library path from the
 * PackageReport. On Windows the packaging code is left out and running the command throws
 * InputError.
 */
#include "FmuCommand.h"

#include "Errors.h"

#ifndef _WIN32
#include "Number.h"
#include "OutputFile.h"
#include "Packager.h"
#include "Recorders.h"
#include "Run.h"
#include "Session.h"
#include "TickTime.h"
#include "TraceCsv.h"
#endif

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace modelhost::fmu {

// The parsed command line. An option that is not given keeps the default set here, and an empty
// `reference` means that no reference package is asked for.
struct FmuOptions {
    std::vector<std::string> libraries;
    std::string output;
    // Optional, so that a name that was not given is told from one that was; the packager gets it
    // as it is.
    std::optional<std::string> modelName;
    std::string adapters;
    std::string reference;
    // Must lie in [0, 1); runFmuCommand checks it, as the parser takes any number.
    double referenceTol = 1e-6;
    // Negative in sense: the packager and writeText take the opposite, whether to sync.
    bool noSync = false;
    // Any integer parses; runFmuCommand refuses all but 2 and 3.
    int fmiVersion = 2;
    bool clocked = false;
    bool xcp = false;
};

FmuCommand addFmuCommand(CLI::App& app)
{
    FmuCommand command;
    // CLI11 keeps references to the fields bound below and fills them during parsing, after this
    // function has returned. The options therefore live on the heap, at an address that stays the
    // same when FmuCommand is copied; as a local or a plain member they would leave those
    // references dangling.
    command.options = std::make_shared<FmuOptions>();
    FmuOptions& o = *command.options;
    command.app = app.add_subcommand("fmu", "Package the library as an FMI 2.0 (or 3.0) co-simulation FMU");
    command.app
        ->add_option("LIB", o.libraries,
                     "the model library: this build's (.so natively), and optionally the same model's "
                     "other-platform build (a win32 .dll) to carry both")
        ->required()
        ->expected(1, 2)
        ->type_name("FILE");
    command.app->add_option("-o,--output", o.output, "the FMU to write")->required()->type_name("FILE.fmu");
    command.app
        ->add_option("--model-name", o.modelName,
                     "modelName and modelIdentifier (default: the library's file name without lib and "
                     "extension)")
        ->type_name("NAME");
    command.app
        ->add_option("--adapters", o.adapters,
                     "folder of modelhost-fmu-adapter.so / .dll (default: the win32 DLL's own folder for its "
                     "adapter, then beside modelhost, then <prefix>/lib/modelhost of an installed modelhost)")
        ->type_name("DIR");
    command.app
        ->add_option("--reference", o.reference,
                     "also write the reference package beside the FMU: <Model>_in.csv (the stimulus at "
                     "every tick), <Model>_ref.csv (the outputs at the FMU's communication points), "
                     "<Model>_ref.opt and <Model>_ReadMe.txt")
        ->type_name("STIMULUS.csv");
    command.app
        ->add_option("--reference-tol", o.referenceTol,
                     "the RelTol that <Model>_ref.opt gives importers' results (default 1e-06; 0: equal values)")
        ->type_name("Y");
    command.app
        ->add_option("--fmi", o.fmiVersion,
                     "the FMI version: 2 (default: co-simulation, Reals) or 3 (co-simulation, Float32)")
        ->type_name("2|3");
    command.app->add_flag("--clocked", o.clocked,
                          "with --fmi 3: the clocked variant, one input clock per period, co-simulation with event "
                          "mode and Scheduled Execution");
    command.app->add_flag("--xcp", o.xcp,
                          "also the FMI layered standard for XCP: its manifest and the A2L under "
                          "extra/org.fmi-standard.fmi-ls-xcp/ and its XCPService* parameters; the adapter serves XCP "
                          "while the FMU runs when the importer enables them or MODELHOST_FMU_XCP=PORT is set "
                          "(linux64)");
    command.app->add_flag("--no-sync", o.noSync,
                          "rename the FMU into place without syncing it and its folder to the disk first");
    command.app->footer(
        "The FMU holds modelDescription.xml (made from the library's tables), binaries/<platform>/NAME.so|.dll\n"
        "(the generic adapter, built with modelhost) and resources/<platform>/<the library>. Value references\n"
        "number the inputs, outputs and signals in table order from 0. fmi2DoStep(t, h) runs the ticks whose\n"
        "time lies in [t, t+h) with the inputs as set before it; see fmu/README.md.\n"
        "--reference STIMULUS.csv (a stimulus as run --input takes it) runs this build's library with it through\n"
        "the tick of its last row (modelhost run --input; one step past that row's time, so that its values reach\n"
        "the outputs) and writes, beside the FMU: <Model>_in.csv, the inputs at every tick; <Model>_ref.csv, the\n"
        "outputs as the FMU gives them at each communication point T = k x step (what tick k - 1 left; T = 0 is\n"
        "left out); <Model>_ref.opt (StartTime, StopTime, StepSize, RelTol: --reference-tol) and\n"
        "<Model>_ReadMe.txt. modelhost compare RESULT.csv <Model>_ref.csv then reads the .opt; --tol '*=bits'\n"
        "compares bit for bit.\n"
        "\n"
        "Exit codes: 0 written, 1 the library or the packaging failed, 2 bad input or usage.");
    return command;
}

#ifndef _WIN32
namespace {

// Writes a whole text through OutputFile. A short write throws before commit() is reached, so an
// incomplete text is not committed.
void writeText(const std::string& path, const std::string& text, bool sync)
{
    OutputFile file(path, true, sync);
    if (std::fwrite(text.data(), 1, text.size(), file.stream()) != text.size()) {
        throw RunError(path + ": cannot write");
    }
    file.commit();
}

// Puts a file into the FMU's folder: with -o out/M.fmu, M_in.csv becomes out/M_in.csv. An output
// without a folder has an empty parent path, and the name then stays relative to the current
// folder.
std::string besideFmu(const FmuOptions& o, const std::string& name)
{
    return (std::filesystem::path(o.output).parent_path() / name).string();
}

// The files of the reference package, in the order they are written.
std::vector<std::string> referenceFiles(const FmuOptions& o, const std::string& model)
{
    // writeReference picks its files from this list by index, so a change of order here has to be
    // made there too.
    return {besideFmu(o, model + "_in.csv"), besideFmu(o, model + "_ref.csv"), besideFmu(o, model + "_ref.opt"),
            besideFmu(o, model + "_ReadMe.txt")};
}

// The reference package's files are outputs like -o: checked before anything is written, and
// none of them may be a file the command reads.
void checkReferenceFiles(const FmuOptions& o, const std::string& model)
{
    // The FMU itself is in the list, so that the reference files are checked against it as well as
    // against the inputs.
    std::vector<WrittenFile> outputs = {{"-o", o.output}};
    for (const std::string& file : referenceFiles(o, model)) {
        outputs.push_back({"--reference", file});
    }
    std::vector<ReadFile> inputs = {{"the stimulus", o.reference}};
    for (const std::string& library : o.libraries) {
        inputs.push_back({"the library", library});
    }
    checkOutputs(outputs, inputs);
}

// The reference package of the FMU: the stimulus run through this build's library, the one
// whose tables the FMU was made from.
std::vector<std::string> writeReference(const FmuOptions& o, const PackageReport& package)
{
    // Names the four files; it is the same identifier that checkReferenceFiles was given during
    // packaging, so the files checked are the files written.
    const std::string& model = package.modelIdentifier;
    // The run's length: through the tick of the stimulus's last row, so that its values reach
    // the outputs (a run to the row's time would stop before that tick).
    double stopTime = 0.0;
    {
        // Reads the stimulus through just for the time of its last row. The inner scope ends the
        // reader before executeRun opens the same file.
        TraceReader stimulus(o.reference);
        TraceRow row;
        while (stimulus.next(row)) {
            stopTime = row.time;
        }
    }
    std::vector<std::string> inputs, outputs;
    // The shortest period among the model rows is the base tick; 0 stands for no row seen yet.
    // Rows of 0.5 and 0.25 give 0.25.
    float basePeriod = 0.0f;
    for (const PortRow& port : package.library.inputs) {
        inputs.push_back(port.name);
    }
    for (const PortRow& port : package.library.outputs) {
        outputs.push_back(port.name);
    }
    for (const ModelRow& row : package.library.models) {
        basePeriod = basePeriod == 0.0f ? row.period : std::min(basePeriod, row.period);
    }
    // Written as a negation so that a NaN time is refused too. A stimulus without rows leaves
    // stopTime at 0 and ends here as well.
    if (!(stopTime > 0.0)) {
        throw InputError("--reference " + o.reference + ": its last row is at time 0: the reference run needs a " +
                         "last row at the time it ends");
    }
    // The run records into this intermediate file, which is read back and split into the two CSV
    // files, then removed.
    const std::string recorded = besideFmu(o, model + "_reference.part.csv");

    RunRequest run;
    run.library = package.libraryPath;
    // Ticks count from 0, so the one at the last row's time needs one more to be included. With a
    // base period of 0.5 and a last row at 2.0, that row belongs to tick 4 and the run takes 5
    // ticks, 0 to 4.
    run.ticks = TickClock(basePeriod).firstTickAtOrAfter(stopTime) + 1;
    run.inputFiles = {o.reference};
    // Inputs are recorded before outputs: the split below tells them apart by column position
    // alone.
    for (const std::string& name : inputs) {
        run.records.push_back(name);
    }
    for (const std::string& name : outputs) {
        run.records.push_back(name);
    }
    run.output = recorded;
    RunReport report = executeRun(run);
    // A failed run is reported in the result, not thrown, so the recording has to be removed here
    // before the error goes up.
    if (report.failure) {
        std::filesystem::remove(recorded);
        throw RunError("--reference " + o.reference + ": the reference run failed: " + *report.failure);
    }

    // Uses the run's own base period, so that the times in both CSV files, StepSize and StopTime
    // are all formatted from tick numbers and agree as text.
    const TickTimeFormatter clock(basePeriod);
    std::string in = "time", ref = "time";
    for (const std::string& name : inputs) {
        in += "," + csvField(name);
    }
    for (const std::string& name : outputs) {
        ref += "," + csvField(name);
    }
    in += "\n";
    ref += "\n";
    // Counts the recorded rows; after the loop it is also the tick number of StopTime.
    std::int64_t ticks = 0;
    try {
        TraceReader trace(recorded);
        TraceRow row;
        // Shared by times and values, and large enough for either. Each text is copied into a
        // string before the next call overwrites the buffer.
        char text[kNumberTextCapacity + TickTimeFormatter::kCapacity];
        for (; trace.next(row); ++ticks) {
            in += std::string(text, clock.format(ticks, text));
            // The outputs that tick k leaves are what the FMU shows at the end of the step, so
            // they are stamped one tick later than the inputs of the same row. With a step of 0.5,
            // the row of tick 0 goes to _in.csv at 0 and to _ref.csv at 0.5.
            ref += std::string(text, clock.format(ticks + 1, text));
            for (std::size_t i = 0; i < row.values.size(); ++i) {
                // The first inputs.size() columns belong to _in.csv and the rest to _ref.csv. With
                // 2 inputs and 3 outputs, columns 0 and 1 are inputs and 2 to 4 are outputs.
                std::string& line = i < inputs.size() ? in : ref;
                line += ",";
                line += std::string(text, formatShortest(fromBits(row.values[i]), text));
            }
            in += "\n";
            ref += "\n";
        }
    } catch (...) {
        // Reading back can throw, and the recording must not stay behind then; the error itself is
        // passed on unchanged.
        std::filesystem::remove(recorded);
        throw;
    }
    std::filesystem::remove(recorded);

    char step[TickTimeFormatter::kCapacity], stop[TickTimeFormatter::kCapacity];
    const std::string stepText(step, clock.format(1, step));
    // One step past the last input row, which is the time of the last row in _ref.csv: 5 recorded
    // ticks of 0.5 give 2.5.
    const std::string stopText(stop, clock.format(ticks, stop));
    const std::string opt = "StartTime, 0.0\nStopTime,  " + stopText + "\nStepSize,  " + stepText + "\nRelTol,    " +
                            shortestText(o.referenceTol) + "\n";
    // The text repeats the step, stop time and tolerance of the .opt file from the same strings
    // and option, so the two files agree.
    const std::string readme =
        model + ": reference results of " + std::filesystem::path(o.output).filename().string() + " (FMI " +
        (o.fmiVersion == 3 ? "3.0" : "2.0") + " co-simulation), made by modelhost fmu --reference.\n\n" + model +
        "_in.csv   the inputs at every tick, the stimulus " + std::filesystem::path(o.reference).filename().string() +
        " as modelhost run applies it, through the tick of its last row\n" + model +
        "_ref.csv  the outputs at each communication point T = k x " + stepText + " s from " + stepText + " s to " +
        stopText + " s: what the FMU gives after " + (o.fmiVersion == 3 ? "fmi3DoStep" : "fmi2DoStep") + "(T - " +
        stepText + ", " + stepText + ")\n" + model +
        "_ref.opt  StartTime, StopTime, StepSize and the RelTol a result is compared with\n\n" +
        "Simulate from 0 to StopTime with a communication step of StepSize, setting the inputs of " + model +
        "_in.csv at each\ncommunication point before the step, and record the outputs at each point. Every value is "
        "binary32 and the\nsame on every platform: a result written with 9 significant digits or more gives the "
        "bits of the reference;\nRelTol allows for fewer. Check a result with\n\n    modelhost compare RESULT.csv " +
        model + "_ref.csv\n\nwhich reads " + model +
        "_ref.opt: times within a millionth of StepSize, the "
        "reference's rows and columns must be in\nthe result, which may hold more, and values within RelTol " +
        shortestText(o.referenceTol) +
        " (modelhost fmu --reference-tol sets it). The model promises the same bits:\nto hold a result to them, "
        "compare bit for bit with\n\n    modelhost compare RESULT.csv " +
        model + "_ref.csv --tol '*=bits'\n\n(add --bits to tell NaN payloads apart too).\n";
    // All four texts are complete before the first is written, so a failure in the run or in
    // reading it back leaves none of these files newly written.
    const std::vector<std::string> files = referenceFiles(o, model);
    writeText(files[0], in, !o.noSync);
    writeText(files[1], ref, !o.noSync);
    writeText(files[2], opt, !o.noSync);
    writeText(files[3], readme, !o.noSync);
    return files;
}

} // namespace
#endif

int runFmuCommand(const FmuCommand& command)
{
    const FmuOptions& o = *command.options;
#ifdef _WIN32
    (void)o;
    // The subcommand is registered on Windows too, so it parses there and ends in this message.
    throw InputError("fmu: FMUs are packaged by the native build's modelhost (it uses libzip and pugixml)");
#else
    // Every file read is a regular file, before anything is read: a FIFO would wait for a writer.
    for (const std::string& library : o.libraries) {
        checkInputFile("", library);
    }
    if (!o.reference.empty()) {
        checkInputFile("--reference ", o.reference);
    }
    // The negated range also refuses NaN, which fails both comparisons.
    if (!(o.referenceTol >= 0.0 && o.referenceTol < 1.0)) {
        throw InputError("--reference-tol " + shortestText(o.referenceTol) +
                         ": expected a relative tolerance from 0 to below 1 (1e-06, or 0 for equal values)");
    }
    if (o.fmiVersion != 2 && o.fmiVersion != 3) {
        throw InputError("--fmi " + std::to_string(o.fmiVersion) +
                         ": modelhost writes FMI 2.0 and FMI 3.0 FMUs; "
                         "give --fmi 2 or --fmi 3");
    }
    // Version 2 is the default, so --clocked alone is refused and not silently raised to version
    // 3.
    if (o.clocked && o.fmiVersion != 3) {
        throw InputError("--clocked: the clocked variant is an FMI 3.0 FMU; give --fmi 3 too");
    }
    // Filled by position, so the values must keep the order of PackageRequest's members. The two
    // empty braces are left at their defaults.
    PackageRequest request{o.libraries, o.output,     o.modelName,
                           o.adapters,  !o.noSync,    {},
                           {},          o.fmiVersion, o.clocked ? Fmi3Variant::Clocked : Fmi3Variant::Plain,
                           o.xcp};
    if (!o.reference.empty()) {
        request.otherInputs = {o.reference};
        // The reference files are named after the model identifier, which the packager hands to
        // this callback. It holds the options by reference, and they outlive the packageFmu call.
        request.checkBeforeWriting = [&o](const std::string& model) { checkReferenceFiles(o, model); };
    }
    PackageReport report = packageFmu(request);
    std::string platforms;
    for (const std::string& platform : report.platforms) {
        // Puts the separator before each name but the first, as in "linux64, win32".
        platforms += (platforms.empty() ? "" : ", ") + platform;
    }
    if (o.fmiVersion == 3) {
        // The same report field is printed as the instantiation token for FMI 3.0 and as the GUID
        // for FMI 2.0.
        std::printf("modelhost: wrote %s: FMI 3.0 (%s), modelIdentifier %s, instantiationToken %s, binaries for %s\n",
                    o.output.c_str(), o.clocked ? "clocked" : "plain", report.modelIdentifier.c_str(),
                    report.guid.c_str(), platforms.c_str());
    } else {
        std::printf("modelhost: wrote %s: modelIdentifier %s, GUID %s, binaries for %s\n", o.output.c_str(),
                    report.modelIdentifier.c_str(), report.guid.c_str(), platforms.c_str());
    }
    if (o.xcp) {
        std::printf("modelhost: with FMI-LS-XCP: extra/org.fmi-standard.fmi-ls-xcp/ holds the manifest and %s.a2l; "
                    "its XCPService* parameters or MODELHOST_FMU_XCP=PORT turn the XCP service on when the FMU runs\n",
                    report.modelIdentifier.c_str());
    }
    if (!o.reference.empty()) {
        // The FMU is already written and announced here; an error from the reference run still
        // ends the command by exception, with the FMU left in place.
        for (const std::string& file : writeReference(o, report)) {
            std::printf("modelhost: wrote %s\n", file.c_str());
        }
    }
    return kExitOk;
#endif
}

} // namespace modelhost::fmu
