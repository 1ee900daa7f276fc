// A byte buffer for private-key material, overwritten with zeros before release.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veloran::crypto {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::size_t size) : bytes_(size, '\0') {}
  explicit Secret(std::string_view bytes) : bytes_(bytes) {}
  // Takes over the buffer of `bytes` and wipes whatever the moved-from string still holds.
  static Secret adopt(std::string&& bytes);
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }

  std::string_view view() const { return bytes_; }
  char* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  // Zeroes the whole storage, including bytes beyond the size, and empties the buffer.
  void wipe();

 private:
  std::string bytes_;
};

}  // namespace veloran::crypto
