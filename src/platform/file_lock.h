// An exclusive lock held for as long as an open file lives: the guard that keeps two
// processes (or two opens in one process) off the same node profile.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "lib/error.h"

namespace veloran::platform {

// Reason of the error when another open file holds the lock.
inline constexpr std::string_view lock_held = "held by another process";

class FileLock {
 public:
  // Opens the file for reading and writing (created 0600 when missing, never truncated,
  // a link in its place refused) and takes an exclusive, non-blocking flock on it.
  // Errors are storage errors; when the lock is held elsewhere the reason is lock_held,
  // with "flock <path>" as its context.
  static Result<FileLock> acquire(const std::string& path);

  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Closing the descriptor releases the lock.
  ~FileLock();

 private:
  explicit FileLock(int fd) : fd_(fd) {}

  int fd_;
};

}  // namespace veloran::platform
