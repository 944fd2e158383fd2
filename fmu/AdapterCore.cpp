/*
 * Turns what an importer hands over, a resources location and communication steps, into a checked
 * library instance and tick counts. A URI becomes a path, the path leads to the one library for
 * the platform, and that library is opened and compared with the FMU's token before use. A step is
 * first judged by stepWindow, which reports refusals as text; runTicks then advances the instance
 * and throws on failure. Nothing here keeps state between calls.
 */
#include "AdapterCore.h"

#include "Errors.h"
#include "Execution.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

namespace modelhost::fmu {

namespace fs = std::filesystem;

namespace {

// Paths are UTF-8 in std::string throughout modelhost.
fs::path fromUtf8(const std::string& text)
{
    // Going through char8_t makes the path read the bytes as UTF-8 even where the native narrow
    // encoding is another one, as on Windows.
    return fs::path(std::u8string(text.begin(), text.end()));
}
std::string toUtf8(const fs::path& path)
{
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

} // namespace

std::string pathFromUri(std::string uri)
{
    if (uri.rfind("file://localhost/", 0) == 0) {
        uri = uri.substr(16);
    } else if (uri.rfind("file:///", 0) == 0) {
        uri = uri.substr(7);
    } else if (uri.rfind("file:/", 0) == 0) {
        uri = uri.substr(5);
    }
    std::string path;
    for (std::size_t i = 0; i < uri.size(); ++i) {
        // An escape needs two hex digits, so "%20" becomes a space while "%zz" or a trailing "%2"
        // is copied as it stands.
        if (uri[i] == '%' && i + 2 < uri.size() && std::isxdigit(static_cast<unsigned char>(uri[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(uri[i + 2]))) {
            path += static_cast<char>(std::stoi(uri.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            path += uri[i];
        }
    }
#ifdef _WIN32
    if (path.size() >= 3 && path[0] == '/' && path[2] == ':') {
        path.erase(0, 1); // "/C:/x" names drive C:
    }
#endif
    return path;
}

std::string findLibrary(const std::string& resources, const std::string& platform, const std::string& extension)
{
    const fs::path folder = fromUtf8(resources) / platform;
    std::error_code error;
    if (!fs::is_directory(folder, error)) {
        throw RunError("no folder " + toUtf8(folder) + " for this platform's model library");
    }
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        // The extension is compared with its leading dot, as in ".so", and case counts.
        if (entry.path().extension() == extension) {
            found.push_back(entry.path());
        }
    }
    if (found.size() != 1) {
        throw RunError(toUtf8(folder) + " holds " + std::to_string(found.size()) + " " + extension +
                       " files; it must hold exactly one model library");
    }
    return toUtf8(found.front());
}

std::unique_ptr<LocalInstance> openInstance(const std::string& path, const std::string& token, const char* tokenName,
                                            const std::function<std::string(const LibraryDescription&)>& tokenOf)
{
    std::unique_ptr<LocalInstance> instance = LocalInstance::open(path);
    const std::string actual = tokenOf(tablesOf(*instance));
    // On a mismatch the throw also releases the instance just opened.
    if (actual != token) {
        throw RunError("the model library " + path + " does not match this FMU: its tables give the " + tokenName + " " +
                       actual + ", modelDescription.xml has " + token + " (the library was changed after packaging)");
    }
    return instance;
}

void runTicks(LocalInstance& instance, std::int64_t ticks, RowObserver* rows)
{
    Execution execution(instance);
    if (rows != nullptr) {
        execution.addObserver(*rows, 1);
    }
    // An observer has to be added before this call, since the ticks run inside it.
    const ExecutionResult result = execution.run(ticks);
    if (result.failure) {
        throw LibraryFailure(*result.failure);
    }
}

std::string number(double value)
{
    // Seventeen significant digits tell any two doubles apart, so 0.1 shows as
    // 0.10000000000000001. The longest result has 24 characters and fits.
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

std::string nullArrays(const char* function, std::size_t count, const void* references, const void* values)
{
    // Null arrays are accepted when count is 0.
    if (count > 0 && (references == nullptr || values == nullptr)) {
        return std::string(function) + ": null value-reference or value array for " + std::to_string(count) + " variables";
    }
    return {};
}

StepWindow stepWindow(const TickClock& clock, double startTime, double now, double t, double h, bool stopTimeDefined,
                      double stopTime, const char* setup)
{
    StepWindow window;
    if (!std::isfinite(h) || !(h > 0.0)) {
        window.error = "the communication step size " + number(h) + " must be finite and greater than 0";
        return window;
    }
    // The finite test is needed because a NaN makes the comparison false and would pass as a
    // match.
    if (!std::isfinite(t) || std::fabs(t - now) > clock.tolerance()) {
        window.error = "the communication point " + number(t) + " is not the FMU's time " + number(now) +
                       " (the previous communication point plus its step size)";
        return window;
    }
    window.end = t + h;
    // Within the clock's tolerance: a step that an importer's sum of steps ends at the stop
    // time ends there.
    if (stopTimeDefined && window.end > stopTime + clock.tolerance()) {
        window.error = "the step from " + number(t) + " to " + number(window.end) + " ends after the stop time " +
                       number(stopTime) + " set by " + setup;
        return window;
    }
    // Ticks count from the start time: start 2, t 2.5 and h 0.5 ask for the first tick at or after
    // 1.0.
    window.endTick = clock.firstTickAtOrAfter(window.end - startTime);
    // Here end and endTick are already filled in, so a caller must look at error before using
    // them.
    if (window.endTick == kNeverTick || !std::isfinite(window.end)) {
        window.error = "the step to " + number(window.end) + " lies beyond the model's clock";
    }
    return window;
}

} // namespace modelhost::fmu
