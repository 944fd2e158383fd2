/*
 * Runs two independent sub-models on records the caller owns; model->states must be set before
 * initialize, and initialize must precede the first step.
 */
#include "Brenvik.h"

#include <string.h>

extern "C" void Brenvik_initialize(Brenvik_Model* model, Brenvik_Inputs* inputs, Brenvik_Outputs* outputs)
{
    Brenvik_States* const dw = model->states;
    // Also clears both errorTextSlot links, so it must come before the sub-model initialisers that
    // set them.
    memset(dw, 0, sizeof(*dw));
    memset(inputs, 0, sizeof(*inputs));
    memset(outputs, 0, sizeof(*outputs));

    Filter_initialize(&model->errorText, &dw->Model_instance.object, &dw->Model_instance.signals,
                      &dw->Model_instance.states);
    PIDtest_initialize(&model->errorText, &dw->Model1_instance.object, &dw->Model1_instance.signals,
                       &dw->Model1_instance.states);
}

extern "C" void Brenvik_step(Brenvik_Model* model, Brenvik_Inputs* inputs, Brenvik_Outputs* outputs)
{
    Brenvik_States* const dw = model->states;
    Filter(&inputs->Singal, &inputs->Gain, &outputs->FilteredSignal, &dw->Model_instance.signals,
           &dw->Model_instance.states);
    // Command1 held at 1 with Feedback 0 gives 1, then about 1.01: the integrator grows after the
    // output is formed.
    PIDtest(&inputs->Command1, &inputs->Feedback, &outputs->regulator, &dw->Model1_instance.signals,
            &dw->Model1_instance.states);
}

extern "C" void Brenvik_terminate(Brenvik_Model* model)
{
    (void)model;
}
