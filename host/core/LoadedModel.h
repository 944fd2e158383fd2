// A loaded model: one private copy of a model library, its init export called once and its
// tables read and checked. Two loaded models of one file have independent models. A Session
// steps one; makeLayout() tells a front end what it holds.
#pragma once

#include "ModelInstance.h"
#include "Platform.h"
#include "Schedule.h"
#include "Tables.h"

#include <memory>
#include <optional>
#include <string>

namespace modelhost {

class LoadedModel {
public:
    // Throws RunError when the library cannot be loaded or its tables cannot be right.
    static std::unique_ptr<LoadedModel> open(const std::string& path);
    // A library that is part of this process already (tests, a model linked in): `init` is
    // its init export; it is called once here.
    static std::unique_ptr<LoadedModel> inProcess(SL_InitFunction init, std::string name);

    // The loaded file; null for an in-process library.
    const LoadedLibrary* library() const { return library_ ? &*library_ : nullptr; }
    // The path it was opened by, or the name given to inProcess().
    const std::string& name() const { return name_; }
    const LibraryDescription& description() const { return description_; }
    const TopTable* top() const { return top_; }

    // Calls the init export again. Throws RunError when it returns another top table.
    void reinitialize();

private:
    LoadedModel(std::optional<LoadedLibrary> library, SL_InitFunction init, std::string name);
    std::optional<LoadedLibrary> library_;
    SL_InitFunction init_;
    std::string name_;
    const TopTable* top_;
    LibraryDescription description_;
};

// The layout of a loaded model's tables and schedule, as every front end sees it: the one
// place an InstanceLayout is made.
InstanceLayout makeLayout(const LoadedModel& model, const Schedule& schedule);
// The same from tables read elsewhere (an FMU's packager, which loads no instance), `name` as
// the path it was opened by.
InstanceLayout makeLayout(const LibraryDescription& library, const std::string& name, const Schedule& schedule);

} // namespace modelhost
