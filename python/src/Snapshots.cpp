// modelhost.Snapshot: a model's whole state between ticks (Snapshot.h), as bytes that a file,
// a pickle or a cluster carries, and Model.snapshot() / Model.restore() over a model's session.
#include "Snapshots.h"

#include "Errors.h"
#include "ModelInstance.h"
#include "Snapshot.h"

#include <string>
#include <vector>

namespace py = pybind11;

namespace modelhost::python {

namespace {

// Both from_bytes and unpickling end here, so a pickle's bytes go through the same
// Snapshot::fromBytes as a file's, and its errors carry the name Snapshot.from_bytes either way.
// The copy goes by length, so zero bytes inside the data do not cut it short.
Snapshot fromPythonBytes(const py::bytes& data)
{
    const std::string text = data;
    return Snapshot::fromBytes(std::vector<unsigned char>(text.begin(), text.end()), "Snapshot.from_bytes");
}

// Anything that holds bytes (the buffer protocol): bytes, bytearray, memoryview, a numpy array.
Snapshot fromPythonBuffer(const py::object& data)
{
    // Checked before the memoryview is made, so that the TypeError can name the type that was
    // passed and what was expected instead.
    if (!PyObject_CheckBuffer(data.ptr()) || py::isinstance<py::str>(data)) {
        const std::string type = py::str(py::type::handle_of(data).attr("__name__"));
        // The type's own name for None would be NoneType; the message says None, as the caller
        // wrote it.
        throw py::type_error("Snapshot.from_bytes: expected bytes, a bytearray, a memoryview or another buffer of "
                             "bytes (what bytes() of a Snapshot gives), got " +
                             (data.is_none() ? std::string("None") : type));
    }
    // Through a memoryview, bytes() copies the buffer's contents, and a strided or
    // multi-dimensional array comes out in C order. Called on the object itself, bytes() would
    // prefer that object's __bytes__ method. The result owns its data, so later changes to a
    // bytearray do not reach the snapshot.
    return fromPythonBytes(py::bytes(py::module_::import("builtins").attr("bytes")(py::memoryview(data))));
}

py::bytes toPythonBytes(const Snapshot& snapshot)
{
    // The length is passed along because the state may hold zero bytes, at which a plain C string
    // would end.
    return py::bytes(reinterpret_cast<const char*>(snapshot.bytes().data()), snapshot.bytes().size());
}

} // namespace

void registerSnapshots(py::module_& m)
{
    // Equality compares the whole serialized state, so two snapshots at the same tick differ if
    // any byte does. Pickling stores the same bytes as bytes(s).
    py::class_<Snapshot>(m, "Snapshot",
                         "A model's whole state between ticks: Model.snapshot() takes one, Model.restore() puts it "
                         "into any Model of the same build of the library; bytes(s) and Snapshot.from_bytes() carry "
                         "it, and it pickles (a dask cluster ships it as it is).")
        .def_static("from_bytes", &fromPythonBuffer, py::arg("data"),
                    "The snapshot in `data` (what bytes() gave: bytes, a bytearray, a memoryview or a numpy array "
                    "of them); ValueError for bytes cut short, altered or no snapshot at all, TypeError for what "
                    "holds no bytes")
        .def("__bytes__", &toPythonBytes)
        .def_property_readonly("tick", &Snapshot::tick, "the next tick to run")
        .def_property_readonly("time", &Snapshot::time, "that tick's time in seconds")
        .def_property_readonly(
            "guid", [](const Snapshot& s) { return s.tables().guid(); },
            "the library's tables' hash, as the FMU's GUID shows it")
        .def("__eq__", [](const Snapshot& a, const Snapshot& b) { return a.bytes() == b.bytes(); })
        .def("__repr__",
             [](const Snapshot& s) {
                 return "<modelhost.Snapshot tick " + std::to_string(s.tick()) + ", " + std::to_string(s.bytes().size()) +
                        " bytes, library " + s.tables().guid() + ">";
             })
        .def(py::pickle([](const Snapshot& s) { return toPythonBytes(s); },
                        [](const py::bytes& data) { return fromPythonBytes(data); }));
}

Snapshot takeSnapshot(ModelInstance& instance)
{
    return instance.snapshot();
}

void restoreSnapshot(ModelInstance& instance, const Snapshot& snapshot)
{
    instance.restore(snapshot);
}

} // namespace modelhost::python
