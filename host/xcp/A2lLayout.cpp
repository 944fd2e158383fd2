/*
 * Translates an instance's layout into the A2lDescription that writeA2l() takes, using the same
 * eventChannels() as XcpPorts, so the event numbers in the A2L are the ones the ports are sampled
 * under.
 */
#include "A2lLayout.h"

#include "Tables.h"
#include "XcpPorts.h"

#include <algorithm>

namespace modelhost::xcp {

std::string moduleName(const std::string& library)
{
    std::string name =
        library.substr(library.find_last_of("/\\") == std::string::npos ? 0 : library.find_last_of("/\\") + 1);
    // A dot in front is no extension: ".so" stays ".so".
    if (const std::size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0)
        name.resize(dot);
    // A name that is just "lib" is kept, so the result does not become empty.
    if (name.size() > 3 && name.compare(0, 3, "lib") == 0)
        name.erase(0, 3);
    return name;
}

A2lDescription describeForA2l(const InstanceLayout& layout, const std::string& address, int tcpPort, int udpPort)
{
    A2lDescription d;
    d.module = moduleName(layout.library);
    d.version = versionText(layout.version);
    d.basePeriod = layout.basePeriod;
    d.address = address;
    d.tcpPort = tcpPort;
    d.udpPort = udpPort;
    const std::vector<EventChannel> events = eventChannels(layout);
    for (const EventChannel& e : events)
        d.events.push_back({e.name, e.period});
    for (const ModelInfo& model : layout.models) {
        std::size_t event = 0;
        // Stops at the last channel without comparing it, which keeps the index valid.
        // eventChannels() gives the `every` of each model a channel, so the last one matches if no
        // earlier one did.
        while (event + 1 < events.size() && events[event].every != model.every)
            ++event;
        d.models.push_back({model.name, model.id, model.period, event});
    }
    // A port of no model (the top level's inputs and outputs) is sampled on the base tick's event.
    std::size_t baseEvent = 0;
    while (baseEvent + 1 < events.size() && events[baseEvent].every != 1)
        ++baseEvent;
    d.baseEvent = baseEvent;
    for (const PortInfo& port : layout.ports) {
        // One past the last model marks a port that belongs to none.
        std::size_t model = d.models.size();
        for (std::size_t m = 0; m < layout.models.size(); ++m) {
            if (layout.models[m].id == port.modelId)
                model = m;
        }
        d.ports.push_back({port.name, port.group == PortGroup::Input, groupName(port.group), model, port.blockId,
                           port.kind});
    }
    return d;
}

} // namespace modelhost::xcp
