// The Python bindings of snapshots (Snapshots.cpp), registered by module.cpp.
#pragma once

#include <pybind11/pybind11.h>

namespace modelhost {
class Session;
class Snapshot;
} // namespace modelhost

namespace modelhost::python {

// modelhost._native.Snapshot.
void registerSnapshots(pybind11::module_& m);
// What Model.snapshot() and Model.restore() do with the model's session.
Snapshot takeSnapshot(Session& session);
void restoreSnapshot(Session& session, const Snapshot& snapshot);

} // namespace modelhost::python
