// The session an XCP master attaches to: one model instance (a worker by default) ticking
// in real time or as fast as it can, until stopped. Its rows feed the DAQ lists of the
// slave; a master's writes to inputs are taken at the next tick boundary; a recording of
// every port (-o) replays the session bit for bit as `modelhost run LIB --input FILE`.
#pragma once

#include "A2l.h"
#include "A2lLayout.h"
#include "ModelInstance.h"
#include "XcpPorts.h"
#include "XcpSlave.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace modelhost::xcp {

class XcpServer;

struct XcpSessionOptions {
    std::string library;
    bool inProcess = false;
    std::optional<double> stepTimeoutSeconds;
    std::optional<double> realtimeFactor; // none: as fast as possible
    std::optional<int> priority;
    std::string cpus;
    std::vector<InputSetting> sets;
    std::vector<std::string> inputFiles;
    std::vector<double> reinitAt;
    std::string output; // every port of every tick, .csv or .mat; empty: none
};

class XcpSession {
public:
    explicit XcpSession(XcpSessionOptions options);
    ~XcpSession();

    // Loads the library (throws InputError / RunError as run does) and checks every option.
    void open();
    const InstanceLayout& layout() const { return layout_; }

    // The slave of this session (from open() on), for a server; attach() gives it the A2L
    // of the server's address and ports and the server its data packets.
    void attach(XcpServer& server, const std::string& address, int tcpPort, int udpPort);
    Slave& slave() { return *slave_; }
    const std::string& a2l() const { return a2l_; }

    // Runs the ticks until stop() (from any thread). A library fault ends the instance: the
    // fault goes to the master and to standard error, and the next master to connect gets a
    // fresh instance. Returns the files written.
    std::vector<std::string> run();
    void stop();
    // A master connected (the server's thread): after a fault, a fresh instance.
    void masterConnected();

private:
    class Rows;
    void openInstance();
    void prepareInstance();
    void applyWrites();

    XcpSessionOptions options_;
    InstanceLayout layout_;
    std::vector<EventChannel> events_;
    std::string a2l_;
    std::unique_ptr<Slave> slave_;
    XcpServer* server_ = nullptr;
    std::unique_ptr<ModelInstance> instance_;
    std::atomic<ModelInstance*> running_{nullptr}; // the instance while its ticks may run
    std::unique_ptr<Rows> rows_;

    std::unique_ptr<XcpPorts> ports_;
    std::mutex writesMutex_;
    std::vector<std::pair<std::size_t, std::uint32_t>> writes_; // waiting for the next tick boundary
    std::atomic<bool> stop_{false};
    std::atomic<bool> fresh_{false};
    std::atomic<bool> faulted_{false};
};

} // namespace modelhost::xcp
