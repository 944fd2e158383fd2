// The importer checks on an FMU's win32 binary, run under Wine by the native importer test,
// which has unzipped the FMU, read modelDescription.xml and written the references:
//   fmu_win32_check.exe <binaries/win32/ID.dll> <work folder with fmu.txt and *.ref.csv>
#include "Scenarios.h"
#include "Win32Main.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

using namespace fmutest;

namespace {

// fmu.txt: the GUID, the resource URI and the base period, then a line per variable.
Fmu readFacts(const std::string& work)
{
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
    return fmu;
}

} // namespace

int main(int argc, char** argv)
{
    return win32CheckMain<Api>(argc, argv, "fmu_win32_check", readFacts, [](const Fmu& fmu) { return fmu; });
}
