// The Python bindings of snapshots (Snapshots.cpp), registered by module.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace modelhost {
class ModelInstance;
class Snapshot;
} // namespace modelhost

namespace modelhost::python {

// modelhost._native.Snapshot.
void registerSnapshots(pybind11::module_& m);
// What Model.snapshot() and Model.restore() do with the model's instance (local or worker).
Snapshot takeSnapshot(ModelInstance& instance);
void restoreSnapshot(ModelInstance& instance, const Snapshot& snapshot);

} // namespace modelhost::python
