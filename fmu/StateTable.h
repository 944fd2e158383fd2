// The machinery of an adapter's table of allowed calls: one row per function that takes an
// instance, a string with one mark per state ('x' allowed, '.' not, spaces between for the
// columns), checked at compile time against the adapter's count of states. Each adapter keeps
// its own states, table and refusal message; this is what reads the table.
#pragma once

#include <cstddef>
#include <string>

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

} // namespace modelhost::fmu
