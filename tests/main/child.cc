#include "main/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace veloran::app::testing {

namespace {

void must(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::abort();
  }
}

}  // namespace

Child::Child(const std::vector<std::string>& arguments) {
  int in[2], out[2], err[2];
  must(::pipe2(in, O_CLOEXEC) == 0 && ::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(err, O_CLOEXEC) == 0, "pipe");
  std::vector<char*> argv;
  std::string program = VELORAN_PROGRAM;
  argv.push_back(program.data());
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  must(pid_ >= 0, "fork");
  if (pid_ == 0) {
    // A test or benchmark that dies without its destructors (an abort, a kill on
    // timeout) takes its nodes with it instead of leaving them running.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) _exit(127);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (const int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

void Child::pump(int limit) {
  pollfd waits[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};  // a closed one (-1) is skipped
  if (::poll(waits, 2, limit) <= 0) return;
  int* fds[2] = {&out_, &err_};
  std::string* texts[2] = {&out_text_, &err_text_};
  for (int i = 0; i < 2; ++i) {
    if (*fds[i] < 0 || waits[i].revents == 0) continue;
    char buffer[65536];
    const ssize_t got = ::read(*fds[i], buffer, sizeof buffer);
    if (got > 0) {
      texts[i]->append(buffer, static_cast<std::size_t>(got));
    } else {
      ::close(*fds[i]);
      *fds[i] = -1;
    }
  }
}

bool Child::wait_for(std::string_view text, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (out_text_.find(text) == std::string::npos) {
    if (out_ < 0 || std::chrono::steady_clock::now() >= deadline) return false;
    pump(50);
  }
  return true;
}

const std::string& Child::output(std::chrono::milliseconds limit) {
  pump(static_cast<int>(limit.count()));
  for (std::size_t before = 0; before != out_text_.size() + err_text_.size();) {
    before = out_text_.size() + err_text_.size();
    pump(0);
  }
  return out_text_;
}

void Child::send(int signal_number) const { ::kill(pid_, signal_number); }

Finished Child::finish(std::string_view input) {
  // A child that has ended (or never reads) makes the write fail with EPIPE, which the
  // test process must survive.
  ::signal(SIGPIPE, SIG_IGN);
  while (!input.empty()) {
    const ssize_t written = ::write(in_, input.data(), input.size());
    if (written <= 0) break;
    input.remove_prefix(static_cast<std::size_t>(written));
  }
  ::close(in_);
  in_ = -1;
  return wait();
}

Finished Child::wait() {
  while (out_ >= 0 || err_ >= 0) pump(1000);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  Finished finished;
  if (WIFEXITED(status)) finished.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) finished.signal = WTERMSIG(status);
  finished.out = std::move(out_text_);
  finished.err = std::move(err_text_);
  return finished;
}

Finished run(const std::vector<std::string>& arguments, std::string_view input) {
  Child child(arguments);
  return child.finish(input);
}

}  // namespace veloran::app::testing
