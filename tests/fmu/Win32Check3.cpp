// The FMI 3.0 importer checks on an FMU's win32 binary, run under Wine by the native importer
// test, which has unzipped the FMU, read modelDescription.xml and written the references:
//   fmu3_win32_check.exe <binaries/x86-windows/ID.dll> <work folder with fmu3.txt and *.ref.csv>
#include "Scenarios3.h"
#include "Win32Main.h"

#include <fstream>
#include <iterator>
#include <string>

using namespace fmutest3;

int main(int argc, char** argv)
{
    return fmutest::win32CheckMain<Api>(
        argc, argv, "fmu3_win32_check",
        [](const std::string& work) {
            std::ifstream in(work + "/fmu3.txt", std::ios::binary);
            return readFacts(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        },
        [](const Fmu& fmu) { return fmu.asFmi2(); });
}
