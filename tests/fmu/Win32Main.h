// The main of the win32 check programs, run under Wine by the native importer tests, which
// have unzipped the FMU, read modelDescription.xml and written the facts and references:
//   <program> <DLL> <work folder with the facts and *.ref.csv>
// Reads the facts (`readFacts`) and the references of every stimulus, loads the DLL, looks up
// its functions (`loadApi` of the Api) and runs the checks (`runChecks`) when it has them all.
#pragma once

#include "Scenarios.h"

#include <windows.h>

#include <cstdio>
#include <exception>
#include <map>
#include <stdexcept>
#include <string>

namespace fmutest {

template <class Api, class ReadFacts, class AsFmi2>
int win32CheckMain(int argc, char** argv, const char* program, ReadFacts readFacts, AsFmi2 asFmi2)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s DLL WORK\n", program);
        return 2;
    }
    try {
        const std::string work = argv[2];
        const auto fmu = readFacts(work);
        std::map<std::string, Trace> references;
        for (const auto& [name, stimulus] : stimuli(asFmi2(fmu))) {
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

} // namespace fmutest
