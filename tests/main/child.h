// The veloran program run as a child process, with its standard streams on pipes. The
// child inherits the environment, so tests set a private home first.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace veloran::app::testing {

struct Finished {
  int status = -1;  // exit status, or -1 when ended by a signal
  int signal = 0;   // the signal that ended it
  std::string out;
  std::string err;
};

class Child {
 public:
  explicit Child(const std::vector<std::string>& arguments);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  // Reads standard output until it holds `text`; false when the output ends first or
  // the time runs out.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Reads what the streams hold now, waiting at most `limit` for the first bytes; the
  // standard output read so far.
  const std::string& output(std::chrono::milliseconds limit = {});
  // The error stream read so far (by output, wait_for or the waits below).
  const std::string& errors() const { return err_text_; }
  void send(int signal_number) const;
  pid_t pid() const { return pid_; }
  // Writes `input` and closes standard input, reads both streams to their end and
  // waits for the process.
  Finished finish(std::string_view input = {});
  // Reads both streams to their end and waits, leaving standard input open: for a
  // process that ends by itself (by a signal sent to it), so that no end of input can
  // reach it first.
  Finished wait();

 private:
  // Reads what is available on the open streams, waiting at most `limit` ms.
  void pump(int limit);

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string out_text_, err_text_;
};

// Runs the program to its end with `input` on standard input.
Finished run(const std::vector<std::string>& arguments, std::string_view input = {});

}  // namespace veloran::app::testing
