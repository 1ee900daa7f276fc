// Console signals: SIGINT, SIGTERM and SIGHUP (closing the terminal) are taken away
// from every thread and handled by one watcher thread of their own.
#pragma once

#include <memory>
#include <thread>

#include "lib/error.h"

namespace veloran::platform {

// Ignores SIGPIPE for the whole process: a write to a closed pipe or socket then fails
// with an error instead of ending the process.
Status ignore_broken_pipe();

// While the watcher lives, any of the three signals makes the process end in the
// signal's default way (the watcher restores the default action and raises it again),
// exactly as if nothing had caught it.
class SignalWatcher {
 public:
  // Blocks the three signals in the calling thread, so every thread started afterwards
  // inherits the mask, and ignores SIGPIPE (a closed output must not kill the process;
  // writes report the error instead). Call it first in main, before any thread exists.
  static Result<std::unique_ptr<SignalWatcher>> start();

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;
  // Stops the watcher thread and joins it.
  ~SignalWatcher();

 private:
  SignalWatcher(int signals, int wake) : signals_(signals), wake_(wake) {}
  void watch() const;

  int signals_;  // signalfd of the three signals
  int wake_;     // eventfd that ends the watcher
  std::thread thread_;
};

}  // namespace veloran::platform
