/*
 * Extracts a zip archive with libzip in one pass over the entries by index, copying each in blocks
 * of up to 64 KiB to the same relative path under the target folder.
 */
#include "Archive.h"

#include <zip.h>

#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace fmutest {

void unzip(const std::string& archive, const fs::path& folder)
{
    int error = 0;
    zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &error);
    if (zip == nullptr) {
        throw std::runtime_error(archive + ": cannot open the archive (libzip error " + std::to_string(error) + ")");
    }
    const zip_int64_t entries = zip_get_num_entries(zip, 0);
    for (zip_int64_t i = 0; i < entries; ++i) {
        const std::string name = zip_get_name(zip, static_cast<zip_uint64_t>(i), 0);
        const fs::path target = folder / name;
        // A name ending in '/' is a folder entry and has no data to copy.
        if (!name.empty() && name.back() == '/') {
            fs::create_directories(target);
            continue;
        }
        // An archive need not list its folders, and ofstream does not create them, so a file's
        // parent is made first.
        fs::create_directories(target.parent_path());
        zip_file_t* file = zip_fopen_index(zip, static_cast<zip_uint64_t>(i), 0);
        std::ofstream out(target, std::ios::binary);
        char buffer[65536];
        zip_int64_t got;
        while (file != nullptr && (got = zip_fread(file, buffer, sizeof buffer)) > 0) {
            out.write(buffer, got);
        }
        // `file` is tested first because `got` has no value when the entry did not open.
        if (file == nullptr || got < 0 || !out) {
            throw std::runtime_error(archive + ": cannot extract " + name);
        }
        zip_fclose(file);
    }
    zip_close(zip);
}

} // namespace fmutest
