/*
 * Loads a model library, or takes one already in the process, and reads its tables. Both factories
 * end in the private constructor, which calls the init export. makeLayout() then joins the tables
 * with a schedule into the flat layout front ends use.
 */
#include "LoadedModel.h"

#include "Errors.h"

namespace modelhost {

// Relies on the members' declaration order: library_ is held before init_() runs, and top_ is set
// before readTables() reads it.
LoadedModel::LoadedModel(std::optional<LoadedLibrary> library, SL_InitFunction init, std::string name)
    : library_(std::move(library)), init_(init), name_(std::move(name)), top_(init_()), description_(readTables(top_))
{
}

std::unique_ptr<LoadedModel> LoadedModel::open(const std::string& path)
{
    LoadedLibrary library = LoadedLibrary::open(path);
    SL_InitFunction init = library.initFunction();
    return std::unique_ptr<LoadedModel>(new LoadedModel(std::move(library), init, path));
}

std::unique_ptr<LoadedModel> LoadedModel::inProcess(SL_InitFunction init, std::string name)
{
    if (init == nullptr) {
        throw RunError(name + ": no init function");
    }
    return std::unique_ptr<LoadedModel>(new LoadedModel(std::nullopt, init, std::move(name)));
}

void LoadedModel::reinitialize()
{
    // description_ was read from the first top table and would not describe another.
    if (init_() != top_) {
        throw RunError("the init export returned a different top table when called again");
    }
}

InstanceLayout makeLayout(const LibraryDescription& library, const std::string& name, const Schedule& schedule)
{
    InstanceLayout layout;
    layout.library = name;
    layout.basePeriod = schedule.basePeriod;
    layout.version = library.version;
    for (std::size_t i = 0; i < library.models.size(); ++i) {
        const ModelRow& model = library.models[i];
        // at() throws when the schedule has fewer entries than the library has models.
        layout.models.push_back({model.name, model.period, schedule.stepEvery.at(i), model.modelId});
    }
    for (const PortRow* port : library.allPorts()) {
        layout.ports.push_back({port->name, port->group, port->modelId, port->blockId, port->kind});
    }
    // Port numbers below this count are taken as inputs, so allPorts() must list the inputs first.
    layout.inputCount = library.inputs.size();
    return layout;
}

InstanceLayout makeLayout(const LoadedModel& model, const Schedule& schedule)
{
    return makeLayout(model.description(), model.name(), schedule);
}

} // namespace modelhost
