// The local kind of model instance: the library loaded into this process and stepped by a
// Session, whose loop runs as it does without an instance around it.
#pragma once

#include "ModelInstance.h"
#include "Realtime.h"
#include "Session.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace modelhost {

// A session's observer that hands each tick it sees on as a row: every port's value, read
// from the port addresses, in port order.
class RowTap final : public TickObserver {
public:
    RowTap(const Session& session, RowObserver* rows);
    void observe(std::int64_t tick) override;
    RowObserver* rows;

private:
    std::vector<const float*> addresses_;
    std::vector<float> row_;
};

class LocalInstance final : public ModelInstance {
public:
    explicit LocalInstance(std::unique_ptr<LoadedModel> model);
    // Throws RunError when the library cannot be loaded or its tables cannot be right.
    static std::unique_ptr<LocalInstance> open(const std::string& path);
    ~LocalInstance() override;

    const InstanceLayout& layout() const override { return layout_; }
    void set(std::size_t port, float value) override;
    void drive(std::size_t port, const std::string& spec, const std::string& argument) override;
    void driveValues(std::size_t port, std::vector<float> values) override;
    std::vector<std::string> bindInputs(const InputBinding& binding) override;
    void holdInputs() override;
    void scheduleReinits(std::vector<std::int64_t> ticks) override;
    void reinitialize() override { session_.reinitialize(); }
    void pace(const PacingOptions& options) override;
    std::optional<RealtimeReport> endPacing() override;
    AdvanceResult advance(std::int64_t ticks, RowObserver* rows, const RowCadence& cadence) override;
    void requestStop() override { session_.requestStop(); }
    float get(std::size_t port) const override { return session_.get(port); }
    std::int64_t tick() const override { return session_.tick(); }
    std::int64_t reinitCount() const override { return session_.reinitCount(); }
    Snapshot snapshot() override { return session_.snapshot(); }
    void restore(const Snapshot& snapshot) override { session_.restore(snapshot); }

    // The session underneath, for what only a local instance does (a step trace for a
    // watcher, timing, an FMU's direct access).
    Session& session() { return session_; }
    const Session& session() const { return session_; }
    // The current value of every port, in port order, into `out` (layout().ports.size()).
    void readRow(float* out) const;
    // A port's binary32 as bits, and an input held at the binary32 of these bits (as set()):
    // no float passes a floating-point register on its way, where the x87 stack of 32-bit x86
    // would turn a signalling NaN quiet. InputError for a port that is not an input.
    std::uint32_t bits(std::size_t port) const;
    void setBits(std::size_t port, std::uint32_t bits);

private:
    Session session_;
    InstanceLayout layout_;
    RowTap tap_;
    std::optional<PacedRun> paced_;
    bool pacingStarted_ = false;
};

} // namespace modelhost
