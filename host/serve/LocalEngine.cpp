// The engine over the core's Session in this process: rows read from the port addresses
// after each tick, pacing by the core's real-time pacer with the lateness measured here.
#include "Engine.h"

#include "Errors.h"
#include "Histogram.h"
#include "Pacing.h"
#include "Platform.h"
#include "Session.h"
#include "Stimulus.h"

namespace modelhost::serve {

namespace {

// Holds each tick to its deadline and measures how late it starts.
class MeasuredPacer final : public Pacer {
public:
    MeasuredPacer(double tickNs, double factor) : pacer_(tickNs, factor), interval_(tickNs / factor) {}
    bool waitFor(std::int64_t tick, const std::atomic<bool>& stop) override
    {
        if (!started_) {
            started_ = true;
            first_ = tick;
            start_ = monotonicNanoseconds();
        }
        if (!pacer_.waitFor(tick, stop)) {
            return false;
        }
        const auto deadline = start_ + static_cast<std::int64_t>(static_cast<double>(tick - first_) * interval_);
        const std::int64_t late = monotonicNanoseconds() - deadline;
        lateness.add(late);
        if (static_cast<double>(late) > interval_) {
            ++overruns;
        }
        return true;
    }
    NanosecondHistogram lateness;
    std::int64_t overruns = 0;

private:
    RealtimePacer pacer_;
    double interval_;
    bool started_ = false;
    std::int64_t first_ = 0;
    std::int64_t start_ = 0;
};

class RowTap final : public TickObserver {
public:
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
        sink->row(tick, row_);
    }
    RowSink* sink = nullptr;

private:
    std::vector<const float*> addresses_;
    std::vector<float> row_;
};

class LocalEngine final : public Engine {
public:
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
        session_.addObserver(tap_, 1);
    }

    const EngineLayout& layout() const override { return layout_; }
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

    void pace(double factor) override
    {
        pacer_ = std::make_unique<MeasuredPacer>(static_cast<double>(session_.schedule().basePeriod) * 1e9, factor);
        session_.setPacer(pacer_.get());
        session_.timeSteps(true);
    }
    std::optional<StretchReport> endPacing() override
    {
        std::optional<StretchReport> report = pacingSoFar();
        session_.setPacer(nullptr);
        session_.timeSteps(false);
        pacer_.reset();
        return report;
    }
    std::optional<StretchReport> pacingSoFar() override
    {
        if (!pacer_) {
            return std::nullopt;
        }
        StretchReport report;
        report.ticks = pacer_->lateness.total();
        report.latenessMedianNs = pacer_->lateness.quantile(0.5);
        report.latenessP99Ns = pacer_->lateness.quantile(0.99);
        report.latenessMaxNs = pacer_->lateness.max();
        report.overruns = pacer_->overruns;
        for (std::size_t i = 0; i < layout_.models.size(); ++i) {
            const NanosecondHistogram& steps = session_.stepTimes(i);
            report.steps.push_back({steps.quantile(0.5), steps.quantile(0.99), steps.max()});
        }
        return report;
    }

    std::int64_t advance(std::int64_t ticks, RowSink& rows) override
    {
        tap_.sink = &rows;
        const std::int64_t before = session_.tick();
        try {
            session_.advance(ticks);
        } catch (...) {
            tap_.sink = nullptr;
            throw;
        }
        tap_.sink = nullptr;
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
    std::unique_ptr<MeasuredPacer> pacer_;
};

} // namespace

std::unique_ptr<Engine> openEngine(const std::string& library)
{
    return std::make_unique<LocalEngine>(library);
}

} // namespace modelhost::serve
