/*
 * Runs a model in this process by passing calls on to one Session, with port numbers that index
 * the layout and the session alike. Rows reach a caller through one reused tap, which advance()
 * points at that call's observer. Pacing spans calls: pace() prepares it, the next advance()
 * starts it, and endPacing() reports and detaches it.
 */
#include "LocalInstance.h"

#include "Inputs.h"
#include "Stimulus.h"

#include <algorithm>
#include <cstring>

namespace modelhost {

RowTap::RowTap(const Session& session, RowObserver* rows) : rows(rows), row_(session.portCount())
{
    // Looked up once, so a tick costs one read per port; the addresses must stay valid as long as
    // the tap is used.
    for (std::size_t i = 0; i < row_.size(); ++i) {
        addresses_.push_back(session.port(i).address);
    }
}

void RowTap::observe(std::int64_t tick)
{
    const float* const* addresses = addresses_.data();
    float* row = row_.data();
    for (std::size_t i = 0, n = row_.size(); i < n; ++i) {
        row[i] = *addresses[i];
    }
    // The next observed tick refills this same buffer, so an observer that keeps a row needs a
    // copy.
    rows->observe(tick, row_);
}

// session_ is declared first because the layout and the tap are built from it.
LocalInstance::LocalInstance(std::unique_ptr<LoadedModel> model)
    : session_(std::move(model)), layout_(session_.layout()), tap_(session_, nullptr)
{
}

std::unique_ptr<LocalInstance> LocalInstance::open(const std::string& path)
{
    return std::make_unique<LocalInstance>(LoadedModel::open(path));
}

LocalInstance::~LocalInstance() = default;

void LocalInstance::readRow(float* out) const
{
    for (std::size_t i = 0; i < layout_.ports.size(); ++i) {
        out[i] = session_.get(i);
    }
}

void LocalInstance::set(std::size_t port, float value)
{
    session_.set(port, value);
}

std::uint32_t LocalInstance::bits(std::size_t port) const
{
    std::uint32_t bits;
    std::memcpy(&bits, session_.port(port).address, sizeof bits);
    return bits;
}

void LocalInstance::setBits(std::size_t port, std::uint32_t bits)
{
    layout_.checkInput(port, "be set");
    session_.drive(port, nullptr); // held from now on, as set() holds it
    std::memcpy(session_.port(port).address, &bits, sizeof bits);
}

void LocalInstance::drive(std::size_t port, const std::string& spec, const std::string& argument)
{
    layout_.checkInput(port, "take a stimulus");
    // Parsing comes before the call to drive(), so a spec that throws leaves the input's present
    // stimulus in place.
    session_.drive(port, parseStimulusSpec(spec, argument, session_.schedule().basePeriod));
}

void LocalInstance::driveValues(std::size_t port, std::vector<float> values)
{
    layout_.checkInput(port, "take a stimulus");
    if (values.empty()) {
        throw InputError("an input driven by values needs at least one value");
    }
    session_.drive(port, makeArrayStimulus(std::move(values), session_.tick()));
}

std::vector<std::string> LocalInstance::bindInputs(const InputBinding& binding)
{
    std::vector<std::string> notes;
    // Qualified because the member of the same name hides the free function.
    modelhost::bindInputs(session_, binding.sets, binding.files, binding.standardInput, &notes);
    return notes;
}

void LocalInstance::holdInputs()
{
    // Inputs are the first ports: with an inputCount of 3, ports 0, 1 and 2 are held.
    for (std::size_t i = 0; i < layout_.inputCount; ++i) {
        session_.drive(i, nullptr);
    }
}

void LocalInstance::scheduleReinits(std::vector<std::int64_t> ticks)
{
    session_.scheduleReinits(std::move(ticks));
}

void LocalInstance::pace(const PacingOptions& options)
{
    paced_.emplace(options, session_);
    pacingStarted_ = false;
}

std::optional<RealtimeReport> LocalInstance::endPacing()
{
    if (!paced_) {
        return std::nullopt;
    }
    // The report must be taken before reset() destroys the run; clearing the session's pacer then
    // keeps later ticks from using it.
    std::optional<RealtimeReport> report = paced_->finish(session_);
    paced_.reset();
    session_.setPacer(nullptr);
    session_.timeSteps(false);
    return report;
}

AdvanceResult LocalInstance::advance(std::int64_t ticks, RowObserver* rows, const RowCadence& cadence)
{
    tap_.rows = rows;
    if (paced_ && !pacingStarted_) {
        paced_->start(); // the thread's priority and CPUs, right before the first paced tick
        pacingStarted_ = true;
    }
    AdvanceResult result = session_.advance(ticks, rows != nullptr ? &tap_ : nullptr, cadence);
    // A stop alone does not tell an overrun from another cause, so the paced run is asked too.
    result.overrun = result.stopped && paced_ && paced_->stoppedForOverrun();
    return result;
}

} // namespace modelhost
