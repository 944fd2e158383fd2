// The A2L written from a layout: names mapped reversibly, and a file whose grammar holds
// (every /begin closed by its /end, identifiers and addresses as the slave serves them).
#include "A2l.h"
#include "XcpSlave.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace modelhost::xcp {
namespace {

// An identifier of the A2L grammar: a letter or '_', then letters, digits and '_'.
bool isIdentifier(const std::string& text)
{
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
    if (text.empty() || !letter(text[0]))
        return false;
    for (const char c : text) {
        if (!letter(c) && !(c >= '0' && c <= '9'))
            return false;
    }
    return true;
}

// The text with its /* comments */ blanked and each "string" (with \-escapes) made "".
std::string withoutCommentsAndStrings(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "/*") == 0) {
            const std::size_t end = text.find("*/", i + 2);
            i = end == std::string::npos ? text.size() : end + 1;
            out += ' ';
        } else if (text[i] == '"') {
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != '"')
                j += text[j] == '\\' ? 2 : 1;
            out += "\"\"";
            i = j;
        } else {
            out += text[i];
        }
    }
    return out;
}

TEST(A2lNames, MapReversibly)
{
    struct Case {
        std::string name;
        std::string identifier;
    };
    const Case cases[] = {
        {"Gain", "Gain"},       {"Model/Discrete Filter", "Model_2FDiscrete_20Filter"},
        {"a_b", "a__b"},        {"_", "__"},
        {"a_2Fb", "a__2Fb"}, // a name that looks like an escape stays itself
        {"9lives", "_39lives"}, {"x.y[1]", "x_2Ey_5B1_5D"},
        {"\"q\"", "_22q_22"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(a2lIdentifier(c.name), c.identifier) << c.name;
        EXPECT_TRUE(isIdentifier(c.identifier)) << c.identifier;
        EXPECT_EQ(nameOfA2lIdentifier(c.identifier), c.name) << c.identifier;
    }
    for (const char* notOne : {"_", "a_", "a_2", "a_2f", "_41", "9x", "a b", "_ZZ"})
        EXPECT_EQ(nameOfA2lIdentifier(notOne), "") << notOne;
}

A2lDescription twoModels()
{
    A2lDescription d;
    d.module = "Brenvik";
    d.version = "00 06 09 00 a3 01 00 00";
    d.basePeriod = 0.01f;
    d.models = {{"Model", 5, 0.01f, 0}, {"Model1", 6, 0.03f, 1}};
    d.events = {{"Model", 0.01f}, {"Model1", 0.03f}};
    d.ports = {{"Singal", true, "input", 2, 1, 1},
               {"regulator", false, "output", 2, 9, 1},
               {"Model1/Sum", false, "signal", 1, 5, 1}};
    d.tcpPort = 5555;
    d.udpPort = 0;
    return d;
}

TEST(A2lFile, EveryBlockIsClosedAndEveryObjectIsWhereTheSlaveServesIt)
{
    const std::string text = writeA2l(twoModels());
    // Comments out, then the tokens: /begin X must be closed by /end X, innermost first.
    std::istringstream in(withoutCommentsAndStrings(text));
    std::vector<std::string> open;
    std::string token;
    while (in >> token) {
        if (token == "/begin" || token == "/end") {
            std::string what;
            ASSERT_TRUE(in >> what) << token << " at the end of the file";
            if (token == "/begin") {
                open.push_back(what);
            } else {
                ASSERT_FALSE(open.empty()) << "/end " << what << " closes nothing";
                EXPECT_EQ(open.back(), what) << "/end " << what << " closes /begin " << open.back();
                open.pop_back();
            }
        }
    }
    EXPECT_TRUE(open.empty()) << open.size() << " blocks left open";

    EXPECT_NE(text.find("ASAP2_VERSION 1 71"), std::string::npos);
    EXPECT_NE(text.find("/begin CHARACTERISTIC Singal \"Singal (input, block id 1, kind 1)\" VALUE "
                        "0x00010000 RL_FLOAT32"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("/begin MEASUREMENT regulator "), std::string::npos);
    EXPECT_NE(text.find("ECU_ADDRESS 0x00010004"), std::string::npos);
    EXPECT_NE(text.find("/begin MEASUREMENT Model1_2FSum \"Model1/Sum (signal of model Model1 id 6, block id 5, kind 1)\""),
              std::string::npos);
    EXPECT_NE(text.find("ECU_ADDRESS 0x00010008"), std::string::npos);
    // The slow model's signal on its own event; events with their period and bits.
    EXPECT_NE(text.find("/begin FIXED_EVENT_LIST EVENT 1 /end FIXED_EVENT_LIST"), std::string::npos);
    EXPECT_NE(text.find("/begin EVENT \"Model1\" \"E1\" 1 DAQ 0xFF 30 6 0"), std::string::npos);
    EXPECT_NE(text.find("period 0.03 s, binary32 0x3cf5c28f"), std::string::npos);
    EXPECT_NE(text.find("10000 SIZE_DWORD UNIT_1US"), std::string::npos);
    EXPECT_NE(text.find("/begin XCP_ON_TCP_IP\n        0x0100 5555\n        ADDRESS \"127.0.0.1\""), std::string::npos);
    EXPECT_EQ(text.find("XCP_ON_UDP_IP\n"), std::string::npos) << "UDP not offered";
}

} // namespace
} // namespace modelhost::xcp
