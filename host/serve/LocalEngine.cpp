// The engine over the core's Session in this process: rows read from the port addresses
// after each tick, pacing by the core's real-time pacer and its report.
#include "Engine.h"

#include "Errors.h"
#include "Pacing.h"
#include "Realtime.h"
#include "Session.h"
#include "Stimulus.h"

namespace modelhost::serve {

namespace {

// Turns the end of a tick into a row of all port values, in port order. The one buffer is reused
// for every tick, so a sink that wants to keep values must copy them during the call.
class RowTap final : public TickObserver {
public:
    // The addresses are looked up once, which leaves one read per port in each tick. They must
    // stay valid for as long as the tap is used.
    explicit RowTap(const Session& session)
    {
        for (std::size_t i = 0; i < session.portCount(); ++i) {
            addresses_.push_back(session.port(i).address);
        }
        row_.resize(addresses_.size());
    }
    void observe(std::int64_t tick) override
    {
        for (std::size_t i = 0; i < addresses_.size(); ++i) {
            row_[i] = *addresses_[i];
        }
        // The sink is null outside advance(), so ticks may run only through that method.
        sink->row(tick, row_);
    }
    RowSink* sink = nullptr;

private:
    std::vector<const float*> addresses_;
    std::vector<float> row_;
};

// Drives a session directly, without a process in between. The order of the members matters: tap_
// is built from session_, so session_ has to be declared before it. Pacing is on while pacer_
// exists, and environment_ belongs to the same stretch.
class LocalEngine final : public Engine {
public:
    // The layout is a copy made once, with ids from the library's own description and the step
    // ratios from the session's schedule; stepEvery is indexed like the models.
    explicit LocalEngine(const std::string& library) : session_(Instance::open(library)), tap_(session_)
    {
        const LibraryDescription& description = session_.description();
        layout_.library = library;
        layout_.basePeriod = session_.schedule().basePeriod;
        layout_.version = description.version;
        for (std::size_t i = 0; i < description.models.size(); ++i) {
            const ModelRow& model = description.models[i];
            layout_.models.push_back({model.name, model.modelId, model.period, session_.schedule().stepEvery[i]});
        }
        for (std::size_t i = 0; i < session_.portCount(); ++i) {
            const PortRow& port = session_.port(i);
            layout_.ports.push_back({port.name, port.group, port.modelId, port.blockId, port.kind});
            if (port.group == PortGroup::Input) {
                ++layout_.inputCount;
            }
        }
        // Registered once for the engine's life; advance() only changes the sink behind it.
        session_.addObserver(tap_, 1);
    }

    const EngineLayout& layout() const override { return layout_; }
    bool isolated() const override { return false; }
    void set(std::size_t port, float value) override { session_.set(port, value); }
    void drive(std::size_t port, const std::string& spec, const std::string& argument) override
    {
        session_.drive(port, parseStimulusSpec(spec, argument, session_.schedule().basePeriod));
    }
    void bindInputs(const std::vector<InputSetting>& sets, const std::vector<std::string>& files) override
    {
        modelhost::bindInputs(session_, sets, files, {}, nullptr);
    }
    void scheduleReinits(std::vector<std::int64_t> ticks) override { session_.scheduleReinits(std::move(ticks)); }

    void pace(double factor, const RealtimeSettings& settings) override
    {
        // Comes first, so that when the settings cannot be applied and this throws, no new pacer
        // has been handed to the session.
        environment_.emplace(settings);
        // The pacer takes the period in nanoseconds: a base period of 0.001 s becomes about
        // 1000000. The factor is passed on unchanged.
        pacer_ = std::make_unique<RealtimePacer>(static_cast<double>(session_.schedule().basePeriod) * 1e9, factor);
        // The session gets a bare pointer while pacer_ keeps ownership, so the pacer has to
        // outlive its use there.
        session_.setPacer(pacer_.get());
        session_.timeSteps(true);
    }
    std::optional<StretchReport> endPacing() override
    {
        // The figures are read from the pacer and the environment, so they must be taken before
        // both are released below.
        std::optional<StretchReport> report = pacingSoFar();
        // Detached before the pacer is destroyed, or the session would be left with a dangling
        // pointer.
        session_.setPacer(nullptr);
        session_.timeSteps(false);
        pacer_.reset();
        environment_.reset();
        return report;
    }
    // Computes the figures afresh from the running pacer on each call, so they cover the stretch
    // up to now. endPacing() uses it for the final report too.
    std::optional<StretchReport> pacingSoFar() override
    {
        // Between pace() and endPacing() both objects exist, so this test also covers the
        // dereference of environment_ below.
        if (!pacer_) {
            return std::nullopt;
        }
        const RealtimeReport figures = fillRealtimeReport(*pacer_, session_, &*environment_);
        StretchReport report;
        report.ticks = figures.ticks;
        report.latenessMedianNs = figures.latenessMedianNs;
        report.latenessP99Ns = figures.latenessP99Ns;
        report.latenessMaxNs = figures.latenessMaxNs;
        report.overruns = figures.overruns;
        for (const StepTimeStats& steps : figures.stepTimes) {
            report.steps.push_back({steps.medianNs, steps.p99Ns, steps.maxNs});
        }
        return report;
    }

    std::int64_t advance(std::int64_t ticks, RowSink& rows) override
    {
        // Set for this call only, as the sink belongs to the caller. Both ways out, by return and
        // by exception, clear it again.
        tap_.sink = &rows;
        const std::int64_t before = session_.tick();
        try {
            session_.advance(ticks);
        } catch (...) {
            // Rows seen before the failure have already reached the sink; the exception goes on to
            // the caller unchanged.
            tap_.sink = nullptr;
            throw;
        }
        tap_.sink = nullptr;
        // The difference counts the ticks really done, which a stop can make fewer than asked:
        // from tick 500, a call for 100 that stops at tick 540 returns 40.
        return session_.tick() - before;
    }
    void requestStop() override { session_.requestStop(); }
    float get(std::size_t port) const override { return session_.get(port); }
    std::int64_t tick() const override { return session_.tick(); }
    std::int64_t reinitCount() const override { return session_.reinitCount(); }
    std::int64_t stepsOf(std::size_t model) const override { return session_.stepsOf(model); }

private:
    Session session_;
    RowTap tap_;
    EngineLayout layout_;
    std::unique_ptr<RealtimePacer> pacer_;
    std::optional<RealtimeEnvironment> environment_;
};

} // namespace

std::unique_ptr<Engine> openEngine(const std::string& library, double /*stepTimeoutSeconds: a step in this process cannot be ended*/)
{
    return std::make_unique<LocalEngine>(library);
}

} // namespace modelhost::serve
