// modelhost.Model's native side: one private Session of a library, its ports, its ticks and
// its runs. The loops run with the GIL released, in chunks: between chunks the GIL is taken
// back and pending signals are handled, so Ctrl-C raises KeyboardInterrupt at a tick boundary
// and other Python threads keep running meanwhile.
#pragma once

#include "Bindings.h"
#include "Convert.h"
#include "Recorders.h"
#include "Session.h"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace modelhost::python {

class Model {
public:
    explicit Model(const py::object& path);

    // The open session; InputError when closed, RunError while another thread runs it.
    Session& session();
    void close();
    bool closed() const { return !session_; }
    py::str path() const { return pathString(path_); }

    // ---- ports (Model.cpp) ---------------------------------------------------------------
    // A port by name or by number (Python's indexing: -1 is the last port).
    float get(const py::object& port);
    void set(const py::object& port, const py::object& value);
    std::size_t portIndex(const std::string& name) { return session().portIndex(name); }
    std::vector<std::string> names(PortGroup group);
    std::size_t portCount() { return session().portCount(); }

    // ---- ticks (Model.cpp) ---------------------------------------------------------------
    std::int64_t tick() { return session().tick(); }
    double time();
    double basePeriod() { return session().schedule().basePeriod; }
    double decimalPeriod() { return session().schedule().clock.decimalPeriod(); }
    std::int64_t reinitCount() { return session().reinitCount(); }
    void step(const py::object& n);
    void reinit() { session().reinitialize(); }
    void stop();

    // What `modelhost describe --json` prints, as its text: the package reads it with json,
    // so the Python dict and the command line's JSON are one schema.
    std::string descriptionJson();

    // ---- run (Run.cpp) -------------------------------------------------------------------
    // Runs the next ticks of this session, recording into memory. Returns
    // (time, [(name, values)], first tick, decimation, base period). Inputs given by a SPEC,
    // an array or a CSV hold their last value afterwards; scalars stay set.
    py::tuple run(const py::object& ticks, const py::object& stopTime, const py::object& inputs,
                  const py::object& inputFiles, const py::object& reinitAt, const py::object& record,
                  const py::object& decimateObject);

private:
    // The ticks in chunks with the GIL released; a signal handler that raises (Ctrl-C) ends
    // the loop at the chunk's last tick boundary, and requestStop() from another thread ends it
    // at the next tick boundary.
    void advance(Session& s, std::int64_t ticks);
    // A port's number from its name or its number (Python's indexing: -1 is the last port).
    static std::size_t portNumber(const Session& s, const py::object& port);

    std::string path_;
    std::unique_ptr<Session> session_;
    std::optional<TickTimeFormatter> times_; // the time column's time of a tick
    bool busy_ = false; // guarded by the GIL
};

} // namespace modelhost::python
