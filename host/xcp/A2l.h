// The A2L (ASAM MCD-2 MC) description of a library's ports as the XCP slave serves them:
// outputs and signals as MEASUREMENTs, inputs as CHARACTERISTICs (the values a calibration
// tool may write), one event channel per distinct model period, and the XCP IF_DATA of the
// slave's protocol and transport layers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace modelhost::xcp {

struct A2lModel {
    std::string name;
    std::int32_t id = 0;
    float period = 0.0f;
    std::size_t event = 0; // its event channel
};

struct A2lPort {
    std::string name;
    bool input = false;
    std::string group;     // "input", "output", "signal"
    std::size_t model = 0; // into A2lDescription::models
    std::int32_t blockId = 0;
    std::int32_t kind = 0;
};

struct A2lEvent {
    std::string name;
    float period = 0.0f;
};

struct A2lDescription {
    std::string module;  // the library's name
    std::string version; // the tables' version bytes as text
    std::string build;   // the build's hash, or empty
    std::vector<A2lModel> models;
    std::vector<A2lPort> ports; // in row order: ports[i] is at kPortBase + 4 i
    std::vector<A2lEvent> events;
    std::size_t baseEvent = 0; // the event of ports that belong to no model
    float basePeriod = 0.0f;
    std::string address = "127.0.0.1";
    int tcpPort = 5555; // 0: not offered
    int udpPort = 5555; // 0: not offered
};

// An A2L identifier for any name, reversibly: letters and digits stay, '_' becomes "__" and
// every other byte (and a leading digit) "_" and two upper-case hex digits ("Model/Sum" is
// "Model_2FSum").
std::string a2lIdentifier(std::string_view name);
// The name back; empty when `identifier` is not one a2lIdentifier() gives.
std::string nameOfA2lIdentifier(std::string_view identifier);

std::string writeA2l(const A2lDescription& description);

} // namespace modelhost::xcp
