// The engine over a model instance of the core: a worker instance (the library in a process
// of its own, the default) or a local one (--in-process). The tables' ids and kinds come from
// the library's description; the pacing figures of a long stretch come a second at a time.
#include "Engine.h"

#include "Describe.h"
#include "Errors.h"
#include "Execution.h"
#include "LocalInstance.h"
#include "Platform.h"
#include "Worker.h"
#include "WorkerInstance.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace modelhost::serve {

namespace {

// Lets one observer, owned by the engine, serve every advance(): the caller's observer changes
// from call to call, and advance() sets it as the target before any tick runs.
class RowForward final : public RowObserver {
public:
    void observe(std::int64_t tick, std::span<const float> values) override { target->observe(tick, values); }
    RowObserver* target = nullptr;
};

// The figures of consecutive windows as one stretch: counts and maxima add up; the median is
// the windows' medians weighted by their ticks, the p99 the highest of theirs (at least the
// stretch's own).
void merge(StretchReport& into, const RealtimeReport& window)
{
    const double before = static_cast<double>(into.ticks);
    const double added = static_cast<double>(window.ticks);
    const double total = before + added;
    // A window without ticks has no weight, and with an empty stretch the total would be 0 and the
    // divisions below would give NaN.
    if (added <= 0) {
        return;
    }
    // 1000 ticks with a median of 200 ns and then 3000 with 400 ns give (200 * 1000 + 400 * 3000)
    // / 4000 = 350 ns.
    into.latenessMedianNs = (into.latenessMedianNs * before + window.latenessMedianNs * added) / total;
    into.latenessP99Ns = std::max(into.latenessP99Ns, window.latenessP99Ns);
    into.latenessMaxNs = std::max(into.latenessMaxNs, window.latenessMaxNs);
    into.overruns += window.overruns;
    // A new stretch has no step rows yet. Those added start at zero, and as the first window meets
    // a tick count of 0, its medians are taken over as they are.
    into.steps.resize(std::max(into.steps.size(), window.stepTimes.size()));
    for (std::size_t i = 0; i < window.stepTimes.size(); ++i) {
        StretchReport::Steps& steps = into.steps[i];
        steps.medianNs = (steps.medianNs * before + window.stepTimes[i].medianNs * added) / total;
        steps.p99Ns = std::max(steps.p99Ns, window.stepTimes[i].p99Ns);
        steps.maxNs = std::max(steps.maxNs, window.stepTimes[i].maxNs);
    }
    into.ticks += window.ticks;
}

// Five seconds: the least age at which pacingSoFar() closes a window.
constexpr std::int64_t kWindowNs = 5'000'000'000;

// Passes most calls straight to the instance and adds two things: a layout with the tables' ids,
// put together once at construction, and pacing figures gathered over windows. While pacing_ holds
// options a stretch is on; stretch_ sums the windows closed so far, windows_ counts the reports
// merged and windowStart_ says when the open one began.
class InstanceEngine final : public Engine {
public:
    // Joins two sources by position: names, periods and groups come from the instance's layout,
    // ids and kinds from the description. Both must list models and ports in the same order. A
    // description with too few rows or without an id makes at() throw, so no engine comes about
    // with ids left out.
    InstanceEngine(std::unique_ptr<ModelInstance> instance, bool isolated, const nlohmann::json& description,
                   const std::string& library)
        : instance_(std::move(instance)), isolated_(isolated)
    {
        const InstanceLayout& layout = instance_->layout();
        layout_.library = library;
        layout_.basePeriod = layout.basePeriod;
        layout_.version = layout.version;
        layout_.inputCount = layout.inputCount;
        const nlohmann::json& models = description.at("models");
        for (std::size_t i = 0; i < layout.models.size(); ++i) {
            const ModelInfo& model = layout.models[i];
            layout_.models.push_back({model.name, models.at(i).at("modelId").get<std::int32_t>(), model.period,
                                      model.every});
        }
        std::vector<nlohmann::json> rows;
        // This order must match that of the layout's ports, because row i is paired with port i
        // below. With 2 inputs and 3 outputs, port 2 is the first output and port 5 the first
        // signal.
        for (const char* group : {"inputs", "outputs", "signals"}) {
            for (const nlohmann::json& row : description.at(group)) {
                rows.push_back(row);
            }
        }
        for (std::size_t i = 0; i < layout.ports.size(); ++i) {
            const PortInfo& port = layout.ports[i];
            layout_.ports.push_back({port.name, port.group, rows.at(i).at("modelId").get<std::int32_t>(),
                                     rows.at(i).at("blockId").get<std::int32_t>(),
                                     rows.at(i).at("kind").get<std::int32_t>()});
        }
    }

