// Small text helpers of the program's inputs (bundle files, console answers).
#pragma once

#include <string_view>

namespace veloran::app {

// The text without ASCII white space at either end.
inline std::string_view trim(std::string_view text) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const std::size_t begin = text.find_first_not_of(space);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

}  // namespace veloran::app
