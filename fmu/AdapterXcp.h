// The XCP service of an FMU's adapter: the XCP slave of `modelhost xcp` over the FMU's own
// instance, turned on by the environment (MODELHOST_FMU_XCP=PORT, MODELHOST_FMU_XCP_BIND=ADDR).
// Its server thread answers the master; the FMU's thread hands it the rows of the ticks a step
// runs (DAQ, with the tick as the DAQ clock) and takes the master's writes to inputs at the
// next step boundary, never within a step. Not in the win32 adapter (it would import ws2_32).
#pragma once

#include "ModelInstance.h"

#include <memory>
#include <string>

namespace modelhost::fmu {

// The configuration parameters' values (XcpParameters.h), as set before the service starts.
struct XcpSettings {
    bool tcpEnable = false;
    int tcpPort = 5555;
    std::string tcpAddress = "127.0.0.1";
    bool udpEnable = false;
    int udpPort = 5555;
    std::string udpAddress = "127.0.0.1";
};

// Whether the FMU's resources folder has the marker of the configuration parameters.
bool hasXcpParameters(const std::string& resources);

class XcpService {
public:
    virtual ~XcpService() = default;

    // None when MODELHOST_FMU_XCP is not set (or empty). Otherwise the server listening on
    // TCP and UDP; a line on standard error tells where. Throws InputError naming the variable
    // for a bad value, RunError when the port cannot be had (or this adapter has no service).
    static std::unique_ptr<XcpService> fromEnvironment(const InstanceLayout& layout, const std::string& instanceName);
    // The service the parameters ask for: none when neither TCP nor UDP is enabled. One
    // address and port serve both, so with both enabled they must be the same. Throws
    // InputError naming the parameter for a bad value, RunError as fromEnvironment().
    static std::unique_ptr<XcpService> fromSettings(const InstanceLayout& layout, const std::string& instanceName,
                                                    const XcpSettings& settings);

    // A step boundary: the master's writes go into the instance, and its reads see the ports
    // as they are now (an importer's fmi*Set*, a reset or a restored state included).
    virtual void atStepBoundary(ModelInstance& instance) = 0;
    // What sees the rows of the ticks a step runs.
    virtual RowObserver& rows() = 0;
};

} // namespace modelhost::fmu
