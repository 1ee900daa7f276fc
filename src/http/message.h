// One request of the private API and its reply, as the transport hands them to the run
// loop and takes them back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "lib/channel.h"

namespace veloran::http {

enum class Kind { json, binary };

struct Response {
  std::uint16_t status = 200;
  Kind kind = Kind::json;
  std::string body;  // canonical JSON, a binary frame, or empty (204)
};

// Owned by whoever must answer it; answering is one try_send on `reply` (a closed or
// full channel drops the reply). Move-only: a copy would be a second way to answer.
struct Request {
  Request() = default;
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  Sender<Response> reply;
  std::string path;    // begins with "/" for every request the listener forwards
  std::string client;  // key of the per-requester write limit
  std::optional<std::string> body;  // absent: a read
  bool binary = false;              // the requester accepts binary frames
};

}  // namespace veloran::http
