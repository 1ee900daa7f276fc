#include "lib/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <utility>

namespace veloran {

struct WorkerPool::Batch {
  Batch(Task task, std::size_t count) : task(task), count(count) {}

  bool has_work() const { return !failed.load(std::memory_order_relaxed) && next.load(std::memory_order_relaxed) < count; }

  // Takes indices until none is left or a call has failed.
  void process() {
    while (!failed.load(std::memory_order_relaxed)) {
      const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
      if (index >= count) return;
      Status status = task.call(task.object, index);
      if (status.ok()) continue;
      failed.store(true, std::memory_order_relaxed);
      const std::lock_guard lock(error_mutex);
      if (index < error_index) {
        error_index = index;
        error = std::move(status).error();
      }
    }
  }

  const Task task;
  const std::size_t count;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::size_t helpers = 0;  // workers inside process(); guarded by the pool's mutex_

  std::mutex error_mutex;
  std::size_t error_index = std::numeric_limits<std::size_t>::max();
  std::optional<Error> error;
};

std::size_t WorkerPool::default_threads() { return std::max(1u, std::thread::hardware_concurrency()); }

WorkerPool::WorkerPool(std::size_t threads) {
  workers_.reserve(std::max<std::size_t>(1, threads));
  for (std::size_t i = 0; i < std::max<std::size_t>(1, threads); ++i) workers_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

WorkerPool& WorkerPool::shared() {
  // Never destroyed: a task still running at exit, or a static destructor that runs a
  // batch, must not find the pool joined.
  static WorkerPool* const pool = new WorkerPool();
  return *pool;
}

Status WorkerPool::run_batch(std::size_t count, Task task) {
  if (count == 0) return {};
  Batch batch(task, count);
  const bool shared_out = count > 1;
  if (shared_out) {
    {
      const std::lock_guard lock(mutex_);
      batches_.push_back(&batch);
    }
    wake_.notify_all();
  }
  batch.process();
  if (shared_out) {
    // Once off the list no worker can enter; wait for those inside to leave, so that the
    // batch may go and every finished call's writes are visible to the caller.
    std::unique_lock lock(mutex_);
    std::erase(batches_, &batch);
    left_.wait(lock, [&] { return batch.helpers == 0; });
  }
  if (batch.error) return std::move(*batch.error);
  return {};
}

WorkerPool::Batch* WorkerPool::find_work() const {
  // The newest first: a nested batch finishing frees the task that waits on it.
  for (auto it = batches_.rbegin(); it != batches_.rend(); ++it) {
    if ((*it)->has_work()) return *it;
  }
  return nullptr;
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    Batch* batch = nullptr;
    wake_.wait(lock, [&] { return stopping_ || (batch = find_work()) != nullptr; });
    if (stopping_) return;
    ++batch->helpers;
    lock.unlock();
    batch->process();
    lock.lock();
    if (--batch->helpers == 0) left_.notify_all();
  }
}

}  // namespace veloran
