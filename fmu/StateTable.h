// The machinery of an adapter's table of allowed calls, and the one guard every FMI function
// that takes an instance goes through. A table has one row per function (or per family of
// functions, such as the getters of every type): its name and a string with one mark per state
// ('x' allowed, '.' not, spaces between for the columns), checked at compile time against the
// adapter's count of states. Each adapter keeps its own states, table and instance record and
// says how it logs; the guard names the function from its row, refuses a call out of order,
// and turns whatever the function throws into a logged error.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <type_traits>

namespace modelhost::fmu {

struct StateRow {
    const char* function;
    const char* states;
};

// Column `state` of a row: the `state`-th of its 'x' and '.' marks.
constexpr bool marked(const char* row, int state)
{
    for (int column = 0; *row != '\0'; ++row) {
        if (*row == 'x' || *row == '.') {
            if (column++ == state) {
                return *row == 'x';
            }
        }
    }
    return false;
}

// Every row has `StateCount` marks and nothing but marks and spaces.
template <int StateCount, std::size_t Rows>
constexpr bool wellFormed(const StateRow (&table)[Rows])
{
    for (const StateRow& row : table) {
        int marks = 0;
        for (const char* c = row.states; *c != '\0'; ++c) {
            marks += (*c == 'x' || *c == '.') ? 1 : (*c == ' ' ? 0 : 100);
        }
        if (marks != StateCount) {
            return false;
        }
    }
    return true;
}

// The states a row allows, by `nameOf` their column, separated by ", ".
template <int StateCount, class NameOf>
std::string allowedStates(const char* row, NameOf nameOf)
{
    std::string allowed;
    for (int state = 0; state < StateCount; ++state) {
        if (marked(row, state)) {
            allowed += std::string(allowed.empty() ? "" : ", ") + nameOf(state);
        }
    }
    return allowed;
}

// The guard of one adapter, from what `Adapter` says of it:
//   Record, Status, Function         its instance record, status type and enum of table rows
//   kError, kStateCount, kTable      its error status, its number of states and its table
//   stateOf(record), stateName(state)  the record's state and a state's name in the lists
//   inState(state)                   how a refusal names the current state ("the
//                                    instantiated state", "Event Mode")
//   logError(record, message)        the adapter's logger
template <class Adapter>
struct Guard {
    using Record = typename Adapter::Record;
    using Status = typename Adapter::Status;
    using Function = typename Adapter::Function;

    // The name of a row: the function's name, or the family's.
    static const char* nameOf(Function row) { return Adapter::kTable[static_cast<int>(row)].function; }

    // Logs `message` as the instance's error; returns the error status.
    static Status fail(Record& record, const std::string& message)
    {
        Adapter::logError(record, message);
        return Adapter::kError;
    }

    // Why `name` (row's function, or one of the family a row covers) may not be called in the
    // record's current state; empty when it may.
    static std::string refusal(const Record& record, Function row, const char* name)
    {
        const int state = Adapter::stateOf(record);
        const char* const marks = Adapter::kTable[static_cast<int>(row)].states;
        if (marked(marks, state)) {
            return {};
        }
        return std::string(name) + " is not allowed in " + Adapter::inState(state) +
               " (only in: " + allowedStates<Adapter::kStateCount>(marks, Adapter::stateName) + ")";
    }

    // A call that the current state does not allow is refused with a logged error naming the
    // states that allow it, and changes nothing.
    static bool allowed(Record& record, Function row, const char* name)
    {
        const std::string why = refusal(record, row, name);
        if (why.empty()) {
            return true;
        }
        fail(record, why);
        return false;
    }

    // Runs `body(record)` or `body(record, name)` for the function of `row` on the instance
    // record behind `handle`, as every function taking an instance does: a null handle is an
    // error, logging nothing; a call the state does not allow is refused; whatever `body`
    // throws becomes the logged error "<name>: <what>".
    template <class Body>
    static Status call(void* handle, Function row, Body body)
    {
        return call(handle, row, nameOf(row), body);
    }
    // The same for `function`, one of the family of functions that `row` covers.
    template <class Body>
    static Status call(void* handle, Function row, const char* function, Body body)
    {
        return guarded(handle, function, [&](Record& record) {
            if (!allowed(record, row, function)) {
                return Adapter::kError;
            }
            if constexpr (std::is_invocable_v<Body&, Record&, const char*>) {
                return body(record, function);
            } else {
                return body(record);
            }
        });
    }

    // What this FMU does not support: said in any state, with the refusal too when the call is
    // out of order.
    static Status unsupported(void* handle, Function row, const char* what)
    {
        const char* const function = nameOf(row);
        return guarded(handle, function, [&](Record& record) {
            const std::string why = refusal(record, row, function);
            return fail(record, std::string(function) + ": " + what +
                                    " is not supported by this FMU (see modelDescription.xml)" +
                                    (why.empty() ? std::string() : "; " + why));
        });
    }

private:
    template <class Body>
    static Status guarded(void* handle, const char* function, Body body)
    {
        if (handle == nullptr) {
            return Adapter::kError;
        }
        Record& record = *static_cast<Record*>(handle);
        try {
            return body(record);
        } catch (const std::exception& thrown) {
            return fail(record, std::string(function) + ": " + thrown.what());
        } catch (...) {
            return fail(record, std::string(function) + ": unexpected failure");
        }
    }
};

} // namespace modelhost::fmu
