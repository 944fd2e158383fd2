#include "Plot.h"

#include "CsvDetail.h"
#include "Errors.h"
#include "TextDetail.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace modelhost {
namespace {

enum class ImageFormat { Png, Svg };

ImageFormat formatOf(const std::string& output) {
    std::string extension = std::filesystem::path(output).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
    if (extension == ".png")
        return ImageFormat::Png;
    if (extension == ".svg")
        return ImageFormat::Svg;
    throw InputError(output + ": a plot must be an .svg or a .png file");
}

constexpr int kWidth = 1000;
constexpr int kPanelHeight = 280;

} // namespace

std::string gnuplotLiteral(std::string_view text) {
    std::string literal = "'";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
            throw InputError("plot: " + detail::quoted(text) + " holds a control character");
        if (c == '\'')
            literal += '\'';
        literal += c;
    }
    return literal + "'";
}

PlotDataShape scanPlotData(const std::string& dataCsv) {
    std::ifstream in(dataCsv, std::ios::binary);
    if (!in)
        throw RunError(dataCsv + ": cannot open the plot data: " + std::strerror(errno));
    detail::CsvReader reader(in, dataCsv);
    std::vector<detail::CsvField> fields;
    if (!reader.next(fields))
        throw RunError(dataCsv + ": the plot data is empty");
    PlotDataShape shape;
    for (const detail::CsvField& field : fields)
        shape.columns.emplace_back(field.text);
    shape.hasFiniteValue.assign(shape.columns.size(), false);
    while (reader.next(fields)) {
        ++shape.rows;
        for (std::size_t i = 0; i < fields.size() && i < shape.columns.size(); ++i) {
            if (shape.hasFiniteValue[i])
                continue;
            double value;
            shape.hasFiniteValue[i] = detail::parseNumber(fields[i].text, value) == detail::NumberProblem::None &&
                                      std::isfinite(value);
        }
    }
    return shape;
}

std::string makePlotScript(const PlotRequest& request, const PlotDataShape& data, std::string_view imagePath) {
    const ImageFormat format = formatOf(request.output);
    gnuplotLiteral(request.output); // the image is written next to it, under a name derived from it
    const auto indexOf = [&](const std::string& name) {
        const auto found = std::find(data.columns.begin(), data.columns.end(), name);
        if (found == data.columns.end())
            throw InputError(request.dataCsv + ": no column " + detail::quoted(name) + " to plot");
        return static_cast<std::size_t>(found - data.columns.begin());
    };
    const auto columnOf = [&](const std::string& name) { return indexOf(name) + 1; };
    const std::size_t timeColumn = columnOf("time");

    struct Panel {
        PlotSeries::Group group;
        const char* title;
    };
    const Panel panels[] = {{PlotSeries::Group::Input, "Inputs"},
                            {PlotSeries::Group::Output, "Outputs"},
                            {PlotSeries::Group::Signal, "Signals"}};
    int panelCount = 0;
    for (const Panel& panel : panels)
        panelCount += std::any_of(request.series.begin(), request.series.end(),
                                  [&](const PlotSeries& s) { return s.group == panel.group; });
    if (panelCount == 0)
        throw InputError(request.output + ": nothing to plot");

    // Absolute paths: gnuplot reads a file name starting with '<' as a command to run and an
    // output starting with '|' as a pipe; one starting with '/' is always a plain file.
    const std::string dataFile = gnuplotLiteral(std::filesystem::absolute(request.dataCsv).string());
    const std::string size = std::to_string(kWidth) + "," + std::to_string(kPanelHeight * panelCount);

    std::string script;
    script += "set encoding utf8\n";
    if (format == ImageFormat::Png)
        script += "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {\n"
                  "  set terminal pngcairo noenhanced size " + size + " font 'sans,10'\n"
                  "} else {\n"
                  "  set terminal png noenhanced size " + size + "\n"
                  "}\n";
    else
        script += "set terminal svg noenhanced size " + size + " font 'sans,10' background rgb 'white'\n";
    script += "set output " + gnuplotLiteral(std::filesystem::absolute(std::string(imagePath)).string()) + "\n";
    // Fixed margins keep the time axes of all panels aligned; the right one holds the legend.
    std::size_t longestName = 0;
    for (const PlotSeries& series : request.series)
        longestName = std::max(longestName, series.name.size());
    const std::size_t rightMargin = std::clamp<std::size_t>(longestName + 10, 16, 60);
    script += "set datafile separator comma\n"
              "set grid\n"
              "set key outside right top\n"
              "set offsets graph 0, 0, 0.05, 0.05\n"
              "set lmargin 12\n"
              "set rmargin " + std::to_string(rightMargin) + "\n"
              "set multiplot layout " + std::to_string(panelCount) + ",1\n";
    // gnuplot cannot scale an axis without a single finite value: give such axes a range.
    const bool timeHasValues = data.hasFiniteValue.size() > timeColumn - 1 && data.hasFiniteValue[timeColumn - 1];
    if (!timeHasValues)
        script += "set xrange [0:1]\n";
    int panelsDrawn = 0;
    for (const Panel& panel : panels) {
        std::string plot;
        bool anyFinite = false;
        for (const PlotSeries& series : request.series) {
            if (series.group != panel.group)
                continue;
            const std::size_t index = indexOf(series.name);
            anyFinite = anyFinite || (index < data.hasFiniteValue.size() && data.hasFiniteValue[index]);
            plot += plot.empty() ? "plot " : ", \\\n     ";
            plot += dataFile + " skip 1 using " + std::to_string(timeColumn) + ":" + std::to_string(columnOf(series.name)) +
                    " with steps title " + gnuplotLiteral(series.name);
        }
        if (plot.empty())
            continue;
        const bool last = ++panelsDrawn == panelCount;
        script += std::string("set title '") + panel.title + "'\n" + (last ? "set xlabel 'time [s]'\n" : "") +
                  (anyFinite ? "set autoscale y\n" : "set yrange [-1:1]\n") + plot + "\n";
    }
    script += "unset multiplot\n"
              "unset output\n";
    return script;
}

