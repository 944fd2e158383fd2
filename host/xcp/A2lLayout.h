// What the A2L and the slave's event channels make of an instance's layout: shared by the
// session of `modelhost xcp`, `modelhost a2l` and the XCP service of an FMU's adapter.
#pragma once

#include "A2l.h"
#include "ModelInstance.h"
#include "XcpSlave.h"

#include <string>
#include <vector>

namespace modelhost::xcp {

// What the A2L tells of a layout, for a server at `address`:`port` (0: not offered).
A2lDescription describeForA2l(const InstanceLayout& layout, const std::string& address, int tcpPort, int udpPort);
// The library's name as the A2L and GET_ID give it: the file name without its folder, its
// extension and a "lib" in front ("build/libBrenvik.so" and "Brenvik.dll" are "Brenvik").
std::string moduleName(const std::string& library);
// The event channels of a layout: one per distinct model period, in model order.
std::vector<EventChannel> eventChannels(const InstanceLayout& layout);

} // namespace modelhost::xcp
