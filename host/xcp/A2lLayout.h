// What the A2L makes of an instance's layout: shared by the session of `modelhost xcp`,
// `modelhost a2l`, the packager's A2L of an FMU and the XCP service of an FMU's adapter.
#pragma once

#include "A2l.h"
#include "ModelInstance.h"

#include <string>

namespace modelhost::xcp {

// What the A2L tells of a layout, for a server at `address`:`port` (0: not offered).
A2lDescription describeForA2l(const InstanceLayout& layout, const std::string& address, int tcpPort, int udpPort);
// The library's name as the A2L and GET_ID give it: the file name without its folder, its
// extension and a "lib" in front ("build/libBrenvik.so" and "Brenvik.dll" are "Brenvik").
std::string moduleName(const std::string& library);

} // namespace modelhost::xcp