#ifdef _WIN32

void renderPlot(const PlotRequest& request) {
    formatOf(request.output);
    throw RunError("gnuplot not found: install gnuplot-nox (plotting needs the native Linux build of modelhost)");
}

#else

namespace {

// gnuplot's messages, kept in an unnamed temporary file so the child can never block on them.
class CapturedOutput {
public:
    CapturedOutput() : file_(std::tmpfile()) {
        if (!file_)
            throw RunError(std::string("cannot create a temporary file for gnuplot's messages: ") + std::strerror(errno));
    }
    ~CapturedOutput() { std::fclose(file_); }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    int fd() const { return fileno(file_); }
    std::string text() const {
        std::string content;
        std::rewind(file_);
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0 && content.size() < 8192)
            content.append(buffer, got);
        while (!content.empty() && (content.back() == '\n' || content.back() == ' '))
            content.pop_back();
        return content;
    }

private:
    std::FILE* file_;
};

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor() { reset(); }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Runs gnuplot with `script` on its standard input; returns its exit status, messages in `messages`.
int runGnuplot(const std::string& script, const CapturedOutput& messages) {
    // A socket rather than a pipe, so a gnuplot that quits early costs a failed send, not SIGPIPE.
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0)
        throw RunError(std::string("cannot start gnuplot: ") + std::strerror(errno));
    FileDescriptor ours(sockets[0]), theirs(sockets[1]);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, theirs.get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, messages.fd(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, messages.fd(), STDERR_FILENO);
    char program[] = "gnuplot";
    char* argv[] = {program, nullptr};
    pid_t child;
    const int spawned = posix_spawnp(&child, program, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        if (spawned == ENOENT)
            throw RunError("gnuplot not found: install gnuplot-nox");
        throw RunError(std::string("cannot start gnuplot: ") + std::strerror(spawned));
    }
    theirs.reset();

    for (std::size_t sent = 0; sent < script.size();) {
        const ssize_t n = ::send(ours.get(), script.data() + sent, script.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // gnuplot has gone; its status and messages say why
        sent += static_cast<std::size_t>(n);
    }
    ours.reset();

    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            throw RunError(std::string("waiting for gnuplot: ") + std::strerror(errno));
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

} // namespace

void renderPlot(const PlotRequest& request) {
    formatOf(request.output);
    const std::string temporary = request.output + ".tmp" + std::to_string(::getpid());
    const std::string script = makePlotScript(request, scanPlotData(request.dataCsv), temporary);

    const CapturedOutput messages;
    const int status = runGnuplot(script, messages);
    std::error_code sizeError;
    const bool written = status == 0 && std::filesystem::file_size(temporary, sizeError) > 0 && !sizeError;
    std::error_code renameError;
    if (written)
        std::filesystem::rename(temporary, request.output, renameError);
    if (!written || renameError) {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        if (renameError)
            throw RunError(request.output + ": cannot write the plot: " + renameError.message());
        const std::string text = messages.text();
        throw RunError(request.output + ": gnuplot failed" + (status != 0 ? " (exit " + std::to_string(status) + ")" : "") +
                       (text.empty() ? std::string() : ":\n" + text));
    }
}

#endif

} // namespace modelhost
