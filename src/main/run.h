// The running node: built from an opened profile, announced by its banner, then driven
// by one loop on the main thread, together with the private API and, in client mode,
// the console client, until a console signal or the client asks it to stop.
//
// Errors, in the order they can arise: the node's construction (replica::Node::open,
// with the mesh's); the gateway's (client mode on the pinned network); the API
// socket's (http::listen, after the banner); then the first error of a pass
// (api::Api::handle, replica::Node::tick, api::Api::flush, Client::tick, "API
// stopped" when the API's server fails), which ends the loop. A stop is a success.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/clock.h"
#include "lib/error.h"
#include "main/args.h"
#include "main/client.h"
#include "platform/signals.h"
#include "profile/profile.h"
#include "replica/node.h"
#include "replica/settings.h"

namespace veloran::app {

// Requests of the private API answered before each node step, so that a burst of
// requests cannot starve the node.
inline constexpr std::size_t requests_per_pass = 8;

// The longest a pass waits: an idle node must not spin.
inline constexpr std::chrono::milliseconds idle_wait{45};
// While a round is under way.
inline constexpr std::chrono::milliseconds round_wait{6};
// While the node reports more work waiting.
inline constexpr std::chrono::milliseconds busy_wait{1};

// The wait after a pass: short while work waits or a round runs (`phase` is the round
// engine's phase name, empty when no round clock runs).
std::chrono::milliseconds pass_wait(bool more_work, std::string_view phase);

// "Veloran Ostrel · Tarnwell v10 · <generation> · блок <height> · <identity prefix>"
// and a line end; in client mode without the wallet mode two lines for the owner
// follow.
std::string banner(const replica::Node& node, bool owner_lines);

// Catches the console signals (from here on they only ask for a stop), builds the node
// on the real mesh from the profile and settings, points it at the gateway in client
// mode on the pinned network, prints the banner, serves the private API on
// --api-socket when given, and runs the loop: up to 8 waiting API requests, a step of
// the node, the API's flush, the client's tick (client mode: `client` given), then the
// pass's wait (which answers a request that arrives meanwhile; the short one of more work
// also after a step that committed a block), then the stop flag. The
// loop's thread drives the API's server itself: taking requests serves the socket, and
// the pass's wait is a wait on the socket.
// Returns success once a signal asked to stop (also one that came while the node was
// being built: no pass runs then) or the client did, after deleting the client's
// "wallet-status.json" (a failure ignored) and releasing the API, the node, its mesh
// and the profile's lock. After an error the status file stays. The node reads its
// time from `clock`.
Status run_node(profile::Profile profile, replica::Settings settings, std::optional<Client> client, const Args& args,
                platform::SignalWatcher& signals, Clock clock);

}  // namespace veloran::app