    const EngineLayout& layout() const override { return layout_; }
    bool isolated() const override { return isolated_; }
    void set(std::size_t port, float value) override { instance_->set(port, value); }
    void drive(std::size_t port, const std::string& spec, const std::string& argument) override
    {
        instance_->drive(port, spec, argument);
    }
    void bindInputs(const std::vector<InputSetting>& sets, const std::vector<std::string>& files) override
    {
        instance_->bindInputs({sets, files, {}});
    }
    void scheduleReinits(std::vector<std::int64_t> ticks) override { instance_->scheduleReinits(std::move(ticks)); }

    void pace(const PacingOptions& options) override
    {
        // Called before the engine's own state changes: if the instance refuses the options and
        // throws, pacing_ and the figures stay as they were.
        instance_->pace(options);
        pacing_ = options;
        stretch_ = StretchReport{};
        windows_ = 0;
        windowStart_ = monotonicNanoseconds();
    }
    std::optional<StretchReport> endPacing() override
    {
        if (!pacing_) {
            return std::nullopt;
        }
        // The window still open holds the ticks since the last one was closed, so it has to be
        // merged before the stretch is given out.
        if (std::optional<RealtimeReport> window = instance_->endPacing()) {
            merge(stretch_, *window);
            ++windows_;
        }
        pacing_.reset();
        // Without a single report from the instance there is nothing to show, and none is returned
        // rather than a row of zeros.
        return windows_ > 0 ? std::optional<StretchReport>(stretch_) : std::nullopt;
    }
    // Not a plain read: it may end the instance's pacing and start it again. Between two windows
    // it returns the same figures. Asked 3 s into a stretch it has none; asked next at 6 s it
    // closes a window of 6 s and returns that one's figures.
    std::optional<StretchReport> pacingSoFar() override
    {
        if (!pacing_) {
            return std::nullopt;
        }
        if (monotonicNanoseconds() - windowStart_ >= kWindowNs) {
            // The figures live where the ticks run: a window is closed and the next one opened.
            if (std::optional<RealtimeReport> window = instance_->endPacing()) {
                merge(stretch_, *window);
                ++windows_;
            }
            // The options kept by pace() are used again, so the next window runs with the same
            // settings as the one before.
            instance_->pace(*pacing_);
            windowStart_ = monotonicNanoseconds();
        }
        return windows_ > 0 ? std::optional<StretchReport>(stretch_) : std::nullopt;
    }

    std::int64_t advance(std::int64_t ticks, RowObserver& rows) override
    {
        // Must come before the ticks run, since forward_ passes each row on without checking its
        // target.
        forward_.target = &rows;
        // Problems come back in the outcome rather than as rows, and are turned into exceptions
        // here. The tick count is returned only when there was neither a failure nor an ended
        // worker.
        AdvanceOutcome outcome = advanceInstance(*instance_, ticks, &forward_, everyTick_);
        // Here a worker that was ended after a stop is a fault like a failure: the session
        // shows it and takes no more ticks.
        if (outcome.failure) {
            throw LibraryFailure(*outcome.failure);
        }
        if (outcome.endedNote) {
            // The instance's tick goes along, so that the message can tell how far the run came.
            throw LibraryFault(*outcome.endedNote, "", instance_->tick());
        }
        return outcome.ticks;
    }
    void requestStop() override { instance_->requestStop(); }
    float get(std::size_t port) const override { return instance_->get(port); }
    std::int64_t tick() const override { return instance_->tick(); }
    std::int64_t reinitCount() const override { return instance_->reinitCount(); }
    std::int64_t stepsOf(std::size_t model) const override { return instance_->stepsPerModel().at(model); }

private:
    std::unique_ptr<ModelInstance> instance_;
    bool isolated_;
    EngineLayout layout_;
    RowForward forward_;
    RowCadence everyTick_{{{1, 0}}};
    std::optional<PacingOptions> pacing_;
    StretchReport stretch_;
    int windows_ = 0;
    std::int64_t windowStart_ = 0;
};

} // namespace

// Both ways need the instance and its description, and differ in where the description is made:
// here from the library already loaded, or by a worker. The step timeout takes effect only with a
// worker; in this process it is not used.
std::unique_ptr<Engine> openEngine(const std::string& library, double stepTimeoutSeconds, bool inProcess)
{
    if (inProcess) {
        std::unique_ptr<LocalInstance> instance = LocalInstance::open(library);
        const LoadedModel& loaded = instance->session().loaded();
        // Written out and parsed again, so that the constructor gets the same JSON type as from
        // the worker's text. The result is a copy that does not depend on the instance, which is
        // moved away next.
        const nlohmann::json description =
            nlohmann::json::parse(describeAsJson(*loaded.library(), loaded.description()).dump());
        return std::make_unique<InstanceEngine>(std::move(instance), false, description, library);
    }
    const nlohmann::json description = nlohmann::json::parse(describeInWorker(library, true));
    WorkerOptions options;
    options.stepTimeout = stepTimeoutSeconds;
    return std::make_unique<InstanceEngine>(WorkerInstance::open(library, options), true, description, library);
}

} // namespace modelhost::serve
