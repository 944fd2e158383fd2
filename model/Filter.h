/* Filter: the product of two inputs through a first-order recursive filter,
 * plus an integrator of (product - output) that pulls the output onto the product.
 *
 *   p[k]   = u1[k] * u2[k]                     (rounded to binary32 once)
 *   x[k]   = p[k] - 0.5 * x[k-1]               "Discrete Filter", 1 / (1 + 0.5 z^-1)
 *   y[k]   = x[k] + I[k]
 *   I[k+1] = I[k] + (p[k] - y[k]) * 0.1f
 *
 * Every stored value is binary32; each numbered formula of Filter() is evaluated in
 * double from binary32 operands and rounded once, where it is stored. */
#ifndef BRENVIK_FILTER_H
#define BRENVIK_FILTER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Block outputs of one instance. */
typedef struct Filter_Signals {
    float DiscreteFilter; /* filter value of the latest step; the host reads it as "<instance>/Discrete Filter" */
} Filter_Signals;

/* States of one instance; all +0.0 after Filter_initialize. */
typedef struct Filter_States {
    float filterState;     /* filter value of the previous step; read at the start of a step, replaced at its end */
    float integratorState; /* integrator; its pre-step value enters the output, then the increment is added */
    float filterTmp;       /* filter value of the current step; written before it is read */
} Filter_States;

/* Sub-model object: only the link to the top model's error text, which nothing sets. */
typedef struct Filter_Model {
    const char** errorTextSlot;
} Filter_Model;

typedef struct Filter_Instance {
    Filter_Signals signals;
    Filter_States states;
    Filter_Model object;
} Filter_Instance;

/* One sample: reads *input1 and *input2 once, writes *output, signals and states. */
void Filter(const float* input1, const float* input2, float* output, Filter_Signals* signals, Filter_States* states);

/* Links the object to the error-text slot and zeroes signals and states; leaves the output alone. */
void Filter_initialize(const char** errorTextSlot, Filter_Model* object, Filter_Signals* signals, Filter_States* states);

#ifdef __cplusplus
}
#endif

#endif
