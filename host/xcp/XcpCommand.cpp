/*
 * Declares the command lines of `xcp` and `a2l` and runs them. addXcpCommands() binds the options
 * to the fields of one shared XcpCommandOptions, which the run functions check and complete after
 * parsing. runA2lCommand() opens the library just long enough to read its layout and then writes
 * the text. runXcpCommand() opens a session, connects a server to it, ticks the session on a
 * thread of its own and waits on stopSignal, which is set by a signal or by the end of the ticks.
 * The order open, attach, start, run, stop, join must hold.
 */
#include "XcpCommand.h"

#include "Errors.h"
#include "Inputs.h"
#include "LocalInstance.h"
#include "Number.h"
#include "OutputFile.h"
#include "Platform.h"
#include "Realtime.h"
#include "WorkerInstance.h"
#include "XcpServer.h"
#include "XcpSession.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace modelhost::xcp {

// Parsing alone does not complete these: server.tcp and server.udp come from checkEndpoint(), and
// session.sets, session.reinitAt and session.realtimeFactor are filled in by runXcpCommand() from
// the raw texts kept here.
struct XcpCommandOptions {
    XcpSessionOptions session;
    XcpServerOptions server;
    bool tcpOnly = false;
    bool udpOnly = false;
    bool fast = false;
    // "true" after a --realtime without a value, otherwise the text given for FACTOR.
    std::string realtime;
    CLI::Option* realtimeOption = nullptr;
    int priority = 0;
    double stepTimeout = 0.0;
    std::vector<std::string> sets;
    std::vector<std::string> reinitAt;
    std::string a2lOutput;
    // a2l
    std::string a2lLibrary;
    std::string a2lFile;
    bool a2lInProcess = false;
};

namespace {

// 0 while the server is to run, the signal's number after a signal, -1 when the ticks ended
// without one. Nothing sets it back to 0.
std::atomic<int> stopSignal{0};

// Does no more than an atomic store, because code run from a signal handler must not lock,
// allocate or print.
void requestStop(int signal)
{
    stopSignal.store(signal);
}

// Looks at the text only. Whether it is a well-formed IPv4 address is decided when XcpServer is
// constructed, which throws InputError if not.
bool isLoopbackAddress(const std::string& address)
{
    return address.rfind("127.", 0) == 0;
}

void addEndpointOptions(CLI::App& app, XcpCommandOptions& o)
{
    app.add_option("--port", o.server.port, "the TCP and UDP port (default 5555; 0: any free port, printed)")
        ->type_name("N")
        ->check(CLI::Range(0, 65535));
    app.add_option("--bind", o.server.bind, "the IPv4 address to listen on (default 127.0.0.1: this machine only)")
        ->type_name("ADDR");
    app.add_flag("--tcp", o.tcpOnly, "XCP on TCP only (default: TCP and UDP)");
    app.add_flag("--udp", o.udpOnly, "XCP on UDP only (default: TCP and UDP)");
}

// Neither flag means both transports, so each flag switches off the other one: with --tcp alone,
// tcp becomes !false = true and udp becomes !true = false.
void checkEndpoint(XcpCommandOptions& o)
{
    if (o.tcpOnly && o.udpOnly)
        throw InputError("--tcp and --udp contradict each other: give one, or neither for both");
    o.server.tcp = !o.udpOnly;
    o.server.udp = !o.tcpOnly;
}

} // namespace

