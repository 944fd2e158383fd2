/* The host interface of the Brenvik library: the model's static records, the exchange
 * buffers, the per-instance step wrappers, the description tables and the load entry.
 * Only slInit is exported; a host reaches everything else through the tables. */
#ifndef BRENVIK_SIMULATION_WRAPPER_H
#define BRENVIK_SIMULATION_WRAPPER_H

#include "Brenvik.h"
#include "hostInterface.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define SL_EXPORT /* exported through Brenvik.def */
#else
#define SL_EXPORT __attribute__((visibility("default")))
#endif

struct ModelTable {
    int32_t count;
    ModelEntry models[2];
};

struct PortTable {
    int32_t inportCount;
    PortEntry inports[4];
    int32_t outportCount;
    PortEntry outports[2];
    int32_t signalCount;
    PortEntry signals[2];
};

/* The model's only set of records, zero at load. */
extern Brenvik_Model Brenvik_M_;
extern Brenvik_States Brenvik_DW;
extern Brenvik_Inputs Brenvik_U;
extern Brenvik_Outputs Brenvik_Y;
/* Exchange buffers: the host writes Brenvik_U_shadow, the wrappers write Brenvik_Y_shadow. */
extern Brenvik_Inputs Brenvik_U_shadow;
extern Brenvik_Outputs Brenvik_Y_shadow;

/* Host blocks: zero at load, never touched by the library. */
extern uint8_t topInfo[32];
extern uint8_t smInfo[72];

extern const struct ModelTable NOLV_TABLE_Models;
extern const TopTable NOLV_TABLES;

void Model_StepWrapper(void);
void Model1_StepWrapper(void);

/* Initialises the model (again) and returns the top table. */
SL_EXPORT const TopTable* SL_CALL slInit(void);

#ifdef __cplusplus
}
#endif

#endif
