// The importer checks on an FMU's win32 binary, run under Wine by the native importer test,
// which has unzipped the FMU, read modelDescription.xml and written the references:
//   fmu_win32_check.exe <binaries/win32/ID.dll> <work folder with fmu.txt and *.ref.csv>
#include "Scenarios.h"

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

using namespace fmutest;

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: fmu_win32_check DLL WORK\n");
        return 2;
    }
    try {
        const std::string work = argv[2];
        std::ifstream facts(work + "/fmu.txt", std::ios::binary);
        Fmu fmu;
        std::string period;
        if (!std::getline(facts, fmu.guid) || !std::getline(facts, fmu.resourceUri) || !std::getline(facts, period)) {
            throw std::runtime_error(work + "/fmu.txt: incomplete");
        }
        fmu.basePeriod = std::stod(period);
        for (std::string line; std::getline(facts, line);) {
            std::stringstream fields(line);
            std::string kind, vr, name;
            std::getline(fields, kind, '\t');
            std::getline(fields, vr, '\t');
            std::getline(fields, name);
            (kind == "input" ? fmu.inputs : fmu.others)[name] = static_cast<fmi2ValueReference>(std::stoul(vr));
        }
        std::map<std::string, Trace> references;
        for (const auto& [name, stimulus] : stimuli(fmu)) {
            references[name] = readTrace(work + "/" + name + ".ref.csv");
        }
        HMODULE dll = LoadLibraryA(argv[1]);
        if (dll == nullptr) {
            throw std::runtime_error(std::string(argv[1]) + ": cannot be loaded (error " +
                                     std::to_string(GetLastError()) + ")");
        }
        Api api;
        int failures = 0;
        for (const std::string& missing :
             loadApi(api, [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(dll, name)); })) {
            std::fprintf(stderr, "FAILED: %s does not export %s\n", argv[1], missing.c_str());
            ++failures;
        }
        if (failures == 0) {
            failures = runChecks(api, fmu, references);
        }
        FreeLibrary(dll);
        std::printf("%s: %s\n", argv[1], failures == 0 ? "every check passed" : "checks failed");
        return failures == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "FAILED: %s\n", error.what());
        return 1;
    }
}
