// `modelhost fmu`: packages model libraries of the slInit interface as one FMI 2.0
// co-simulation FMU, or an FMI 3.0 one (plain, or clocked), with the generic adapter of that
// FMI version as the FMU's binary for each platform.
#pragma once

#include "FmuModel.h"
#include "Tables.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace modelhost::fmu {

struct PackageRequest {
    // One library per platform: a linux64 .so and/or a win32 .dll of the same model. The one
    // of this build's platform is loaded to read the tables; one of them must be it.
    std::vector<std::string> libraries;
    std::string output;
    // modelName and modelIdentifier; none: the library's file name without "lib" and extension.
    std::optional<std::string> modelName;
    // Where modelhost-fmu-adapter.so / .dll lie; empty: for the other platform's library its own
    // folder, then beside the running program, then <its folder>/../lib/modelhost.
    std::string adapterFolder;
    bool sync = true; // the FMU synced to the disk before and after its rename
    // Other files the command reads (a --reference stimulus): -o must not be one of them.
    std::vector<std::string> otherInputs;
    // Called with the modelIdentifier once it is known, before anything is written: the
    // front end checks the files it will write beside the FMU.
    std::function<void(const std::string& modelIdentifier)> checkBeforeWriting;
    int fmiVersion = 2;                       // 2 or 3
    Fmi3Variant variant = Fmi3Variant::Plain; // FMI 3.0 only
    // The FMI layered standard for XCP: its manifest and an A2L per platform under
    // extra/org.fmi-standard.fmi-ls-xcp/, and documentation/fmi-ls-xcp.txt.
    bool xcp = false;
};

struct PackageReport {
    std::string modelIdentifier;
    std::string guid;
    std::vector<std::string> platforms;
    std::vector<std::string> entries; // the archive's files, in order
    std::string libraryPath;          // the library of this build's platform, whose tables were read
    LibraryDescription library;       // those tables (the rows only: no addresses)
};

// The adapter's file name for a platform folder name ("linux64", "win32") and FMI version.
std::string adapterFileName(const std::string& platform, int fmiVersion = 2);

// The FMI 3.0 name of a platform folder ("linux64" -> "x86_64-linux", "win32" -> "x86-windows").
std::string fmi3Platform(const std::string& platform);

// modelDescription.xml for a library's tables.
std::string modelDescriptionXml(const LibraryDescription& library, const std::string& modelName,
                                const std::string& libraryFileName);

// modelDescription.xml (FMI 3.0) of a variant.
std::string modelDescriptionXml3(const LibraryDescription& library, const std::string& modelName,
                                 const std::string& libraryFileName, Fmi3Variant variant);

// The FMI-LS-XCP manifest naming `a2lName`, with a Variable per configuration parameter
// (XcpParameters.h) that `parameterNames` names.
std::string xcpManifestXml(const std::string& a2lName, const std::vector<std::string>& parameterNames = {});
// modelDescription.xml with the configuration parameters after every variable; their names
// (free of the ports') go to `names`.
std::string withXcpParameters(const std::string& xml, const LibraryDescription& library, int fmiVersion,
                              Fmi3Variant variant, std::vector<std::string>& names);
// documentation/fmi-ls-xcp.txt: how the adapter's XCP service is turned on.
std::string xcpDocumentation(const std::string& modelIdentifier, int fmiVersion);

// Writes the FMU under a temporary name and renames it into place. Throws InputError for bad
// arguments (a library of no known platform, two of one platform, a bad model name) and
// RunError for a library that cannot be loaded, a missing adapter or a failed write.
PackageReport packageFmu(const PackageRequest& request);

} // namespace modelhost::fmu
