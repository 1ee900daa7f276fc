// Requests of the API's tests, each with the receiving end of its reply channel.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "lib/json/canonical.h"

namespace veloran::api::testing {

struct Asked {
  http::Request request;
  Receiver<http::Response> reply;
};

inline Asked ask(std::string path, std::optional<std::string> body = std::nullopt, std::string client = "local",
                 bool binary = false) {
  auto [sender, receiver] = make_channel<http::Response>(1);
  Asked asked{http::Request{}, std::move(receiver)};
  asked.request.reply = std::move(sender);
  asked.request.path = std::move(path);
  asked.request.client = std::move(client);
  asked.request.body = std::move(body);
  asked.request.binary = binary;
  return asked;
}

// Handles the request and gives its reply, or nothing when it was parked. The reply
// channel is kept in `parked` for a parked request.
inline std::optional<http::Response> call(Api& api, replica::Node& node, Asked asked,
                                          std::vector<Receiver<http::Response>>* parked = nullptr) {
  const Status handled = api.handle(node, std::move(asked.request));
  EXPECT_TRUE(handled.ok()) << handled.error().render();
  std::optional<http::Response> reply = asked.reply.try_receive();
  if (!reply && parked != nullptr) parked->push_back(std::move(asked.reply));
  return reply;
}

inline std::string error_body(std::string_view word) { return canonical(json::Object{{"error", word}}); }

}  // namespace veloran::api::testing
