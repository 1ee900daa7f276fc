// What the program does once its command line is read: at most one one-shot mode, in
// this order (health probe, test-network bootstrap, code issuing, then, with the
// install directory known, the gateway check, the offline check and the exit
// confirmation), or else the start of a node: through the console client (client
// mode) or from the node directory given (node mode), then main/run.h.
//
// Errors of its own, in the order they can arise: "node" and "pin" (code issuing
// without a node directory or a pin), "install dir" (the program's path has no
// folder), "missing pin" (node mode without a pin). Every other error is the called
// part's, unchanged.
#pragma once

#include <functional>
#include <string>

#include "lib/clock.h"
#include "lib/error.h"
#include "main/args.h"
#include "platform/signals.h"
#include "replica/settings.h"

namespace veloran::app {

// Runs the program for the parsed command line; lines for the operator go to standard
// output, each flushed as it is written, and the exit confirmation reads standard input.
// A node catches the console signals of `signals` once its profile is open. `clock` is
// the node's and the client's; the program passes the system's.
Status run(const Args& args, platform::SignalWatcher& signals, Clock clock = Clock::system());

// The whole program: blocks the console signals before any thread exists, reads the
// command line, runs it and gives the exit status (0 on success, 1 on an error written
// as "Error: ..." with its causes to the error stream, 2 on a command-line error).
// `clock` is called once, after the signals are blocked (a thread it starts inherits
// that) and the command line is read, for the node's clock.
int program(int argc, char** argv, const std::function<Clock()>& clock);

// The node settings from the command line alone (client mode adds to them later).
replica::Settings settings_from(const Args& args);

// The install directory: --config, else the folder that holds the running program.
Result<std::string> install_dir(const Args& args);

}  // namespace veloran::app
