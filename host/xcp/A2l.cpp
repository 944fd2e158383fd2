/*
 * Writes the A2L text that tells a measurement tool how to reach a model's ports over XCP, and
 * turns port names into A2L identifiers and back. writeA2l builds the text in one pass: the
 * grammar of the XCP blocks, the protocol and DAQ settings with their events and transports, then
 * one object per port. A port's address follows from its row alone, and its identifier from its
 * name alone. Nothing is kept between calls, so equal descriptions give equal text.
 */
#include "A2l.h"

#include "Number.h"
#include "XcpSlave.h"

#include <cstdio>
#include <sstream>

namespace modelhost::xcp {
namespace {

// Compares ASCII ranges itself, as std::isalnum depends on the locale and the identifiers must
// not.
bool isAlnum(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Takes upper-case digits only, the form a2lIdentifier writes; a lower-case digit gives -1 like
// any other character.
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A string in an A2L file: '"' and '\' escaped, bytes outside printable ASCII as \xHH... not
// allowed there: the tables' names are printable ASCII already.
std::string quoted(std::string_view text)
{
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Always eight digits, padded with zeros: 4096 gives 0x00001000.
std::string hex32(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return text;
}

// The index is the unit code, in the same order as the unit enum of the A2ML block: 3 is UNIT_1US,
// 6 is UNIT_1MS. A code past the table falls back to the longest unit.
const char* unitName(std::uint8_t unit)
{
    static const char* const names[] = {"UNIT_1NS",   "UNIT_10NS", "UNIT_100NS", "UNIT_1US",   "UNIT_10US",
                                        "UNIT_100US", "UNIT_1MS",  "UNIT_10MS",  "UNIT_100MS", "UNIT_1S"};
    return unit < 10 ? names[unit] : "UNIT_1S";
}

} // namespace

// Makes an identifier that can be turned back into the name: "2nd_gain" becomes _32nd__gain. After
// a single '_' comes either another '_' or two hex digits, so no two names share an identifier. An
// empty name gives an empty identifier.
std::string a2lIdentifier(std::string_view name)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '_') {
            out += "__";
        } else if (isAlnum(c) && !(i == 0 && c >= '0' && c <= '9')) {
            // A digit is kept except in first place, where an identifier may not have one.
            out += c;
        } else {
            // char may be signed: without the cast a byte such as 0xC3 could be negative and index
            // outside the digits. As unsigned it is written _C3.
            const auto byte = static_cast<unsigned char>(c);
            out += '_';
            out += digits[byte >> 4];
            out += digits[byte & 15];
        }
    }
    return out;
}

// Undoes a2lIdentifier. The result is empty for text that function would not have written, and for
// an empty identifier.
std::string nameOfA2lIdentifier(std::string_view identifier)
{
    std::string out;
    for (std::size_t i = 0; i < identifier.size(); ++i) {
        const char c = identifier[i];
        if (c != '_') {
            if (!isAlnum(c) || (i == 0 && c >= '0' && c <= '9'))
                return {};
            out += c;
            continue;
        }
        // The doubled '_' is tested first, and its second half skipped, so that it is not read as
        // the start of an escape.
        if (i + 1 < identifier.size() && identifier[i + 1] == '_') {
            out += '_';
            ++i;
            continue;
        }
        // The length test comes first, so an escape cut off at the end, such as "_2", is refused
        // without reading past the text.
        if (i + 2 >= identifier.size() || hexValue(identifier[i + 1]) < 0 || hexValue(identifier[i + 2]) < 0)
            return {};
        out += static_cast<char>(hexValue(identifier[i + 1]) * 16 + hexValue(identifier[i + 2]));
        i += 2;
    }
    // Encoding again refuses escapes that were not needed: "_41" decodes to "A", whose identifier
    // is "A" and not "_41". Each name thus has exactly one accepted identifier.
    return a2lIdentifier(out) == identifier ? out : std::string();
}

