/* PIDtest: a discrete PID regulator in parallel form on the error e = command - feedback.
 *
 *   e[k]   = c[k] - f[k]                       block "Sum"
 *   d[k]   = (e[k] * D - x[k]) * N             derivative path, D = +0.0, N = 100
 *   u[k]   = (e[k] + I[k]) + d[k]
 *   x[k+1] = x[k] + d[k] * T                   T = 0.01f
 *   I[k+1] = I[k] + e[k] * T
 *
 * With D = 0 it is a PI law for finite errors; a non-finite error makes x NaN, which
 * latches every later output at NaN until PIDtest_initialize runs. Every stored value is
 * binary32; each formula is evaluated in double and rounded once, where it is stored. */
#ifndef BRENVIK_PIDTEST_H
#define BRENVIK_PIDTEST_H

#ifdef __cplusplus
extern "C" {
#endif

/* Block outputs of one instance. */
typedef struct PIDtest_Signals {
    float Sum; /* control error of the latest step; the host reads it as "<instance>/Sum" */
} PIDtest_Signals;

/* States of one instance; all +0.0 after PIDtest_initialize. */
typedef struct PIDtest_States {
    float derivFilterState; /* derivative filter; +0.0 while errors are finite, NaN once one was not */
    float integratorState;  /* integrator; its pre-step value enters the output, then the increment is added */
} PIDtest_States;

/* Sub-model object: only the link to the top model's error text, which nothing sets. */
typedef struct PIDtest_Model {
    const char** errorTextSlot;
} PIDtest_Model;

typedef struct PIDtest_Instance {
    PIDtest_Signals signals;
    PIDtest_States states;
    PIDtest_Model object;
} PIDtest_Instance;

/* One sample: reads *command and *feedback once, writes *output, signals and states. */
void PIDtest(const float* command, const float* feedback, float* output, PIDtest_Signals* signals, PIDtest_States* states);

/* Links the object to the error-text slot and zeroes signals and states; leaves the output alone. */
void PIDtest_initialize(const char** errorTextSlot, PIDtest_Model* object, PIDtest_Signals* signals,
                        PIDtest_States* states);

#ifdef __cplusplus
}
#endif

#endif
