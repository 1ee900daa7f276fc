// Small text helpers of the program's inputs (bundle files, console answers) and of its
// console output.
#pragma once

#include <cstdio>
#include <string_view>

namespace veloran::app {

// The text without ASCII white space at either end.
inline std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const std::size_t begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

// Writes to standard output and flushes at once: operators, tests and the wallet read the
// output while the program runs, and a killed node must not lose what it printed. A
// closed or full output loses the text, nothing else.
inline void print(std::string_view text) {
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

}  // namespace veloran::app
