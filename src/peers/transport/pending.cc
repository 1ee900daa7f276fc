/*
 * Runs one connection attempt on its own thread, from a dialed or accepted socket through the
 * handshake to an authenticated stream. start() packs the inputs into an Attempt for the thread
 * and keeps copies for the accessors. Owner and thread share the Cancel, through which the
 * destructor breaks off a blocked attempt before the join.
 */
#include "peers/transport/pending.h"

#include "peers/transport/handshake.h"
#include "peers/transport/session.h"

namespace veloran::peers::transport {

namespace {

struct Attempt {
  std::string chain;
  crypto::SharedKey key;
  std::optional<platform::Socket> accepted;
  std::optional<Endpoint> endpoint;
  std::optional<std::string> expected;
  DialFilter filter;
  std::optional<Plan> plan;
  std::shared_ptr<Cancel> cancel;
  SharedRuntime runtime;
};

Result<Authenticated> hello(Attempt& attempt) {
  const Runtime& runtime = *attempt.runtime;
  platform::Socket stream;
  if (attempt.accepted) {
    stream = std::move(*attempt.accepted);
  } else {
    if (!attempt.endpoint) return fail("address");
    VL_ASSIGN(stream, connect(*attempt.endpoint, attempt.filter, attempt.expected.has_value(), attempt.plan,
                              *attempt.cancel, runtime));
  }
  if (!attempt.cancel->watch(&stream)) return fail("cancelled");
  // Declared after stream, so it is destroyed first: an early error return ends the watch while
  // the socket it points to still exists.
  struct Unwatch {
    Cancel& cancel;
    ~Unwatch() { cancel.watch(nullptr); }
  } unwatch{*attempt.cancel};
  // The time-outs below only bound calls on a blocking socket.
  VL_TRY(stream.set_nonblocking(false));
  VL_TRY(stream.set_no_delay());
  VL_TRY(stream.set_timeouts(runtime.timings.handshake_io, runtime.timings.handshake_io));
  SocketStream framed(stream);
  // An endpoint makes this side the dialer; a plan marks the open as simultaneous.
  VL_ASSIGN(std::string peer, authenticate(framed, attempt.chain, *attempt.key, attempt.endpoint.has_value(),
                                           attempt.expected, attempt.plan.has_value(), runtime.clock,
                                           runtime.timings.handshake_frame));
  VL_TRY(stream.set_timeouts(runtime.timings.session_io, runtime.timings.session_io));
  attempt.cancel->watch(nullptr);  // before the stream moves out of reach of cancel()
  return Authenticated{std::move(stream), std::move(peer)};
}

}  // namespace

Result<std::unique_ptr<Pending>> Pending::start(std::string chain, crypto::SharedKey key,
                                                std::optional<platform::Socket> accepted,
                                                std::optional<Endpoint> endpoint,
                                                std::optional<std::string> expected, DialFilter filter,
                                                std::optional<Plan> plan, SharedRuntime runtime) {
  VL_ASSIGN(std::shared_ptr<Cancel> cancel, Cancel::create());
  std::unique_ptr<Pending> out(new Pending());
  out->simultaneous_ = plan.has_value();
  out->introducer_ = plan ? plan->introducer : 0;
  // Copied, because the originals move into the attempt below.
  out->endpoint_ = endpoint;
  out->expected_ = expected;
  out->cancel_ = cancel;
  // std::function needs a copyable body, hence the shared pointer.
  auto attempt = std::make_shared<Attempt>(Attempt{std::move(chain), std::move(key), std::move(accepted),
                                                   std::move(endpoint), std::move(expected), std::move(filter),
                                                   std::move(plan), std::move(cancel), runtime});
  VL_ASSIGN(out->thread_, Worker<Result<Authenticated>>::start("zt-peer-hello", std::move(runtime),
                                                              [attempt] { return hello(*attempt); }));
  return out;
}

Pending::~Pending() {
  // thread_ joins when the members are destroyed, after this body. Without the cancel first, that
  // join would last until the attempt ended by itself.
  if (cancel_) cancel_->cancel();
}

}  // namespace veloran::peers::transport
