/*
 * Registers the serve subcommand and, once it is parsed, runs a session behind a web server and,
 * if asked, an XCP server. Parsing fills one shared options object; runServeCommand checks and
 * converts its texts, opens the session, starts the servers and then waits until a signal handler
 * has stored a number in stopSignal. The session ticks on its own thread, so the waiting thread
 * does no model work. The options must be complete before the session is constructed, because it
 * takes its own copy, and the session must be open before the XCP server is built, because that
 * needs the library's layout.
 */
#include "ServeCommand.h"

#include "Errors.h"
#include "Number.h"
#include "Platform.h"
#include "Run.h"
#include "Server.h"
#include "ServeSession.h"

#include "Number.h"
#include "XcpPorts.h"
#include "XcpServer.h"
#include "XcpSession.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

namespace modelhost::serve {

// What the parser writes into, before any check. Fields under session and server go on as parsed;
// the texts beside them (sets, reinitAt, realtime, xcp) still have to be converted by
// runServeCommand. The two CLI::Option pointers are kept so that it can ask whether the option was
// given at all.
struct ServeCommandOptions {
    ServeOptions session;
    ServerOptions server;
    std::vector<std::string> sets;
    std::vector<std::string> reinitAt;
    std::string realtime;
    CLI::Option* realtimeOption = nullptr;
    int priority = 0;
    std::string xcp;
    CLI::Option* xcpOption = nullptr;
};

namespace {

// 0 means that no stop was asked for. It lives at namespace scope because the handler is a plain
// function with no other way to reach the running command.
std::atomic<int> stopSignal{0};

// The client an XCP master's writes come from: no page reads its answers.
constexpr std::uint64_t kXcpClient = ~std::uint64_t{0};

// Stores the number and leaves the shutdown itself to the code that polls stopSignal.
void requestStop(int signal)
{
    stopSignal.store(signal);
}

} // namespace

// The options are bound by reference to fields of the shared object, and parsing writes there
// after this function has returned. The copies of ServeCommand share that object, so it must
// outlive the parse and must not be replaced in between.
ServeCommand addServeCommand(CLI::App& app)
{
    ServeCommand command;
    command.options = std::make_shared<ServeCommandOptions>();
    ServeCommandOptions& o = *command.options;
    CLI::App* serve = app.add_subcommand("serve", "A live console in the browser: watch and drive a session of the "
                                                  "library, record it, replay it bit for bit");
    command.app = serve;
    serve->add_option("LIB", o.session.library, "the model library")->required()->type_name("FILE");
    serve->add_option("--port", o.server.port, "the port to listen on; 0 (the default): any free port, printed")
        ->type_name("N")
        ->check(CLI::Range(0, 65535));
    serve->add_option("--bind", o.server.bind, "the address to listen on (default 127.0.0.1: this machine only)")
        ->type_name("ADDR");
    // A flag with an optional value: a bare --realtime leaves the text "true" in the field, while
    // --realtime=2 leaves "2". runServeCommand tells the two apart by that word, and does the same
    // for --xcp.
    o.realtimeOption = serve
                           ->add_flag("--realtime", o.realtime,
                                      "start in real time, FACTOR (1e-6 to 1e6) times as fast (the default: 1)")
                           ->option_text("[=FACTOR]");
    serve->add_option("--priority", o.priority, "real time: run the ticks under SCHED_FIFO at N (1..99), as for run")
        ->type_name("N");
    serve->add_option("--cpu", o.session.cpus, "real time: run the ticks on these CPUs only (2, 0,2-3)")->type_name("LIST");
    serve
        ->add_option("--step-timeout", o.session.stepTimeoutSeconds,
                     "a step (or init) that takes longer is a hang of the instance (default 1; 0: no limit)")
        ->type_name("SECONDS");
    serve->add_flag("--in-process", o.session.inProcess,
                    "run the library inside modelhost, not in a worker process (for debugging: a fault in the "
                    "library then ends the server)");
    serve->add_flag("--fast", o.session.fast, "start as fast as possible instead of in real time");
    o.xcpOption = serve
                      ->add_flag("--xcp", o.xcp,
                                 "also serve the session to an XCP master on TCP and UDP at PORT (default 5555; 0: any "
                                 "free port), as modelhost xcp does")
                      ->option_text("[=PORT]");
    serve->add_flag("--start", o.session.start, "start ticking at once (otherwise the session waits for a start)");
    // Without allow_extra_args(false) a vector option takes several values after one --set, and
    // would swallow a LIB that follows it. The other repeatable options below have it for the same
    // reason.
    serve->add_option("--set", o.sets, "a stimulus for an input port, as for run (repeatable)")
        ->type_name("NAME=SPEC")
        ->allow_extra_args(false);
    serve->add_option("--input", o.session.inputFiles, "stimulus CSV, as for run (repeatable)")
        ->type_name("FILE.csv")
        ->allow_extra_args(false);
    serve->add_option("--reinit-at", o.reinitAt, "re-init at these times, as for run")
        ->type_name("SECONDS")
        ->allow_extra_args(false);
    serve->add_option("--record", o.session.records, "the recorded columns, as for run (default: outputs and signals)")
        ->type_name("NAME|GLOB")
        ->allow_extra_args(false);
    serve
        ->add_option("-o,--output", o.session.output,
                     "where a recording still running at Ctrl-C or SIGTERM, or one that a fault of the library "
                     "ended, is committed at the stop (.csv, .mat or .mf4)")
        ->type_name("FILE");
    serve->footer("The page is at the printed address, which holds a random access token; every request and "
                  "WebSocket must name it, name this server's own address as Host, and a WebSocket must come from "
                  "the page itself (its Origin). Inputs set from the page go through the --set parser. The page can "
                  "name no file: recordings and the session's stimulus CSV are made from the session and downloaded.\n"
                  "Ctrl-C or SIGTERM stop the server (also while the library loads); a recording in progress is "
                  "finished (and written to -o, as is one that a fault of the library ended).\n"
                  "Exit codes: 0 stopped, 1 the library or the server failed, 2 bad input or usage.");
    return command;
}

// Bad options are refused before the library is loaded. From the construction of the session on,
// the order of the declarations matters too, as locals are destroyed in reverse.
int runServeCommand(const ServeCommand& command)
{
    ServeCommandOptions& o = *command.options;
    if (!pageAvailable()) {
        throw InputError("serve: this build has no page: its files (web/ and the chart library that scripts/setup.sh "
                         "installs with npm ci) were missing when it was configured; run scripts/setup.sh and "
                         "configure again");
    }
    // Copied only when the option was named, so that the 0 in the field is not taken for a
    // priority the user asked for.
    if (command.app->count("--priority") > 0) {
        o.session.priority = o.priority;
    }
    if (o.realtimeOption->count() > 0 && o.session.fast) {
        throw InputError("--realtime and --fast contradict each other: a session starts either in real time or as "
                         "fast as possible");
    }
    // run's rule and words for the same option.
    const double stepTimeout = o.session.stepTimeoutSeconds;
    // Written as a negation so that NaN is refused too: each comparison with NaN is false, so the
    // inner test fails and the error is thrown.
    if (!(stepTimeout >= 0.0 && std::isfinite(stepTimeout))) {
        throw InputError("--step-timeout: expected a number of seconds, 0 for no limit");
    }
    // A bare flag means factor 1. Text that is no number becomes -1, which is outside the range
    // the help gives; the factor is checked in ServeSession::open, not here.
    if (o.realtimeOption->count() > 0) {
        o.session.realtimeFactor = o.realtime == "true" ? 1.0 : parseBinary64(o.realtime).value_or(-1.0);
    }
    for (const std::string& list : o.reinitAt) {
        addReinitTimes(list, o.session.reinitAt);
    }
    for (const std::string& set : o.sets) {
        o.session.sets.push_back(parseSetArgument(set));
    }
    for (const std::string& file : o.session.inputFiles) {
        if (file == "-") {
            throw InputError("--input -: serve reads its stimulus from files only (standard input is the terminal's)");
        }
    }
    // A stop while the library loads ends a load that does not end within the grace period, as
    // for run; one that ends in time stops the server before it serves.
    o.session.stopRequested = [] { return stopSignal.load() != 0; };
    // The range is tested before the casts, since converting a double that does not fit an int is
    // undefined. A fraction is refused by the comparison with its truncated value: 80.5 becomes
    // 80, which differs.
    int xcpPort = 5555;
    if (o.xcpOption->count() > 0 && o.xcp != "true") {
        const std::optional<double> port = parseBinary64(o.xcp);
        if (!port || *port < 0 || *port > 65535 || *port != static_cast<int>(*port)) {
            throw InputError("--xcp=" + o.xcp + ": expected a port number from 0 to 65535");
        }
        xcpPort = static_cast<int>(*port);
    }
    // These three are captured by reference in the tap below, so they are declared before the
    // session and outlive it: its row observers may point into xcpPorts until its thread has
    // ended. current is set as soon as the session exists, before open() calls the tap for the
    // first time.
    ServeSession* current = nullptr;
    std::unique_ptr<xcp::XcpPorts> xcpPorts;
    std::optional<InstanceLayout> xcpLayout;
    if (o.xcpOption->count() > 0) {
        // The session calls this once for each instance it starts. The first call builds the ports
        // from the layout; later calls, after a fresh instance, keep the same object, so that the
        // XCP slave attached to it stays valid.
        o.session.rowTap = [&](ModelInstance& instance) -> RowObserver* {
            if (!xcpPorts) {
                xcpLayout = instance.layout();
                // The value travels as the hexadecimal text of its binary32 bits, so no decimal
                // rounding can change what the master wrote. It enters the session's command queue
                // like a page's message.
                xcpPorts = std::make_unique<xcp::XcpPorts>(instance.layout(), [&](std::size_t port, std::uint32_t bits) {
                    nlohmann::json set = {{"op", "set"}, {"input", xcpLayout->ports[port].name}, {"spec", hexText(bits)}};
                    current->receive(kXcpClient, set.dump());
                });
            }
            // One value for each port, in port order, so that a master sees the new instance's
            // present values and tick before its first row. The returned pointer does not hand
            // over ownership.
            std::vector<std::uint32_t> values;
            for (std::size_t port = 0; port < instance.layout().ports.size(); ++port) {
                values.push_back(bitsOf(instance.get(port)));
            }
            xcpPorts->reset(values, instance.tick());
            return xcpPorts.get();
        };
    }
    ServeSession session(o.session);
    current = &session;
    // Installed before open(), which may take long: a signal during the load is then seen through
    // stopRequested.
    onInterrupt(requestStop);
    try {
        session.open();
    } catch (const StoppedWhileLoading& stopped) {
        std::fprintf(stderr, "modelhost: %s\nmodelhost: stopped\n", stopped.what());
        return kExitOk;
    }
    if (stopSignal.load() != 0) {
        session.shutdown();
        std::fprintf(stderr, "modelhost: stopped\n");
        return kExitOk;
    }
    if (!isLoopback(o.server.bind)) {
        std::fprintf(stderr,
                     "modelhost: warning: --bind %s: the console is reachable from other machines; whoever can reach "
                     "it and learns the address with its token can drive the model and download its recordings "
                     "(nothing is encrypted)\n",
                     o.server.bind.c_str());
    }
    // --xcp: a master's writes go to the session as a client's "set" of the bits would; its
    // DAQ lists sample every row of the session's instance.
    std::unique_ptr<xcp::Slave> slave;
    // Declared after the slave it refers to, and so destroyed before it.
    std::unique_ptr<xcp::XcpServer> xcpServer;
    if (xcpPorts) {
        // The slave starts with an empty identification because the A2L text names the TCP and UDP
        // ports, and these are asked of the server, which itself needs the slave. start() comes
        // last, when the description is set and the ports are attached.
        slave = std::make_unique<xcp::Slave>(*xcpPorts, xcp::eventChannels(*xcpLayout), xcp::Identification{},
                                             xcpLayout->basePeriod);
        xcp::XcpServerOptions options;
        options.bind = o.server.bind;
        options.port = xcpPort;
        xcpServer = std::make_unique<xcp::XcpServer>(*slave, options);
        slave->setIdentification({xcp::moduleName(xcpLayout->library),
                                  xcp::writeA2l(xcp::describeForA2l(*xcpLayout, o.server.bind, xcpServer->tcpPort(),
                                                                    xcpServer->udpPort()))});
        xcpPorts->attach(*slave, *xcpServer);
        xcpServer->start();
    }
    Server server(session, o.server);
    std::fprintf(stdout, "modelhost: serving %s at %s\n", o.session.library.c_str(), server.url().c_str());
    std::fprintf(stdout, "modelhost: port %d; Ctrl-C stops the server (a recording in progress is finished%s)\n",
                 server.port(), o.session.output.empty() ? "" : (" and written to " + o.session.output).c_str());
    if (xcpServer) {
        std::fprintf(stdout, "modelhost: XCP on TCP %s:%d and UDP %s:%d (the A2L with GET_ID 4)\n", o.server.bind.c_str(),
                     xcpServer->tcpPort(), o.server.bind.c_str(), xcpServer->udpPort());
    }
    // Standard output is block buffered when it is a pipe, so without the flush a program that
    // waits for the address would not get it while the server runs.
    std::fflush(stdout);
    // The signal is noticed within about 50 ms; the ticks do not depend on this loop.
    while (stopSignal.load() == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Called here rather than left to the destructor, so that the written files can be named and a
    // failed write reaches the caller as an exception. The destructor's own call then finds the
    // thread joined and does nothing more.
    const std::vector<std::string> written = session.shutdown();
    for (const std::string& file : written) {
        std::fprintf(stderr, "modelhost: wrote %s\n", file.c_str());
    }
    std::fprintf(stderr, "modelhost: stopped\n");
    return kExitOk;
}

} // namespace modelhost::serve
