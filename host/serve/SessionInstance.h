// The session thread's record of the instance it steps now (ServeSession.h): the model
// instance and its execution, the rows' consumers, where its ticks stand and its figures.
// Only ServeSession's own files include it.
#pragma once

#include "Execution.h"
#include "InputDrivers.h"
#include "ServeSession.h"
#include "SessionRows.h"
#include "StretchFigures.h"
#include "WorkerInstance.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace modelhost::serve {

// The instance the session steps now, and what the session knows of it.
struct ServeSession::InstanceState {
    std::unique_ptr<ModelInstance> model;
    WorkerInstance* worker = nullptr;     // `model`, when it runs in a worker process
    std::unique_ptr<Execution> execution; // over `model`
    std::unique_ptr<SessionRows> rows;
    std::vector<std::int64_t> reinitTicks; // every re-init: the command line's and the clients'
    std::vector<InputDriver> drivers;      // what drives each input now
    bool running = false;
    std::int64_t stepsLeft = 0;
    bool stopped = false;
    bool paced = false; // the ticks run paced now
    std::optional<std::string> fault;
    StretchFigures figures;
    std::int64_t stretchStartTick = 0;
    std::int64_t stretchStartNs = 0;
    std::int64_t instanceNumber = 0;
};

} // namespace modelhost::serve
