// The FMI 3.0 importer checks on an FMU's win32 binary, run under Wine by the native importer
// test, which has unzipped the FMU, read modelDescription.xml and written the references:
//   fmu3_win32_check.exe <binaries/x86-windows/ID.dll> <work folder with fmu3.txt and *.ref.csv>
#include "Scenarios3.h"

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

using namespace fmutest3;

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: fmu3_win32_check DLL WORK\n");
        return 2;
    }
    try {
        const std::string work = argv[2];
        std::ifstream in(work + "/fmu3.txt", std::ios::binary);
        const Fmu fmu = readFacts(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        std::map<std::string, Trace> references;
        for (const auto& [name, stimulus] : fmutest::stimuli(fmu.asFmi2())) {
            references[name] = fmutest::readTrace(work + "/" + name + ".ref.csv");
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