XcpCommand addXcpCommands(CLI::App& app)
{
    XcpCommand command;
    // On the heap, because CLI11 keeps references to the fields until the arguments are parsed,
    // which happens after this function has returned. The caller must keep the XcpCommand, or a
    // copy of it, until then.
    command.options = std::make_shared<XcpCommandOptions>();
    XcpCommandOptions& o = *command.options;

    CLI::App* xcp = app.add_subcommand("xcp", "Serve a running session of the library to an XCP master (a "
                                              "calibration tool) on Ethernet: measure its ports, write its inputs");
    command.xcp = xcp;
    xcp->add_option("LIB", o.session.library, "the model library")->required()->type_name("FILE");
    addEndpointOptions(*xcp, o);
    o.realtimeOption = xcp->add_flag("--realtime", o.realtime, "tick in real time, FACTOR times as fast (the default: 1)")
                           ->option_text("[=FACTOR]");
    xcp->add_flag("--fast", o.fast, "tick as fast as possible instead of in real time");
    xcp->add_option("--priority", o.priority, "real time: run the ticks under SCHED_FIFO at N (1..99), as for run")
        ->type_name("N");
    xcp->add_option("--cpu", o.session.cpus, "real time: run the ticks on these CPUs only (2, 0,2-3)")->type_name("LIST");
    xcp->add_option("--step-timeout", o.stepTimeout,
                    "a step (or init) that takes longer is a hang of the instance (default: as for run; 0: no limit)")
        ->type_name("SECONDS");
    xcp->add_flag("--in-process", o.session.inProcess,
                  "run the library inside modelhost, not in a worker process (a fault then ends the server)");
    // An option bound to a vector would otherwise also take the arguments that follow its value,
    // for example the LIB in `--set a=1 model.so`.
    xcp->add_option("--set", o.sets, "a stimulus for an input port, as for run (repeatable)")
        ->type_name("NAME=SPEC")
        ->allow_extra_args(false);
    xcp->add_option("--input", o.session.inputFiles, "stimulus CSV, as for run (repeatable)")
        ->type_name("FILE.csv")
        ->allow_extra_args(false);
    xcp->add_option("--reinit-at", o.reinitAt, "re-init at these times, as for run")
        ->type_name("SECONDS")
        ->allow_extra_args(false);
    xcp->add_option("-o,--output", o.session.output,
                    "record every port of every tick into FILE (.csv, .mat or .mf4), committed when the server stops; "
                    "`modelhost run LIB --input FILE` replays it bit for bit")
        ->type_name("FILE");
    xcp->add_option("--a2l", o.a2lOutput, "also write the A2L the server offers to FILE")->type_name("FILE");
    xcp->footer("Memory as the master sees it: every port a binary32 at address extension 0 from 0x00010000, in row "
                "order (inputs, outputs, signals), 4 bytes each; only inputs can be written, and a write takes effect "
                "at the next tick boundary. GET_ID 4 uploads the A2L. The DAQ clock counts ticks. One master at a time. "
                "XCP has no authentication: whoever reaches the port can read and write the model's inputs.\n"
                "Ctrl-C or SIGTERM stop the server; the recording (-o) is committed.\n"
                "Exit codes: 0 stopped, 1 the library or the server failed, 2 bad input or usage.");

    CLI::App* a2l = app.add_subcommand("a2l", "Write the A2L that `modelhost xcp` serves for the library");
    command.a2l = a2l;
    a2l->add_option("LIB", o.a2lLibrary, "the model library")->required()->type_name("FILE");
    a2l->add_option("-o,--output", o.a2lFile, "the A2L file to write ('-': standard output)")->required()->type_name("FILE");
    addEndpointOptions(*a2l, o);
    a2l->add_flag("--in-process", o.a2lInProcess, "load the library inside modelhost, not in a worker process");
    a2l->footer("The addresses depend on the library's tables only: the file fits every later server of the same "
                "build. Exit codes: 0 written, 1 the library failed, 2 bad input or usage.");
    return command;
}

int runA2lCommand(const XcpCommand& command)
{
    XcpCommandOptions& o = *command.options;
    checkEndpoint(o);
    checkInputFile("", o.a2lLibrary);
    // Catches an output that would overwrite the library before anything is opened. "-" names no
    // file, so there is nothing to check.
    if (o.a2lFile != "-") {
        checkOutputTarget("-o", o.a2lFile);
        checkNotAnInput("-o", o.a2lFile, "the library", o.a2lLibrary);
    }
    std::unique_ptr<ModelInstance> instance;
    if (o.a2lInProcess)
        instance = LocalInstance::open(o.a2lLibrary);
    else
        instance = WorkerInstance::open(o.a2lLibrary, [] {
            WorkerOptions options;
            options.copyThisProcess = true;
            return options;
        }());
    // Port 0 tells the description that a transport is off: --tcp with port 5555 gives 5555 for
    // TCP and 0 for UDP.
    const std::string text = writeA2l(describeForA2l(instance->layout(), o.server.bind, o.server.tcp ? o.server.port : 0,
                                                     o.server.udp ? o.server.port : 0));
    instance->close();
    // Opened only now, with the text complete and the instance closed, so a library that fails
    // throws before the output is touched. A short write throws before commit().
    OutputFile file(o.a2lFile);
    if (std::fwrite(text.data(), 1, text.size(), file.stream()) != text.size())
        throw RunError("-o " + o.a2lFile + ": the A2L could not be written");
    file.commit();
    return kExitOk;
}

