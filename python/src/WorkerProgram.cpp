// modelhost-worker: the program the Python module starts for a worker instance, shipped in the
// package next to the extension (a Python process cannot start itself as a worker: its own
// program is the interpreter). It is modelhost's worker and nothing else.
#include "Worker.h"

int main(int argc, char** argv)
{
    return modelhost::workerMain(argc, argv);
}