// Everything is streamed in file order and returned as one string. The IF_DATA blocks have to keep
// the order and types of the fields in the A2ML text, and the port loop relies on the record
// layout and conversion written before it.
std::string writeA2l(const A2lDescription& d)
{
    // An empty module name would leave PROJECT and MODULE without an identifier, so "model" stands
    // in; the quoted texts keep the name as given.
    const std::string module = a2lIdentifier(d.module.empty() ? "model" : d.module);
    const TimestampUnit timestamp = timestampUnitFor(d.basePeriod);
    std::ostringstream a;
    a << "/* A2L of " << d.module << ", written by modelhost a2l from the library's tables.\n"
      << "   Memory: every port is a binary32 (FLOAT32_IEEE, little-endian) at address extension 0,\n"
      << "   in row order from " << hex32(kPortBase) << ": inputs, outputs, signals, 4 bytes each.\n"
      << "   The addresses depend on the tables only, so this file fits every server of the same build.\n"
      << "   Names: letters and digits stay; '_' is written \"__\", any other character (and a leading\n"
      << "   digit) '_' and its two hex digits, e.g. \"Model/Sum\" is Model_2FSum. Each object's comment\n"
      << "   gives the port's own name. */\n";
    a << "ASAP2_VERSION 1 71\n";
    a << "/begin PROJECT " << module << " " << quoted(d.module) << "\n";
    a << "  /begin HEADER " << quoted("written by modelhost") << "\n    VERSION " << quoted(d.version)
      << "\n  /end HEADER\n";
    a << "  /begin MODULE " << module << " "
      << quoted(d.module + ", tables version " + d.version + (d.build.empty() ? "" : ", build " + d.build)) << "\n";

    // The grammar by which a tool parses the IF_DATA XCP blocks below. PROTOCOL_LAYER, for
    // example, has eight uint, a uchar and a uint, which are the ten numbers written for it
    // further down. A field added, dropped or moved there needs the same change here.
    a << "    /begin A2ML\n"
      << "      block \"IF_DATA\" taggedunion if_data {\n"
      << "        \"XCP\" struct {\n"
      << "          taggedstruct {\n"
      << "            block \"PROTOCOL_LAYER\" struct {\n"
      << "              uint; uint; uint; uint; uint; uint; uint; uint; uchar; uint;\n"
      << "              enum { \"BYTE_ORDER_MSB_LAST\" = 0, \"BYTE_ORDER_MSB_FIRST\" = 1 };\n"
      << "              enum { \"ADDRESS_GRANULARITY_BYTE\" = 1, \"ADDRESS_GRANULARITY_WORD\" = 2,\n"
      << "                     \"ADDRESS_GRANULARITY_DWORD\" = 4 };\n"
      << "              taggedstruct { (\"OPTIONAL_CMD\" enum { \"GET_COMM_MODE_INFO\" = 251, \"GET_ID\" = 250,\n"
      << "                \"SET_MTA\" = 246, \"UPLOAD\" = 245, \"SHORT_UPLOAD\" = 244, \"BUILD_CHECKSUM\" = 243,\n"
      << "                \"DOWNLOAD\" = 240, \"SHORT_DOWNLOAD\" = 237, \"GET_DAQ_LIST_MODE\" = 223,\n"
      << "                \"GET_DAQ_CLOCK\" = 220, \"GET_DAQ_PROCESSOR_INFO\" = 218,\n"
      << "                \"GET_DAQ_RESOLUTION_INFO\" = 217, \"GET_DAQ_EVENT_INFO\" = 215, \"FREE_DAQ\" = 214,\n"
      << "                \"ALLOC_DAQ\" = 213, \"ALLOC_ODT\" = 212, \"ALLOC_ODT_ENTRY\" = 211 })*; };\n"
      << "            };\n"
      << "            block \"DAQ\" struct {\n"
      << "              enum { \"STATIC\" = 0, \"DYNAMIC\" = 1 }; uint; uint; uchar;\n"
      << "              enum { \"OPTIMISATION_TYPE_DEFAULT\" = 0 };\n"
      << "              enum { \"ADDRESS_EXTENSION_FREE\" = 0, \"ADDRESS_EXTENSION_ODT\" = 1,\n"
      << "                     \"ADDRESS_EXTENSION_DAQ\" = 3 };\n"
      << "              enum { \"IDENTIFICATION_FIELD_TYPE_ABSOLUTE\" = 0 };\n"
      << "              enum { \"GRANULARITY_ODT_ENTRY_SIZE_DAQ_BYTE\" = 1 }; uchar;\n"
      << "              enum { \"NO_OVERLOAD_INDICATION\" = 0, \"OVERLOAD_INDICATION_PID\" = 1,\n"
      << "                     \"OVERLOAD_INDICATION_EVENT\" = 2 };\n"
      << "              taggedstruct {\n"
      << "                \"PRESCALER_SUPPORTED\";\n"
      << "                block \"TIMESTAMP_SUPPORTED\" struct { uint;\n"
      << "                  enum { \"NO_TIME_STAMP\" = 0, \"SIZE_BYTE\" = 1, \"SIZE_WORD\" = 2, \"SIZE_DWORD\" = 4 };\n"
      << "                  enum { \"UNIT_1NS\" = 0, \"UNIT_10NS\" = 1, \"UNIT_100NS\" = 2, \"UNIT_1US\" = 3,\n"
      << "                         \"UNIT_10US\" = 4, \"UNIT_100US\" = 5, \"UNIT_1MS\" = 6, \"UNIT_10MS\" = 7,\n"
      << "                         \"UNIT_100MS\" = 8, \"UNIT_1S\" = 9 }; };\n"
      << "                (block \"EVENT\" struct { char[101]; char[9]; uint;\n"
      << "                  enum { \"DAQ\" = 1, \"STIM\" = 2, \"DAQ_STIM\" = 3 }; uchar; uchar; uchar; uchar; })*;\n"
      << "              };\n"
      << "            };\n"
      << "            block \"DAQ_EVENT\" taggedunion { block \"FIXED_EVENT_LIST\" taggedstruct {\n"
      << "              (\"EVENT\" uint)*; }; };\n"
      << "            block \"XCP_ON_TCP_IP\" struct { uint; uint; taggedunion { \"ADDRESS\" char[256]; }; };\n"
      << "            block \"XCP_ON_UDP_IP\" struct { uint; uint; taggedunion { \"ADDRESS\" char[256]; }; };\n"
      << "          };\n"
      << "        };\n"
      << "      };\n"
      << "    /end A2ML\n";

    a << "    /begin MOD_PAR " << quoted("") << "\n      VERSION " << quoted(d.version) << "\n"
      << "      NO_OF_INTERFACES 1\n    /end MOD_PAR\n";
    // Alignments of 1 tell the tool to assume no padding; the addresses of the objects are written
    // out in full anyway.
    a << "    /begin MOD_COMMON " << quoted("") << "\n      BYTE_ORDER MSB_LAST\n      ALIGNMENT_BYTE 1\n"
      << "      ALIGNMENT_WORD 1\n      ALIGNMENT_LONG 1\n      ALIGNMENT_FLOAT32_IEEE 1\n    /end MOD_COMMON\n";

    a << "    /begin IF_DATA XCP\n";
    // The cast makes the limit print as a number; a byte-wide constant would be streamed as a
    // character.
    a << "      /begin PROTOCOL_LAYER\n        0x0100 2000 2000 2000 2000 2000 2000 2000 " << static_cast<int>(kMaxCto)
      << " " << kMaxDto << "\n        BYTE_ORDER_MSB_LAST\n"
      << "        ADDRESS_GRANULARITY_BYTE\n";
    // Each command here must also be in the OPTIONAL_CMD enum of the A2ML block, or the tool
    // cannot parse the entry.
    for (const char* command :
         {"GET_COMM_MODE_INFO", "GET_ID", "SET_MTA", "UPLOAD", "SHORT_UPLOAD", "BUILD_CHECKSUM", "DOWNLOAD",
          "SHORT_DOWNLOAD", "GET_DAQ_LIST_MODE", "GET_DAQ_CLOCK", "GET_DAQ_PROCESSOR_INFO", "GET_DAQ_RESOLUTION_INFO",
          "GET_DAQ_EVENT_INFO", "FREE_DAQ", "ALLOC_DAQ", "ALLOC_ODT", "ALLOC_ODT_ENTRY"})
        a << "        OPTIONAL_CMD " << command << "\n";
    a << "      /end PROTOCOL_LAYER\n";
    // The number of events announced here equals the number of EVENT blocks below, as both come
    // from d.events.
    a << "      /begin DAQ\n        DYNAMIC " << kMaxDaqLists << " " << d.events.size() << " 0\n"
      << "        OPTIMISATION_TYPE_DEFAULT\n        ADDRESS_EXTENSION_DAQ\n"
      << "        IDENTIFICATION_FIELD_TYPE_ABSOLUTE\n        GRANULARITY_ODT_ENTRY_SIZE_DAQ_BYTE\n        "
      << static_cast<int>(kMaxOdtEntrySize) << "\n        OVERLOAD_INDICATION_EVENT\n        PRESCALER_SUPPORTED\n"
      << "        /begin TIMESTAMP_SUPPORTED\n          " << timestamp.ticks << " SIZE_DWORD " << unitName(timestamp.unit)
      << "\n        /end TIMESTAMP_SUPPORTED\n"
      << "        /* the DAQ clock counts the session's ticks of " << shortestText(d.basePeriod) << " s (binary32 "
      << hexText(bitsOf(d.basePeriod)) << "), not the wall clock */\n";
    // An event's number is its index in d.events. The measurements refer to events by number, so
    // reordering the events means changing baseEvent and the models' event too.
    for (std::size_t e = 0; e < d.events.size(); ++e) {
        std::uint8_t cycle = 0, unit = 0;
        eventCycleFor(d.events[e].period, cycle, unit);
        // Cycle and unit are one byte each, so the comment in the file also gives the period
        // itself, with its exact bits.
        a << "        /* event " << e << ": period " << shortestText(d.events[e].period) << " s, binary32 "
          << hexText(bitsOf(d.events[e].period)) << " */\n";
        // The A2ML text declares the name as char[101], so it is cut to 100 characters. The cut
        // comes before the quoting, which means it cannot split an escape or lose the closing
        // quote.
        a << "        /begin EVENT " << quoted(d.events[e].name.substr(0, 100)) << " \"E" << e << "\""
          << " " << e << " DAQ 0xFF " << static_cast<int>(cycle) << " " << static_cast<int>(unit) << " 0\n"
          << "        /end EVENT\n";
    }
    a << "      /end DAQ\n";
    // A transport is described only if it has a port above 0. Both may be present, and then they
    // share the one address.
    if (d.tcpPort > 0)
        a << "      /begin XCP_ON_TCP_IP\n        0x0100 " << d.tcpPort << "\n        ADDRESS " << quoted(d.address)
          << "\n      /end XCP_ON_TCP_IP\n";
    if (d.udpPort > 0)
        a << "      /begin XCP_ON_UDP_IP\n        0x0100 " << d.udpPort << "\n        ADDRESS " << quoted(d.address)
          << "\n      /end XCP_ON_UDP_IP\n";
    a << "    /end IF_DATA\n";

    // Every port object names this layout and the conversion after it: one binary32 value, shown
    // without scaling.
    a << "    /begin RECORD_LAYOUT RL_FLOAT32 FNC_VALUES 1 FLOAT32_IEEE COLUMN_DIR DIRECT\n    /end RECORD_LAYOUT\n";
    a << "    /begin COMPU_METHOD CM_IDENTITY " << quoted("binary32 as it is") << " IDENTICAL \"%15.9\" \"\"\n"
      << "    /end COMPU_METHOD\n";

    for (std::size_t i = 0; i < d.ports.size(); ++i) {
        const A2lPort& port = d.ports[i];
        // A model index outside the list means the port belongs to no model: the comment then
        // leaves the model out and a measurement uses the base event.
        const A2lModel* model = port.model < d.models.size() ? &d.models[port.model] : nullptr;
        // The identifier is hard to read once escaped, so the port's own name leads the comment.
        const std::string comment = port.name + " (" + port.group +
                                    (model ? " of model " + model->name + " id " + std::to_string(model->id) : "") +
                                    ", block id " + std::to_string(port.blockId) + ", kind " + std::to_string(port.kind) +
                                    ")";
        // The row counts all ports, inputs or not, so the order of d.ports fixes the addresses.
        // With 4 bytes a port, row 3 lies 12 bytes after kPortBase.
        const std::uint32_t address = kPortBase + static_cast<std::uint32_t>(i) * kPortSize;
        const std::string name = a2lIdentifier(port.name);
        // An input becomes a CHARACTERISTIC, which a tool may write; any other port becomes a
        // MEASUREMENT, which it reads. The limits in both are the largest finite binary32 values,
        // so they shut out no finite value.
        if (port.input) {
            a << "    /begin CHARACTERISTIC " << name << " " << quoted(comment) << " VALUE " << hex32(address)
              << " RL_FLOAT32 0 CM_IDENTITY -3.4028235e+38 3.4028235e+38\n"
              << "      ECU_ADDRESS_EXTENSION 0\n      DISPLAY_IDENTIFIER " << name << "\n"
              << "    /end CHARACTERISTIC\n";
        } else {
            a << "    /begin MEASUREMENT " << name << " " << quoted(comment)
              << " FLOAT32_IEEE CM_IDENTITY 0 0 -3.4028235e+38 3.4028235e+38\n"
              << "      ECU_ADDRESS " << hex32(address) << "\n      ECU_ADDRESS_EXTENSION 0\n"
              << "      DISPLAY_IDENTIFIER " << name << "\n";
            // Ties the measurement to the event of its model, so that a tool samples it at that
            // model's rate and offers no other event for it.
            a << "      /begin IF_DATA XCP\n        /begin DAQ_EVENT\n          /begin FIXED_EVENT_LIST EVENT "
              << (model ? model->event : d.baseEvent)
              << " /end FIXED_EVENT_LIST\n        /end DAQ_EVENT\n      /end IF_DATA\n";
            a << "    /end MEASUREMENT\n";
        }
    }
    a << "  /end MODULE\n/end PROJECT\n";
    return a.str();
}

} // namespace modelhost::xcp
