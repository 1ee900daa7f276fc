#include "peers/transport/frame.h"

#include <algorithm>
#include <thread>

#include "lib/json/canonical.h"
#include "lib/json/reader.h"
#include "wire/record.h"

namespace veloran::peers::transport {

namespace {

constexpr std::string_view data_open = "[\"data\",";
constexpr std::string_view data_close = "]";

void write_be32(char* out, std::uint64_t n) {
  for (int i = 3; i >= 0; --i) {
    out[i] = static_cast<char>(n & 0xff);
    n >>= 8;
  }
}

Packet framed(std::initializer_list<std::string_view> parts) {
  std::size_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  auto out = std::make_shared<std::string>();
  out->resize(prefix_size);
  write_be32(out->data(), size);
  out->reserve(prefix_size + size);
  for (const std::string_view part : parts) out->append(part);
  return out;
}

}  // namespace

Packet packet(std::string_view payload) { return framed({payload}); }

Result<Packet> data(const json::Value& message, std::uint64_t limit, bool compact) {
  if (!message.is_object()) return fail("payload");
  if (compact) {
    VL_ASSIGN(std::optional<std::string> binary, wire::encode_frame(message, limit));
    if (binary) return packet(*binary);
  }
  const std::string text = canonical(message);
  if (text.size() + data_open.size() + data_close.size() > limit) return fail("frame size");
  return framed({data_open, text, data_close});
}

Status read_exact(Stream& stream, char* buffer, std::size_t size, Instant deadline, const Clock& clock) {
  std::size_t filled = 0;
  while (filled < size) {
    VL_ASSIGN(const std::size_t n, stream.read_some(buffer + filled, size - filled));
    if (n == 0) return fail("peer read deadline");
    filled += n;
    if (clock.instant() >= deadline) return fail("peer read deadline");
  }
  return {};
}

Result<std::uint64_t> read_size(Stream& stream, std::uint64_t max, Instant deadline, const Clock& clock) {
  unsigned char prefix[prefix_size];
  VL_TRY(read_exact(stream, reinterpret_cast<char*>(prefix), prefix_size, deadline, clock));
  const std::uint64_t n = (std::uint64_t{prefix[0]} << 24) | (std::uint64_t{prefix[1]} << 16) |
                          (std::uint64_t{prefix[2]} << 8) | prefix[3];
  if (n == 0 || n > max) return fail("frame size");
  return n;
}

namespace {

// An outsider's frame: both permits grow together, each under its own maximum, or
// neither does, so that a reader waiting for its share holds no more than it had.
struct OutsiderHold {
  Permit shared;   // on `outsiders`
  Permit session;  // on the session's counter
  std::uint64_t shared_max;
  std::uint64_t session_max;

  bool increase(std::uint64_t target) {
    const std::uint64_t before = session.amount();
    if (!session.increase(target, session_max)) return false;
    if (shared.increase(target, shared_max)) return true;
    session.reduce(before);
    return false;
  }
  void reduce(std::uint64_t target) {
    session.reduce(target);
    shared.reduce(target);
  }
};

// Tries `fits` until it holds, sleeping between tries, so that the socket is not read
// and the sender is held back; false once the deadline passed or the session closes.
template <class Fits>
bool wait_for_share(Fits fits, const Share& share, Instant deadline, const Clock& clock) {
  while (!fits()) {
    if (share.closing->load() || clock.instant() >= deadline) return false;
    std::this_thread::sleep_for(share_retry);
  }
  return true;
}

// Reads an outsider's payload of n bytes, growing the buffer only as far as its permits
// have been raised; the old buffer, alive while it is copied into the larger one, is
// held too until then. A frame above `frame_max` fails once that many of its bytes have
// arrived, not on its announced length: a peer that announces much and sends nothing
// holds only the first step, and has no reason to come back at once. Any other step
// fits once the session holds nothing else, so a refused one waits.
Status read_outsider(Stream& stream, std::string& frame, std::uint64_t n, std::uint64_t frame_max, OutsiderHold& hold,
                     const Share& share, Instant deadline, const Clock& clock) {
  while (frame.size() < n) {
    const std::uint64_t held = frame.size();
    const std::uint64_t target = std::min(n, std::max(outsider_first_step, 2 * held));
    if (target > frame_max) return fail("inbox full");
    if (!wait_for_share([&] { return hold.increase(target + held); }, share, deadline, clock)) {
      return fail("inbox full");
    }
    std::string grown;
    grown.reserve(static_cast<std::size_t>(target));
    grown.append(frame);
    grown.resize(static_cast<std::size_t>(target));
    frame.swap(grown);
    grown = std::string();  // the old buffer is gone, and with it what it held
    hold.reduce(target);
    VL_TRY(read_exact(stream, frame.data() + held, frame.size() - held, deadline, clock));
  }
  return {};
}

}  // namespace

Result<Incoming> read_frame(Stream& stream, std::uint64_t serial, const std::string& peer, const Budgets& budgets,
                            const Clock& clock, std::chrono::milliseconds window, const Share* share) {
  const Instant deadline = clock.instant() + window;
  VL_ASSIGN(const std::uint64_t n, read_size(stream, no_maximum, deadline, clock));
  const std::uint64_t limit = budgets.current_limit();
  if (n > limit) return fail("frame size");
  if (share != nullptr && share->outsider->load()) {
    OutsiderHold hold{*Permit::take(budgets.outsiders, 0, UINT64_MAX), *Permit::take(share->held, 0, UINT64_MAX),
                      limit / outsiders_divisor, limit / outsider_session_divisor};
    std::string frame;
    VL_TRY(read_outsider(stream, frame, n, limit / outsider_frame_divisor, hold, *share, deadline, clock));
    VL_ASSIGN(std::optional<wire::Layout> layout, wire::frame_layout(frame, limit));
    if (layout) {
      // About 4/3 of the frame at most, so it too fits once the session holds nothing else.
      if (!wait_for_share([&] { return hold.increase(layout->expanded); }, *share, deadline, clock)) {
        return fail("expanded inbox");
      }
    } else {
      VL_TRY(wire::shape(frame));
    }
    return Incoming{peer, std::move(frame), layout, std::move(hold.shared), serial, std::move(hold.session)};
  }
  std::optional<Permit> permit = Permit::take(budgets.inbound, n, saturating_mul(2, limit));
  if (!permit) return fail("inbox full");
  std::string frame(static_cast<std::size_t>(n), '\0');
  VL_TRY(read_exact(stream, frame.data(), frame.size(), deadline, clock));
  VL_ASSIGN(std::optional<wire::Layout> layout, wire::frame_layout(frame, limit));
  if (layout) {
    if (!permit->increase(layout->expanded, saturating_mul(2, limit))) return fail("expanded inbox");
  } else {
    VL_TRY(wire::shape(frame));
  }
  return Incoming{peer, std::move(frame), layout, std::move(*permit), serial, std::nullopt};
}

Result<json::Value> receive(Stream& stream, std::uint64_t max, const Clock& clock, std::chrono::milliseconds window) {
  const Instant deadline = clock.instant() + window;
  VL_ASSIGN(const std::uint64_t n, read_size(stream, max, deadline, clock));
  std::string frame(static_cast<std::size_t>(n), '\0');
  VL_TRY(read_exact(stream, frame.data(), frame.size(), deadline, clock));
  VL_TRY(wire::shape(frame));
  return Unique::read(frame);
}

}  // namespace veloran::peers::transport
