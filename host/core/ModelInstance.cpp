/*
 * Finds ports by name or checks them by number, with errors that tell the user which ports exist,
 * and derives schedules and step counts from the layout. The lookups rest on the order of ports:
 * the first inputCount entries are the inputs, so an input's index is also its port number.
 * Instance kinds that do not override snapshot() and restore() get versions that throw.
 */
#include "ModelInstance.h"

#include "TextDetail.h"

namespace modelhost {

namespace {

// "an input", "an output", "a signal".
std::string withArticle(PortGroup group)
{
    return (group == PortGroup::Signal ? "a " : "an ") + std::string(groupName(group));
}

// "a, b, c" of the first `count` ports' names; "(none)" for none.
std::string namesOf(const std::vector<PortInfo>& ports, std::size_t count = SIZE_MAX)
{
    std::string list;
    for (std::size_t i = 0; i < ports.size() && i < count; ++i) {
        list += list.empty() ? "" : ", ";
        list += ports[i].name;
    }
    return list.empty() ? "(none)" : list;
}

} // namespace

std::size_t InstanceLayout::portIndex(std::string_view name) const
{
    // The first match wins if two ports share a name.
    for (std::size_t i = 0; i < ports.size(); ++i) {
        if (ports[i].name == name) {
            return i;
        }
    }
    throw InputError("no input, output or signal " + detail::visibleName(name) + "; known names: " + namesOf(ports));
}

std::size_t InstanceLayout::inputIndex(std::string_view name) const
{
    for (std::size_t i = 0; i < inputCount; ++i) {
        if (ports[i].name == name) {
            return i;
        }
    }
    const std::string inputs = namesOf(ports, inputCount);
    // The inputs were ruled out above, so a match here is another kind of port and the message can
    // say which.
    for (const PortInfo& port : ports) {
        if (port.name == name) {
            throw InputError(detail::visibleName(name) + " is " + withArticle(port.group) +
                             ", not an input port; input ports: " + inputs);
        }
    }
    throw InputError("no input port " + detail::visibleName(name) + "; input ports: " + inputs);
}

void InstanceLayout::checkInput(std::size_t index, const char* what) const
{
    // Has to come first: the next check reads ports[index] for its message.
    if (index >= ports.size()) {
        throw InputError("no port number " + std::to_string(index) + " (the library has " + std::to_string(ports.size()) +
                         ")");
    }
    if (index >= inputCount) {
        throw InputError(detail::visibleName(ports[index].name) + " is " + withArticle(ports[index].group) +
                         ", not an input port: only inputs can " + what);
    }
}

std::vector<std::string> InstanceLayout::modelNames() const
{
    std::vector<std::string> names;
    for (const ModelInfo& model : models) {
        names.push_back(model.name);
    }
    return names;
}

std::vector<std::int64_t> InstanceLayout::stepEvery() const
{
    // Same order as models and modelNames(), so one index fits all three.
    std::vector<std::int64_t> every;
    for (const ModelInfo& model : models) {
        every.push_back(model.every);
    }
    return every;
}

Schedule InstanceLayout::schedule() const
{
    return {basePeriod, TickClock(basePeriod), stepEvery()};
}

std::vector<std::int64_t> ModelInstance::stepsPerModel() const
{
    // Row i steps at the ticks k with k % every == 0.
    std::vector<std::int64_t> steps;
    const std::int64_t ticks = tick();
    for (const ModelInfo& model : layout().models) {
        // Rounds up, because tick 0 is a step too: after 5 ticks a model with every = 2 has
        // stepped at 0, 2 and 4, and (5 + 2 - 1) / 2 is 3. With no ticks run it gives 0. A zero
        // every would divide by zero.
        steps.push_back((ticks + model.every - 1) / model.every);
    }
    return steps;
}

Snapshot ModelInstance::snapshot()
{
    throw RunError("this kind of model instance takes no snapshots");
}

void ModelInstance::restore(const Snapshot&)
{
    throw RunError("this kind of model instance takes no snapshots");
}

} // namespace modelhost
