#include "FmuCommand.h"

#include "Errors.h"

#ifndef _WIN32
#include "Packager.h"
#endif

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace modelhost::fmu {

struct FmuOptions {
    std::vector<std::string> libraries;
    std::string output;
    std::optional<std::string> modelName;
    std::string adapters;
    bool noSync = false;
};

FmuCommand addFmuCommand(CLI::App& app)
{
    FmuCommand command;
    command.options = std::make_shared<FmuOptions>();
    FmuOptions& o = *command.options;
    command.app = app.add_subcommand("fmu", "Package the library as an FMI 2.0 co-simulation FMU");
    command.app->add_option("LIB", o.libraries,
                            "the model library: this build's (.so natively), and optionally the same model's "
                            "other-platform build (a win32 .dll) to carry both")
        ->required()
        ->expected(1, 2)
        ->type_name("FILE");
    command.app->add_option("-o,--output", o.output, "the FMU to write")->required()->type_name("FILE.fmu");
    command.app->add_option("--model-name", o.modelName,
                            "modelName and modelIdentifier (default: the library's file name without lib and "
                            "extension)")
        ->type_name("NAME");
    command.app->add_option("--adapters", o.adapters,
                            "folder of modelhost-fmu-adapter.so / .dll (default: beside modelhost)")
        ->type_name("DIR");
    command.app->add_flag("--no-sync", o.noSync,
                          "rename the FMU into place without syncing it and its folder to the disk first");
    command.app->footer(
        "The FMU holds modelDescription.xml (made from the library's tables), binaries/<platform>/NAME.so|.dll\n"
        "(the generic adapter, built with modelhost) and resources/<platform>/<the library>. Value references\n"
        "number the inputs, outputs and signals in table order from 0. fmi2DoStep(t, h) runs the ticks whose\n"
        "time lies in [t, t+h) with the inputs as set before it; see fmu/README.md.");
    return command;
}

int runFmuCommand(const FmuCommand& command)
{
    const FmuOptions& o = *command.options;
#ifdef _WIN32
    (void)o;
    throw InputError("fmu: FMUs are packaged by the native build's modelhost (it uses libzip and pugixml)");
#else
    PackageRequest request{o.libraries, o.output, o.modelName, o.adapters, !o.noSync};
    PackageReport report = packageFmu(request);
    std::string platforms;
    for (const std::string& platform : report.platforms) {
        platforms += (platforms.empty() ? "" : ", ") + platform;
    }
    std::printf("modelhost: wrote %s: modelIdentifier %s, GUID %s, binaries for %s\n", o.output.c_str(),
                report.modelIdentifier.c_str(), report.guid.c_str(), platforms.c_str());
    return kExitOk;
#endif
}

} // namespace modelhost::fmu
