// The FMI-LS-XCP configuration parameters of an FMI 2.0 FMU made with `modelhost fmu --xcp`:
// six fixed parameters whose value references follow the ports', in this order, and a marker
// file in resources/ by which the adapter knows that its FMU has them (an FMU made without
// --xcp keeps its variables and its adapter's answers as they were).
#pragma once

#include <cstddef>

namespace modelhost::fmu {

inline constexpr const char* kXcpParametersMarker = "fmi-ls-xcp.txt";

enum class XcpParameterType { Boolean, Integer, String };

struct XcpParameter {
    const char* role; // the manifest's role, and the variable's name
    XcpParameterType type;
    const char* start;
    const char* description;
};

inline constexpr XcpParameter kXcpParameters[] = {
    {"XCPServiceTCPEnable", XcpParameterType::Boolean, "false", "Whether the XCP service listens on TCP"},
    {"XCPServiceTCPPort", XcpParameterType::Integer, "5555", "The XCP service's TCP port (0: any free port)"},
    {"XCPServiceTCPListenAddress", XcpParameterType::String, "127.0.0.1",
     "The IPv4 address the XCP service listens on for TCP"},
    {"XCPServiceUDPEnable", XcpParameterType::Boolean, "false", "Whether the XCP service listens on UDP"},
    {"XCPServiceUDPPort", XcpParameterType::Integer, "5555", "The XCP service's UDP port (0: any free port)"},
    {"XCPServiceUDPListenAddress", XcpParameterType::String, "127.0.0.1",
     "The IPv4 address the XCP service listens on for UDP"},
};
inline constexpr std::size_t kXcpParameterCount = sizeof kXcpParameters / sizeof kXcpParameters[0];

} // namespace modelhost::fmu
