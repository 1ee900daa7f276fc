/*
 * Sends one fixed request over a new local connection and judges the peer by the status line
 * alone.
 */
#include <string>

#include "http/listener.h"
#include "platform/socket.h"

namespace veloran::http {

Status health(const std::string& path, std::chrono::milliseconds timeout) {
  VL_ASSIGN(platform::Socket socket, platform::Socket::connect_local(path, timeout));
  VL_TRY(socket.write_all("GET /node/v1/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
  // Only the status line matters: "HTTP/1.1 204 No Content".
  std::string head;
  char buffer[256];
  // A read may bring only part of the line, so pieces add up until a CRLF, the peer's end or 1024
  // bytes.
  while (head.find("\r\n") == std::string::npos && head.size() < 1024) {
    VL_ASSIGN(const std::size_t got, socket.read_some(buffer, sizeof buffer));
    if (got == 0) break;
    head.append(buffer, got);
  }
  const std::size_t end = head.find("\r\n");
  const std::size_t space = head.find(' ');
  if (end == std::string::npos || space == std::string::npos || space > end || head.compare(0, 5, "HTTP/") != 0) {
    return fail("health: no answer");
  }
  // In "HTTP/1.1 204 No Content" the space is at 8, so characters 9 to 11 give "204".
  const std::string code = head.substr(space + 1, 3);
  if (code != "204") return fail("health: status " + code);
  return {};
}

}  // namespace veloran::http
