/* Brenvik: the top model. Instance "Model" of Filter (inputs Singal, Gain; output
 * FilteredSignal) and instance "Model1" of PIDtest (inputs Command1, Feedback; output
 * regulator). The two share no field of any record. The model code keeps no storage of
 * its own: the caller owns every record and passes its address. */
#ifndef BRENVIK_BRENVIK_H
#define BRENVIK_BRENVIK_H

#include "Filter.h"
#include "PIDtest.h"

#ifdef __cplusplus
extern "C" {
#endif

/* State block: the instance data of both sub-model instances. */
typedef struct Brenvik_States {
    Filter_Instance Model_instance;   /* "Model" */
    PIDtest_Instance Model1_instance; /* "Model1" */
} Brenvik_States;

/* Model object. */
typedef struct Brenvik_Model {
    const char* errorText;  /* null, never written; both sub-model objects point at this field */
    Brenvik_States* states; /* set by the caller before the first call; never changed by the model */
} Brenvik_Model;

typedef struct Brenvik_Inputs {
    float Singal;   /* first input of "Model" */
    float Gain;     /* second input of "Model" */
    float Command1; /* first input of "Model1" */
    float Feedback; /* second input of "Model1" */
} Brenvik_Inputs;

typedef struct Brenvik_Outputs {
    float FilteredSignal; /* output of "Model" */
    float regulator;      /* output of "Model1" */
} Brenvik_Outputs;

/* Zeroes the state block (through model->states), the input and the output record,
 * and initialises both instances. Writes nothing of the model object itself. */
void Brenvik_initialize(Brenvik_Model* model, Brenvik_Inputs* inputs, Brenvik_Outputs* outputs);

/* One sample of both instances, "Model" first. */
void Brenvik_step(Brenvik_Model* model, Brenvik_Inputs* inputs, Brenvik_Outputs* outputs);

/* Does nothing: the model holds no resources. */
void Brenvik_terminate(Brenvik_Model* model);

#ifdef __cplusplus
}
#endif

#endif
