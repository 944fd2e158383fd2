/*
 * Keeps the single set of model records, steps each sub-model on them, and gives a host the tables
 * through which it reaches the values and step functions. slInit resets the model and returns the
 * top table. The host then writes inputs into Brenvik_U_shadow through the port addresses, calls
 * the step pointers, and reads results from Brenvik_Y_shadow. Each wrapper moves its own inputs
 * and output between buffer and live records, so the two instances can step in either order.
 */
#include "simulationWrapper.h"

#include <stddef.h>

extern "C" {

Brenvik_Model Brenvik_M_;
Brenvik_States Brenvik_DW;
Brenvik_Inputs Brenvik_U;
Brenvik_Outputs Brenvik_Y;
Brenvik_Inputs Brenvik_U_shadow;
Brenvik_Outputs Brenvik_Y_shadow;

alignas(32) uint8_t topInfo[32];
alignas(32) uint8_t smInfo[72];

void Model_StepWrapper(void)
{
    Brenvik_U.Singal = Brenvik_U_shadow.Singal;
    Brenvik_U.Gain = Brenvik_U_shadow.Gain;
    Filter(&Brenvik_U.Singal, &Brenvik_U.Gain, &Brenvik_Y.FilteredSignal, &Brenvik_DW.Model_instance.signals,
           &Brenvik_DW.Model_instance.states);
    // Copied after Filter has returned, so until then the buffer shows the result of the previous
    // step.
    Brenvik_Y_shadow.FilteredSignal = Brenvik_Y.FilteredSignal;
}

// Takes just its own two inputs from the buffer; a new Singal or Gain waits there for the other
// wrapper.
void Model1_StepWrapper(void)
{
    Brenvik_U.Command1 = Brenvik_U_shadow.Command1;
    Brenvik_U.Feedback = Brenvik_U_shadow.Feedback;
    PIDtest(&Brenvik_U.Command1, &Brenvik_U.Feedback, &Brenvik_Y.regulator, &Brenvik_DW.Model1_instance.signals,
            &Brenvik_DW.Model1_instance.states);
    Brenvik_Y_shadow.regulator = Brenvik_Y.regulator;
}

} // extern "C"

namespace {

const uint8_t ToolboxVersion[8] = {0x00, 0x06, 0x09, 0x00, 0xA3, 0x01, 0x00, 0x00};

// Both periods: binary32 nearest to 0.01, bytes 0A D7 23 3C.
constexpr float kSamplePeriod = 0.01f;

// The counts are written by hand and must match the rows, since the host walks by them. Ports
// point into the exchange buffers, but the signal rows point into the live state block, so they
// also change when slInit runs. Their ids 5 and 6 must match the model table.
constinit const PortTable NOLV_TABLE_Ports = {
    4,
    {
        {0, 1, 1, "Singal", &Brenvik_U_shadow.Singal},
        {0, 2, 1, "Gain", &Brenvik_U_shadow.Gain},
        {0, 7, 1, "Command1", &Brenvik_U_shadow.Command1},
        {0, 8, 1, "Feedback", &Brenvik_U_shadow.Feedback},
    },
    2,
    {
        {0, 4, 1, "FilteredSignal", &Brenvik_Y_shadow.FilteredSignal},
        {0, 9, 1, "regulator", &Brenvik_Y_shadow.regulator},
    },
    2,
    {
        {5, 68, 1, "Model/Discrete Filter", &Brenvik_DW.Model_instance.signals.DiscreteFilter},
        {6, 5, 1, "Model1/Sum", &Brenvik_DW.Model1_instance.signals.Sum},
    },
};

} // namespace

extern "C" {

constinit const ModelTable NOLV_TABLE_Models = {
    2,
    {
        {5, kSamplePeriod, &Model_StepWrapper, "Model"},
        {6, kSamplePeriod, &Model1_StepWrapper, "Model1"},
    },
};

constinit const TopTable NOLV_TABLES = {ToolboxVersion, &NOLV_TABLE_Models, &NOLV_TABLE_Ports, topInfo, smInfo};

const TopTable* SL_CALL slInit(void)
{
    // The model finds its state block through the model object, so link it first.
    Brenvik_M_.states = &Brenvik_DW;
    // The exchange buffers are not passed, so a repeated slInit keeps them and the next step uses
    // the inputs still there.
    Brenvik_initialize(&Brenvik_M_, &Brenvik_U, &Brenvik_Y);
    return &NOLV_TABLES;
}

} // extern "C"

// The host reads these records in place: on the 32-bit target their layout is fixed.
#if defined(__i386__) || defined(_M_IX86)
static_assert(sizeof(void*) == 4);
static_assert(sizeof(TopTable) == 20);
static_assert(offsetof(TopTable, models) == 4 && offsetof(TopTable, ports) == 8);
static_assert(offsetof(TopTable, topInfo) == 12 && offsetof(TopTable, smInfo) == 16);
static_assert(sizeof(ModelEntry) == 16);
static_assert(offsetof(ModelEntry, period) == 4 && offsetof(ModelEntry, step) == 8 && offsetof(ModelEntry, name) == 12);
static_assert(sizeof(ModelTable) == 36 && offsetof(ModelTable, models) == 4);
static_assert(sizeof(PortEntry) == 20);
static_assert(offsetof(PortEntry, blockId) == 4 && offsetof(PortEntry, kind) == 8);
static_assert(offsetof(PortEntry, name) == 12 && offsetof(PortEntry, address) == 16);
// Each group is a 4-byte count plus 20 bytes a row: 84 + 44 + 44 = 172.
static_assert(sizeof(PortTable) == 172);
static_assert(offsetof(PortTable, inports) == 4 && offsetof(PortTable, outportCount) == 84);
static_assert(offsetof(PortTable, outports) == 88 && offsetof(PortTable, signalCount) == 128);
static_assert(offsetof(PortTable, signals) == 132);
#elif defined(__x86_64__) || defined(_M_X64) || defined(__aarch64__)
// 64-bit: natural alignment puts 4 bytes of filler before each pointer that follows an
// odd number of 4-byte fields, and before the rows of each group.
static_assert(sizeof(TopTable) == 40);
static_assert(sizeof(ModelEntry) == 24 && offsetof(ModelEntry, step) == 8 && offsetof(ModelEntry, name) == 16);
static_assert(sizeof(ModelTable) == 56 && offsetof(ModelTable, models) == 8);
// Three 4-byte fields end at 12, so 4 bytes of filler bring name to 16.
static_assert(sizeof(PortEntry) == 32 && offsetof(PortEntry, name) == 16 && offsetof(PortEntry, address) == 24);
// With 8 bytes before the rows and 32 a row: 136 + 72 + 72 = 280.
static_assert(sizeof(PortTable) == 280);
static_assert(offsetof(PortTable, inports) == 8 && offsetof(PortTable, outportCount) == 136);
static_assert(offsetof(PortTable, outports) == 144 && offsetof(PortTable, signalCount) == 208);
static_assert(offsetof(PortTable, signals) == 216);
#endif
static_assert(sizeof(float) == 4 && sizeof(int32_t) == 4);
static_assert(sizeof(ToolboxVersion) == 8);
