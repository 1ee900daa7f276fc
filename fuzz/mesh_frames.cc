// Reads session frames from a stream that hands out the input in pieces of random
// sizes, as a validator's or (by the first byte's top bit) an outsider's session.
// Whatever the pieces, only the transport's own words come back, no frame buffer
// exceeds the limit, no budget passes its maximum, and every budget returns to zero.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "peers/transport/frame.h"

namespace {

using namespace veloran;
using peers::transport::Budgets;
using peers::transport::Incoming;

constexpr std::uint64_t limit = 200000;

class Pieces final : public peers::transport::Stream {
 public:
  Pieces(std::string_view splits, std::string_view bytes) : splits_(splits), bytes_(bytes) {}
  Result<std::size_t> read_some(char* buffer, std::size_t size) override {
    std::size_t piece = splits_.empty() ? size : static_cast<unsigned char>(splits_[at_++ % splits_.size()]) + 1;
    piece = std::min({piece, size, bytes_.size()});
    bytes_.copy(buffer, piece);
    bytes_.remove_prefix(piece);
    return piece;
  }
  Status write_all(std::string_view) override { return {}; }

 private:
  std::string_view splits_;
  std::string_view bytes_;
  std::size_t at_ = 0;
};

const std::set<std::string> words = {"frame size",     "inbox full",       "expanded inbox", "peer read deadline",
                                     "frame shape",    "wire format",      "header length",  "signature length",
                                     "vote length",    "signature count",  "expanded length", "expanded frame"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split_count = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 16;
  const bool outsider = !input.empty() && (static_cast<unsigned char>(input[0]) & 0x80) != 0;
  const std::string_view splits = input.substr(std::min<std::size_t>(1, input.size()), split_count);
  const std::string_view bytes = input.substr(std::min(input.size(), 1 + split_count));
  const auto counter = [](std::uint64_t value) { return std::make_shared<std::atomic<std::uint64_t>>(value); };
  const Budgets budgets{.inbound = counter(0), .outsiders = counter(0), .outbound = counter(0), .limit = counter(limit)};
  // Closing from the start: a full share ends the read at once instead of waiting.
  const peers::transport::Share share{std::make_shared<std::atomic<bool>>(outsider), counter(0),
                                      std::make_shared<std::atomic<bool>>(true)};
  Pieces stream(splits, bytes);
  std::vector<Incoming> held;
  while (true) {
    Result<Incoming> frame =
        peers::transport::read_frame(stream, 1, "peer", budgets, Clock::system(), std::chrono::hours(1), &share);
    if (!frame.ok()) {
      if (words.count(frame.error().reason()) == 0) std::abort();
      break;
    }
    if (frame->frame.size() > limit || frame->frame.empty()) std::abort();
    held.push_back(std::move(frame).value());
    if (budgets.inbound->load() > 2 * limit) std::abort();
    if (budgets.outsiders->load() > limit / peers::transport::outsiders_divisor) std::abort();
    if (share.held->load() > limit / peers::transport::outsider_session_divisor) std::abort();
  }
  held.clear();
  if (budgets.inbound->load() != 0 || budgets.outsiders->load() != 0 || share.held->load() != 0) std::abort();
  return 0;
}