int runXcpCommand(const XcpCommand& command)
{
    XcpCommandOptions& o = *command.options;
    checkEndpoint(o);
    if (o.realtimeOption->count() > 0 && o.fast)
        throw InputError("--realtime and --fast contradict each other: the session ticks either in real time or as fast "
                         "as possible");
    // Real time is the default: no option and a bare --realtime both give 1, while --realtime=2.5
    // gives 2.5. With --fast the session's realtimeFactor keeps its initial value.
    if (!o.fast) {
        o.session.realtimeFactor = 1.0;
        if (o.realtimeOption->count() > 0 && o.realtime != "true") {
            // Text that is no number is passed on as NaN. Reading *factor afterwards relies on
            // checkRealtimeFactor() throwing for it.
            const std::optional<double> factor = parseBinary64(o.realtime);
            checkRealtimeFactor(factor.value_or(std::nan("")), "--realtime=" + o.realtime);
            o.session.realtimeFactor = *factor;
        }
    }
    // The parser is asked whether the option was given, since the value cannot tell: 0 is a valid
    // --step-timeout (no limit) and also the field's initial value. Without the option the session
    // keeps its own default.
    if (command.xcp->count("--priority") > 0)
        o.session.priority = o.priority;
    if (command.xcp->count("--step-timeout") > 0)
        o.session.stepTimeoutSeconds = o.stepTimeout;
    for (const std::string& list : o.reinitAt)
        addReinitTimes(list, o.session.reinitAt);
    for (const std::string& set : o.sets)
        o.session.sets.push_back(parseSetArgument(set));
    for (const std::string& file : o.session.inputFiles) {
        if (file == "-")
            throw InputError("--input -: xcp reads its stimulus from files only");
    }
    if (!o.a2lOutput.empty())
        checkOutputTarget("--a2l", o.a2lOutput);
    checkInputFile("", o.session.library);

    // The session takes its options here, so the conversions above must be done by now. They also
    // reject a bad command line before the library is loaded.
    XcpSession session(o.session);
    // Installed before open(), so a signal that arrives while the library loads is remembered and
    // ends the wait loop below at once.
    onInterrupt(requestStop);
    session.open();
    if (!isLoopbackAddress(o.server.bind)) {
        std::fprintf(stderr,
                     "modelhost: warning: --bind %s: the XCP server is reachable from other machines; XCP has no "
                     "authentication, so whoever reaches it can read every port and write the inputs\n",
                     o.server.bind.c_str());
    }
    // Declared after the session, so it is destroyed first, while the slave it refers to still
    // exists. Its constructor binds the sockets, which is why attach() can be given the real port
    // numbers even for --port 0. The callback runs on the server's thread.
    XcpServer server(session.slave(), o.server, [&session] { session.masterConnected(); });
    session.attach(server, o.server.bind, server.tcpPort(), server.udpPort());
    if (!o.a2lOutput.empty()) {
        OutputFile file(o.a2lOutput);
        if (std::fwrite(session.a2l().data(), 1, session.a2l().size(), file.stream()) != session.a2l().size())
            throw RunError("--a2l " + o.a2lOutput + ": the A2L could not be written");
        file.commit();
    }
    // Commands are answered from here on, so the session must be attached and the A2L written
    // before.
    server.start();
    std::string where;
    if (server.tcpPort() > 0)
        where += "TCP " + o.server.bind + ":" + std::to_string(server.tcpPort());
    if (server.udpPort() > 0)
        where +=
            std::string(where.empty() ? "" : " and ") + "UDP " + o.server.bind + ":" + std::to_string(server.udpPort());
    std::fprintf(stdout, "modelhost: XCP on %s for %s\n", where.c_str(), o.session.library.c_str());
    std::fprintf(stdout, "modelhost: the A2L (%zu bytes) is uploaded with GET_ID 4%s\n", session.a2l().size(),
                 o.a2lOutput.empty() ? "" : (" and written to " + o.a2lOutput).c_str());
    std::fprintf(stdout, "modelhost: Ctrl-C stops the server%s\n",
                 o.session.output.empty() ? "" : (" (the recording is committed to " + o.session.output + ")").c_str());
    // Output to a pipe is buffered in full, so without the flush a program waiting for the printed
    // port would not see it.
    std::fflush(stdout);

    // An exception that left the thread's function would end the process, so it is kept here and
    // thrown again on this thread. `failed` and `written` are read only after join().
    std::exception_ptr failed;
    std::vector<std::string> written;
    std::thread ticks([&] {
        try {
            written = session.run();
        } catch (...) {
            failed = std::current_exception();
        }
        // Ends the wait loop below when the session finishes or fails by itself. The number of a
        // signal that has already arrived is kept.
        stopSignal.store(stopSignal.load() == 0 ? -1 : stopSignal.load());
    });
    while (stopSignal.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Also reached when the ticks have ended by themselves, in which case join() returns at once.
    session.stop();
    ticks.join();
    if (failed)
        std::rethrow_exception(failed);
    for (const std::string& file : written)
        std::fprintf(stderr, "modelhost: wrote %s\n", file.c_str());
    std::fprintf(stderr, "modelhost: stopped (%llu DAQ packets sent, %llu dropped)\n",
                 static_cast<unsigned long long>(server.sentDaqPackets()),
                 static_cast<unsigned long long>(server.droppedPackets()));
    return kExitOk;
}

} // namespace modelhost::xcp
