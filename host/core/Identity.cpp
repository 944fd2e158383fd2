/*
 * Reduces a library's tables to 128 bits by writing them out as text and hashing that text twice.
 * Any change to the words, separators, number formats or row order of the text changes the hash,
 * which then no longer matches one taken before.
 */
#include "Identity.h"

#include "ImageLayout.h"

#include <cstdio>
#include <cstring>

namespace modelhost {

namespace {

std::string hex32(std::uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

} // namespace

TablesHash tablesHash(const LibraryDescription& library, std::string_view variant)
{
    // A canonical text of everything that identifies the model, one line per row.
    std::string text = "version";
    for (std::uint8_t byte : library.version) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", static_cast<unsigned>(byte));
        text += hex;
    }
    text += '\n';
    for (const ModelRow& model : library.models) {
        // The bits go into the text, not a decimal, so periods that differ only in the last bit
        // stay distinct.
        std::uint32_t bits;
        std::memcpy(&bits, &model.period, sizeof bits);
        text += "model " + std::to_string(model.modelId) + " " + hex32(bits) + " " + model.name + "\n";
    }
    for (const PortRow* port : library.allPorts()) {
        text += std::string(groupName(port->group)) + " " + std::to_string(port->modelId) + " " +
                std::to_string(port->blockId) + " " + std::to_string(port->kind) + " " + port->name + "\n";
    }
    // An empty variant adds no line and so hashes like the default argument.
    if (!variant.empty()) {
        text += "variant " + std::string(variant) + "\n";
    }
    // Two runs from different offsets give 128 bits.
    TablesHash hash;
    hash.a = fnv1a64(text.data(), text.size());
    // Starts from a value derived from a, so a has to be computed first.
    hash.b = fnv1a64(text.data(), text.size(), hash.a ^ 0x9e3779b97f4a7c15ull);
    return hash;
}

std::string TablesHash::guid() const
{
    char guid[48];
    // With a = 0x0123456789abcdef and b = 0xfedcba9876543210 this gives
    // {01234567-89ab-cdef-fedc-ba9876543210}.
    std::snprintf(guid, sizeof guid, "{%08x-%04x-%04x-%04x-%04x%08x}", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                  static_cast<unsigned>(b >> 48), static_cast<unsigned>((b >> 32) & 0xffff),
                  static_cast<unsigned>(b & 0xffffffffu));
    return guid;
}

} // namespace modelhost
