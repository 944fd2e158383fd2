/*
 * Builds an XCP service over an FMU instance from either environment variables or parameter
 * values, and carries data between the server's thread and the FMU's thread. Both factories settle
 * on one address and port, then construct the same service, or return null when it is not asked
 * for. Writes from a master wait in a mutex-guarded list until the FMU's thread calls
 * atStepBoundary, which applies them and refreshes what the master reads. On Windows a request for
 * the service ends in an error.
 */
#include "AdapterXcp.h"

#include "Errors.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "XcpParameters.h"

#ifndef _WIN32
#include "A2lLayout.h"
#include "XcpPorts.h"
#include "Number.h"
#include "XcpServer.h"
#include "XcpSlave.h"

#include <cstring>
#include <mutex>
#include <optional>
#include <vector>
#endif

namespace modelhost::fmu {

namespace {

constexpr const char* kPortVariable = "MODELHOST_FMU_XCP";
constexpr const char* kBindVariable = "MODELHOST_FMU_XCP_BIND";

// An unset variable and an empty one both come back as "", so callers cannot tell them apart.
std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The port of MODELHOST_FMU_XCP: decimal digits only, 0 to 65535.
int portOf(const std::string& text)
{
    // Text that fails the digit test leaves -1 here and ends in the same error as a number out of
    // range: "-1" and "000080" fail the test, "70000" passes it and is refused by the range. The
    // limit of five characters keeps the conversion well inside a long.
    long port = -1;
    if (!text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos) {
        port = std::strtol(text.c_str(), nullptr, 10);
    }
    if (port < 0 || port > 65535) {
        throw InputError(std::string(kPortVariable) + "=" + text +
                         ": expected the XCP port, 0 to 65535 (0: any free port); unset it to turn the service off");
    }
    return static_cast<int>(port);
}

#ifndef _WIN32

// Joins the ports, the slave and the server for one instance. The server's thread reaches this
// object only through the queue callback and the members it was given; the instance itself is
// touched just in atStepBoundary, on the caller's thread.
class Service final : public XcpService {
public:
    // `bindName` and `portName` name where the address and port came from, for the messages;
    // `source` what turned the service on.
    Service(const InstanceLayout& layout, const std::string& instanceName, xcp::XcpServerOptions options,
            const std::string& bindName, const std::string& portName, const std::string& source)
        : ports_(layout, [this](std::size_t port, std::uint32_t bits) { queue(port, bits); }),
          slave_(ports_, xcp::eventChannels(layout), {}, layout.basePeriod), writes_(layout.ports.size())
    {
        // Copied first because options is moved into the server below, while the messages and the
        // A2L text still need both values.
        const std::string bind = options.bind;
        const int port = options.port;
        try {
            server_ = std::make_unique<xcp::XcpServer>(slave_, std::move(options));
        } catch (const InputError&) {
            throw InputError(bindName + "=" + bind + ": expected an IPv4 address such as 127.0.0.1 or 0.0.0.0");
        } catch (const RunError& error) {
            throw RunError(portName + "=" + std::to_string(port) + ": " + error.what());
        }
        ports_.attach(slave_, *server_);
        // The description takes its ports from the server and not from options, since a requested
        // port 0 means that any free one was picked.
        slave_.setIdentification({xcp::moduleName(layout.library),
                                  xcp::writeA2l(xcp::describeForA2l(layout, bind, server_->tcpPort(),
                                                                    server_->udpPort()))});
        // Starting comes after attach and setIdentification, so both are in place by the time the
        // server runs.
        server_->start();
        std::string where;
        if (server_->tcpPort() > 0) {
            where = "TCP " + bind + ":" + std::to_string(server_->tcpPort());
        }
        if (server_->udpPort() > 0) {
            where += (where.empty() ? "UDP " : " and UDP ") + bind + ":" + std::to_string(server_->udpPort());
        }
        std::fprintf(stderr, "modelhost-fmu: %s: XCP on %s (%s)\n", instanceName.c_str(), where.c_str(), source.c_str());
    }
    // Members are destroyed in reverse order of declaration, so without this reset writes_ and
    // mutex_ would be gone while the server could still call queue().
    ~Service() override { server_.reset(); } // the server's thread ends before the slave goes

    void atStepBoundary(ModelInstance& instance) override
    {
        // Sized like writes_, so the swap leaves a list of empty slots with the same length and
        // queue() can go on indexing it by port. The lock is held for the swap alone, which keeps
        // the server's thread from waiting on the instance.
        std::vector<std::optional<std::uint32_t>> writes(writes_.size());
        {
            std::lock_guard lock(mutex_);
            writes.swap(writes_);
        }
        // Differing ticks show that the instance moved without the ports seeing it. This comes
        // before the pending writes are applied, so they land on top of the restored values and
        // are not lost.
        if (instance.tick() != ports_.tick()) {
            // A reset or a restored state: the ports start over from the instance.
            std::vector<std::uint32_t> values;
            for (std::size_t port = 0; port < writes.size(); ++port) {
                values.push_back(bitsOf(instance.get(port)));
            }
            ports_.reset(values, instance.tick());
        }
        for (std::size_t port = 0; port < writes.size(); ++port) {
            if (writes[port]) {
                // A master's write replaces the value the instance held for that port, including
                // one the importer set before this boundary.
                instance.set(port, fromBits(*writes[port]));
            }
            // What the instance holds now (the importer's sets included); a write that came
            // after the swap above stays pending until the next boundary takes it.
            ports_.taken(port, bitsOf(instance.get(port)));
        }
    }
    RowObserver& rows() override { return ports_; }

private:
    // A master's write (the server's thread), for the next step boundary.
    void queue(std::size_t port, std::uint32_t bits)
    {
        // A second write to a port before the next boundary overwrites the first, so only the
        // latest value reaches the instance.
        std::lock_guard lock(mutex_);
        writes_[port] = bits;
    }

