// Makes N step calls of one kind, nothing else, for counting instructions under callgrind:
// the difference of two runs with different N, divided by the difference of N, is the cost
// of one call together with its share of the calling loop.
//
//   brenvik_step_driver LIBRARY Model|Model1|floor-Filter|floor-PIDtest N
#include "Floor.h"
#include "BenchLibrary.h"

#include <cstdlib>
#include <cstring>

using namespace brenvik_bench;

int main(int argc, char** argv)
{
    if (argc != 4)
        fail("usage: brenvik_step_driver LIBRARY Model|Model1|floor-Filter|floor-PIDtest N");
    char* end = nullptr;
    const long long n = std::strtoll(argv[3], &end, 10);
    if (*end != '\0' || n < 0)
        fail(std::string("N must be a count, got '") + argv[3] + "'");
    const char* mode = argv[2];
    floorInputs = {1.0f, 2.0f, 1.0f, 0.5f};

    if (std::strcmp(mode, "floor-Filter") == 0) {
        FilterFloorState s;
        for (long long i = 0; i < n; ++i) {
            floorOutput = filterFloorStep(floorInputs.singal, floorInputs.gain, s, floorSignal);
            publish(floorOutput);
            publish(floorSignal);
        }
        return 0;
    }
    if (std::strcmp(mode, "floor-PIDtest") == 0) {
        PidFloorState s;
        for (long long i = 0; i < n; ++i) {
            floorOutput = pidFloorStep(floorInputs.command1, floorInputs.feedback, s, floorSignal);
            publish(floorOutput);
            publish(floorSignal);
        }
        return 0;
    }

    BenchLibrary lib(argv[1]);
    *lib.port("Singal") = floorInputs.singal;
    *lib.port("Gain") = floorInputs.gain;
    *lib.port("Command1") = floorInputs.command1;
    *lib.port("Feedback") = floorInputs.feedback;
    const SL_StepFunction step = lib.step(mode);
    for (long long i = 0; i < n; ++i)
        step();
    return 0;
}
