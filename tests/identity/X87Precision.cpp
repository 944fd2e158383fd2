// Linked into modelhost_x87.exe: the 32-bit Windows modelhost in a process whose x87 unit
// computes with the significand that MODELHOST_X87_PRECISION names: "extended" (64 bits, the
// default here, as some hosts run), "double" (53 bits, what Windows gives a new process) or
// "single" (24 bits). The switch happens before main, so before the library is loaded and
// long before its first step. At exit the x87 control word and MXCSR must still be what they
// were after the switch: a run that exits 0 really ran so, and the library changed neither.
#if !defined(__i386__)
#error "the x87 precision switch is for 32-bit x86 only"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned short kPrecisionControl = 0x0300; // bits 8-9 of the x87 control word
constexpr unsigned int kMxcsrFlags = 0x3F;           // sticky exception flags, set by arithmetic

unsigned short wantedControlWord;
unsigned int wantedMxcsr;

unsigned short controlWord()
{
    unsigned short word;
    asm volatile("fnstcw %0" : "=m"(word));
    return word;
}

unsigned int mxcsr()
{
    unsigned int word;
    asm volatile("stmxcsr %0" : "=m"(word));
    return word;
}

void checkAtExit()
{
    const unsigned short word = controlWord();
    const unsigned int sse = mxcsr() & ~kMxcsrFlags;
    if (word != wantedControlWord || sse != (wantedMxcsr & ~kMxcsrFlags)) {
        std::fprintf(stderr,
                     "modelhost_x87: the floating-point settings changed during the run: x87 control word "
                     "0x%04x (set 0x%04x), MXCSR 0x%08x (was 0x%08x)\n",
                     word, wantedControlWord, sse, wantedMxcsr & ~kMxcsrFlags);
        std::fflush(stderr);
        std::_Exit(3);
    }
}

struct SwitchPrecision {
    SwitchPrecision()
    {
        const char* name = std::getenv("MODELHOST_X87_PRECISION");
        unsigned short precision = 0x0300;
        if (name && std::strcmp(name, "double") == 0) {
            precision = 0x0200;
        } else if (name && std::strcmp(name, "single") == 0) {
            precision = 0x0000;
        } else if (name && *name && std::strcmp(name, "extended") != 0) {
            std::fprintf(stderr, "modelhost_x87: MODELHOST_X87_PRECISION must be single, double or extended, not '%s'\n",
                         name);
            std::_Exit(2);
        }
        wantedControlWord = static_cast<unsigned short>((controlWord() & ~kPrecisionControl) | precision);
        asm volatile("fldcw %0" : : "m"(wantedControlWord));
        wantedMxcsr = mxcsr();
        std::atexit(checkAtExit);
    }
} switchPrecision;

} // namespace