    // Declaration order matters: slave_ is built on ports_, and the server on slave_.
    xcp::XcpPorts ports_;
    xcp::Slave slave_;
    std::unique_ptr<xcp::XcpServer> server_;
    std::mutex mutex_; // writes_, shared with the server's thread
    // One slot per port of the layout; an empty slot means no write is pending.
    std::vector<std::optional<std::uint32_t>> writes_;
};

#endif

} // namespace

bool hasXcpParameters(const std::string& resources)
{
    std::error_code error;
    const std::string marker = resources + "/" + kXcpParametersMarker;
    // With the error code, a marker that is missing or cannot be examined gives false instead of
    // an exception.
    return std::filesystem::is_regular_file(std::filesystem::path(std::u8string(marker.begin(), marker.end())), error);
}

std::unique_ptr<XcpService> XcpService::fromSettings(const InstanceLayout& layout, const std::string& instanceName,
                                                     const XcpSettings& settings)
{
    // Tested before the values, so bad ports or addresses go unreported while both protocols are
    // off.
    if (!settings.tcpEnable && !settings.udpEnable) {
        return nullptr;
    }
    // Both ports are checked once either protocol is on: with TCP alone enabled, a UDP port of
    // 70000 is still refused.
    for (const auto& [port, name] :
         {std::pair{settings.tcpPort, "XCPServiceTCPPort"}, {settings.udpPort, "XCPServiceUDPPort"}}) {
        if (port < 0 || port > 65535) {
            throw InputError(std::string(name) + " " + std::to_string(port) + ": expected 0 to 65535 (0: any free port)");
        }
    }
    // Addresses are compared as text, so two spellings of the same address count as different.
    if (settings.tcpEnable && settings.udpEnable &&
        (settings.tcpPort != settings.udpPort || settings.tcpAddress != settings.udpAddress)) {
        throw InputError("XCPServiceTCPPort/ListenAddress " + settings.tcpAddress + ":" +
                         std::to_string(settings.tcpPort) + " and XCPServiceUDPPort/ListenAddress " +
                         settings.udpAddress + ":" + std::to_string(settings.udpPort) +
                         ": this XCP service listens on one address and port for TCP and UDP; give both the same, or "
                         "enable one");
    }
#ifdef _WIN32
    (void)layout;
    (void)instanceName;
    throw RunError("XCPServiceTCPEnable/XCPServiceUDPEnable: the win32 adapter has no XCP service; the linux64 one has");
#else
    xcp::XcpServerOptions options;
    options.tcp = settings.tcpEnable;
    options.udp = settings.udpEnable;
    // With both enabled the check above has made the pairs equal, so taking the TCP one loses
    // nothing.
    options.port = settings.tcpEnable ? settings.tcpPort : settings.udpPort;
    options.bind = settings.tcpEnable ? settings.tcpAddress : settings.udpAddress;
    if (options.bind.rfind("127.", 0) != 0) {
        std::fprintf(stderr,
                     "modelhost-fmu: warning: XCP service on %s: reachable from other machines; XCP has no "
                     "authentication, so whoever reaches it can read every port and write the inputs\n",
                     options.bind.c_str());
    }
    // The names follow the protocol whose values were taken, so an error points at the parameter
    // that supplied the address or port.
    return std::make_unique<Service>(layout, instanceName, std::move(options),
                                     settings.tcpEnable ? "XCPServiceTCPListenAddress" : "XCPServiceUDPListenAddress",
                                     settings.tcpEnable ? "XCPServiceTCPPort" : "XCPServiceUDPPort",
                                     "the FMU's XCP parameters");
#endif
}

std::unique_ptr<XcpService> XcpService::fromEnvironment(const InstanceLayout& layout, const std::string& instanceName)
{
    const std::string port = environment(kPortVariable);
    if (port.empty()) {
        return nullptr;
    }
#ifdef _WIN32
    (void)layout;
    (void)instanceName;
    (void)portOf;
    // Raised only when the variable is set, so an FMU on Windows runs normally without it.
    throw RunError(std::string(kPortVariable) + " is set, but the win32 adapter has no XCP service; the linux64 one has");
#else
    xcp::XcpServerOptions options;
    options.port = portOf(port);
    // An empty or unset address variable keeps the default address of the options.
    if (const std::string bind = environment(kBindVariable); !bind.empty()) {
        options.bind = bind;
    }
    if (options.bind.rfind("127.", 0) != 0) {
        std::fprintf(stderr,
                     "modelhost-fmu: warning: %s=%s: the XCP service is reachable from other machines; XCP has no "
                     "authentication, so whoever reaches it can read every port and write the inputs\n",
                     kBindVariable, options.bind.c_str());
    }
    // The port variable is passed twice: as the origin of the port in error messages, and as what
    // turned the service on.
    return std::make_unique<Service>(layout, instanceName, std::move(options), kBindVariable, kPortVariable,
                                     kPortVariable);
#endif
}

} // namespace modelhost::fmu
