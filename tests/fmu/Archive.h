// Unzipping an FMU into a folder, as an importer does, for the native importer tests.
#pragma once

#include <filesystem>
#include <string>

namespace fmutest {

// Throws std::runtime_error naming the archive and the entry that cannot be extracted.
void unzip(const std::string& archive, const std::filesystem::path& folder);

} // namespace fmutest
