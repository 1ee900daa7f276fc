// A fixed set of threads that runs batches of independent tasks, such as checking the
// signatures of a certificate's votes in parallel.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "lib/error.h"

namespace veloran {

class WorkerPool {
 public:
  // Starts `threads` workers (at least one).
  explicit WorkerPool(std::size_t threads = default_threads());
  // Stops and joins the workers; no run may be in progress.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // One worker per hardware thread; lives until the process ends.
  static WorkerPool& shared();

  static std::size_t default_threads();
  std::size_t threads() const { return workers_.size(); }

  // Calls task(i) for every i in [0, count) and returns once all calls that started
  // have finished. The calling thread takes tasks too, so a task may itself call run
  // on this pool without deadlock. Calls run concurrently and in no set order; `task`
  // must be safe to call from several threads at once and must not throw (an exception
  // escaping a task ends the program).
  //
  // Once a call fails, no further index is started. The error returned is that of the
  // lowest index that failed among the calls that ran; success when none failed.
  template <class F>
  Status run(std::size_t count, F&& task) {
    using Callable = std::remove_reference_t<F>;
    static_assert(std::is_convertible_v<std::invoke_result_t<Callable&, std::size_t>, Status>,
                  "a task returns Status");
    const Task erased{const_cast<void*>(static_cast<const void*>(std::addressof(task))),
                      [](void* object, std::size_t index) noexcept -> Status {
                        return (*static_cast<Callable*>(object))(index);
                      }};
    return run_batch(count, erased);
  }

 private:
  struct Task {
    void* object;
    Status (*call)(void* object, std::size_t index) noexcept;
  };
  struct Batch;

  Status run_batch(std::size_t count, Task task);
  void work();
  Batch* find_work() const;  // requires mutex_

  std::mutex mutex_;
  std::condition_variable wake_;  // a batch was queued, or the pool is stopping
  std::condition_variable left_;  // a worker left a batch
  std::vector<Batch*> batches_;   // runs in progress; each lives on its caller's stack
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace veloran
