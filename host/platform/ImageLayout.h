// Where a loaded library keeps its writable data, read from its file's headers: the parts of
// the image that a snapshot saves and restores, the words that the loader fills in (which
// belong to the instance, not to the model), and a hash of the parts that never change.
// Read from the file (ELF program headers and dynamic section, PE section table and data
// directories), never from the mapped image, so that the same file gives the same layout in
// every instance, wherever it is loaded.
#pragma once

#include "LibraryFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace modelhost {

// Offsets and sizes count from the start of the image as it is mapped: the lowest segment's
// page (ELF) or the image base (PE).
struct ImageRange {
    std::uint64_t offset = 0;     // in the image
    std::uint64_t size = 0;       // bytes in memory
    std::uint64_t fileOffset = 0; // where its initial bytes are in the file
    std::uint64_t fileSize = 0;   // how many of them the file holds (the rest starts as zeros)
};

struct ImageLayout {
    unsigned pointerSize = 0;     // 4 or 8
    std::uint64_t imageStart = 0; // the link-time address of offset 0 (ELF; 0 for PE, whose offsets are RVAs)
    std::uint64_t imageSize = 0;  // from the image's start to the end of its last segment
    // Writable after loading, in order of offset: ELF PT_LOAD segments with PF_W less the part
    // made read-only after relocation (PT_GNU_RELRO); PE sections with IMAGE_SCN_MEM_WRITE.
    std::vector<ImageRange> writable;
    // Offsets of the pointer-sized words within `writable` that the loader writes: every
    // relocation of the dynamic section's tables (relative, symbolic, PLT, RELR), the words
    // of the PLT's GOT header, every PE base relocation and the PE TLS index. Sorted, unique.
    std::vector<std::uint64_t> loaderWords;
    // FNV-1a (64 bits) of the file's bytes of every segment (ELF) or of the headers and every
    // section (PE) as the file holds them, before relocation: the same in every instance of
    // one build, another for any other build. Symbols and debug information are left out.
    std::uint64_t imageHash = 0;
};

// Throws RunError naming `path` when the headers are not those of an ELF or PE library
// that this reader understands.
ImageLayout readImageLayout(const std::string& path, std::uint64_t fileBytes, const ReadAt& read);

// Adds to `layout.loaderWords` every aligned pointer-sized word of the writable ranges that
// differs, in the image mapped at `image`, from the file's initial bytes (zeros past them):
// what the loader and the library's start-up code (constructors, DllMain, the C runtime's
// tables) wrote before the library was first called. Called once, right after loading.
void addChangedWords(ImageLayout& layout, const unsigned char* image, const std::string& path, std::uint64_t fileBytes,
                     const ReadAt& read);

// Copies out of and into a loaded image's writable data. That data holds the library's
// variables and what lies between them; a library built with AddressSanitizer keeps its
// variables' red zones there, so these copies are left unchecked by it (and the only
// accesses to the image that are).
void readImage(void* to, const unsigned char* from, std::size_t size);
void writeImage(unsigned char* to, const void* from, std::size_t size);

// FNV-1a, 64 bits, continuing from `hash` (0xcbf29ce484222325 to start).
std::uint64_t fnv1a64(const void* data, std::size_t size, std::uint64_t hash = 0xcbf29ce484222325ull);

} // namespace modelhost
