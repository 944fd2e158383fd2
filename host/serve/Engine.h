// What the console steps: one model instance (ModelInstance.h) of a library, seen as its
// layout with the tables' ids, its inputs, rows of completed ticks and pacing figures that
// can be read while a stretch runs. The session thread is its only caller, except for
// requestStop(). The one place that knows how an instance is made is openEngine().
#pragma once

#include "ModelInstance.h"
#include "Rows.h"
#include "Tables.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace modelhost::serve {

struct EngineModel {
    std::string name;
    std::int32_t id = 0;
    float period = 0.0f;
    std::int64_t every = 1; // steps every this many base ticks
};

struct EnginePort {
    std::string name;
    PortGroup group = PortGroup::Input;
    std::int32_t modelId = 0;
    std::int32_t blockId = 0;
    std::int32_t kind = 0;
};

struct EngineLayout {
    std::string library;
    float basePeriod = 0.0f;
    std::array<std::uint8_t, 8> version{};
    std::vector<EngineModel> models;
    std::vector<EnginePort> ports; // inputs, outputs, signals: the order of a row
    std::size_t inputCount = 0;
};

// The figures of one paced stretch of ticks.
struct StretchReport {
    std::int64_t ticks = 0;
    double latenessMedianNs = 0.0;
    double latenessP99Ns = 0.0;
    double latenessMaxNs = 0.0;
    std::int64_t overruns = 0;
    struct Steps {
        double medianNs = 0.0;
        double p99Ns = 0.0;
        double maxNs = 0.0;
    };
    std::vector<Steps> steps; // per model row
};

class Engine {
public:
    virtual ~Engine() = default;
    virtual const EngineLayout& layout() const = 0;
    // Whether a crash, an exit or a hang of the library ends only this instance (it runs in a
    // process of its own) rather than modelhost.
    virtual bool isolated() const = 0;

    // Inputs, from the next tick on. `argument` names the stimulus in messages ("--set Gain=...").
    virtual void set(std::size_t port, float value) = 0;
    virtual void drive(std::size_t port, const std::string& spec, const std::string& argument) = 0;
    virtual void bindInputs(const std::vector<InputSetting>& sets, const std::vector<std::string>& files) = 0;
    virtual void scheduleReinits(std::vector<std::int64_t> ticks) = 0;

    // Paces the following ticks until endPacing(), which gives the stretch's figures; the
    // ticking thread takes the priority and CPUs asked for (RunError when it cannot).
    virtual void pace(const PacingOptions& options) = 0;
    virtual std::optional<StretchReport> endPacing() = 0;
    // The figures of the stretch so far, pacing on (they may lag by a few seconds); none
    // when not paced or none yet.
    virtual std::optional<StretchReport> pacingSoFar() = 0;

    // Runs up to `ticks` ticks, every row into `rows`; fewer when a stop is requested. Throws
    // LibraryFailure (a LibraryFault when the library crashed, exited or hung: the rows before
    // are seen, and the instance takes no more calls) when the library fails.
    virtual std::int64_t advance(std::int64_t ticks, RowObserver& rows) = 0;
    virtual void requestStop() = 0;

    virtual float get(std::size_t port) const = 0;
    virtual std::int64_t tick() const = 0;
    virtual std::int64_t reinitCount() const = 0;
    virtual std::int64_t stepsOf(std::size_t model) const = 0;
};

// A fresh instance of `library`: in a worker process of its own (a step or init that takes
// longer than `stepTimeoutSeconds` is a hang; 0: no limit), or with `inProcess` in this one.
// Throws RunError when it cannot be loaded.
std::unique_ptr<Engine> openEngine(const std::string& library, double stepTimeoutSeconds, bool inProcess);

} // namespace modelhost::serve
