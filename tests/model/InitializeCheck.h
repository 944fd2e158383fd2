// Shared check of a sub-model initialiser: it stores the error-text slot without writing
// through it, zeroes the instance's signals and states, and writes nothing outside the
// instance (the output and the inputs live elsewhere in the caller's records).
#ifndef BRENVIK_TESTS_INITIALIZE_CHECK_H
#define BRENVIK_TESTS_INITIALIZE_CHECK_H

#include <gtest/gtest.h>

#include <cstring>

namespace brenvik_test {

template <typename Instance, typename Initialize>
void expectInitializeZeroesOnlyItsInstance(Initialize initialize)
{
    struct Guarded {
        unsigned char before[16];
        Instance instance;
        unsigned char after[16];
    } g;
    std::memset(&g, 0x5A, sizeof g);
    const char* const sentinelText = "sentinel";
    const char* errorText = sentinelText;

    initialize(&errorText, &g.instance.object, &g.instance.signals, &g.instance.states);

    EXPECT_EQ(g.instance.object.errorTextSlot, &errorText);
    EXPECT_EQ(errorText, sentinelText) << "the slot is stored, never written";
    const decltype(g.instance.signals) zeroSignals{};
    const decltype(g.instance.states) zeroStates{};
    EXPECT_EQ(std::memcmp(&g.instance.signals, &zeroSignals, sizeof zeroSignals), 0);
    EXPECT_EQ(std::memcmp(&g.instance.states, &zeroStates, sizeof zeroStates), 0);
    for (unsigned char byte : g.before)
        ASSERT_EQ(byte, 0x5A);
    for (unsigned char byte : g.after)
        ASSERT_EQ(byte, 0x5A);
}

} // namespace brenvik_test

#endif
