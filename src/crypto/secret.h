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
  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { wipe(); }

  std::string_view view() const { return bytes_; }
  char* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  void resize(std::size_t size);  // wipes what it drops or moves
  void wipe();

 private:
  std::string bytes_;
};

}  // namespace veloran::crypto
