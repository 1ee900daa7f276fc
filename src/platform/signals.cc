/*
 * Turns termination signals into readable events for one thread. start() blocks them and opens a
 * signalfd and an eventfd; watch() then polls both, passing a received signal to end_by() and
 * returning once the destructor writes to the eventfd. The mask must be set before other threads
 * start, since an unblocked thread could take the signal directly.
 */
#include "platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <string>
#include <system_error>

namespace veloran::platform {

namespace {

sigset_t console_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

Error system_failure(const char* operation, int code) {
  return Error(std::string(operation) + ": " + std::generic_category().message(code));
}

// The signal arrives again with its default action, now unblocked in this thread: the
// process ends the way it would have without the watcher.
void end_by(int signal_number) {
  std::signal(signal_number, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal_number);
  // raise() targets the calling thread, where the signal is still blocked; without this it would
  // stay pending and the process would go on.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal_number);
}

}  // namespace

Status ignore_broken_pipe() {
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) return system_failure("signal", errno);
  return {};
}

Result<std::unique_ptr<SignalWatcher>> SignalWatcher::start() {
  VL_TRY(ignore_broken_pipe());
  const sigset_t set = console_signals();
  if (const int code = pthread_sigmask(SIG_BLOCK, &set, nullptr); code != 0) {
    return system_failure("pthread_sigmask", code);
  }
  const int signals = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signals < 0) return system_failure("signalfd", errno);
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) {
    const int code = errno;
    ::close(signals);
    return system_failure("eventfd", code);
  }
  std::unique_ptr<SignalWatcher> watcher(new SignalWatcher(signals, wake));
  // The thread holds a raw pointer, which stays valid because the object lives on the heap and its
  // destructor joins the thread.
  watcher->thread_ = std::thread([raw = watcher.get()] { raw->watch(); });
  return watcher;
}

SignalWatcher::~SignalWatcher() {
  const std::uint64_t one = 1;
  while (::write(wake_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  // watch() polls both descriptors until it returns, so they are closed only after the join.
  thread_.join();
  ::close(wake_);
  ::close(signals_);
}

void SignalWatcher::watch() const {
  for (;;) {
    pollfd waits[2] = {{signals_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The wake is tested first: when both are ready, the watcher stops without raising the signal.
    if ((waits[1].revents & POLLIN) != 0) return;
    if ((waits[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        end_by(static_cast<int>(info.ssi_signo));
      }
    }
  }
}

}  // namespace veloran::platform
