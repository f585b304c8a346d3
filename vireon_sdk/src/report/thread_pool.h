// The analytics SDK's upload pool: N threads that run queued tasks in
// first-in first-out order.  N is the number of hardware threads when that
// is 3 or more, else 2; it is also the most uploads the transport keeps in
// flight at once.
//
// Start and Stop may be called from any thread but a pool thread; Stop wakes
// every thread and joins it (a task under way finishes; queued tasks are
// dropped without running).  Push may be called from any thread at any
// time; a task pushed while the pool is stopped waits for the next start.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace Vireon {

class ThreadPool {
 public:
  using Task = std::function<void()>;

  explicit ThreadPool(size_t size);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // The process-wide pool, sized by the hardware.
  static ThreadPool& Instance();
  static size_t DefaultSize();

  // Stop, then start `size()` threads.  False when no thread could be
  // started (the pool then stays stopped).
  bool Start();
  void Stop();
  // Appends a task and wakes one thread.
  void Push(Task task);

  size_t size() const { return size_; }
  bool running() const { return running_.load(); }

 private:
  void WorkerLoop();
  bool PopTask(Task* task);

  const size_t size_;
  std::mutex control_mutex_;
  std::atomic<bool> running_{false};
  std::vector<std::thread> threads_;

  std::mutex queue_mutex_;
  std::condition_variable queue_ready_;
  std::deque<Task> queue_;
  bool stop_ = false;
};

}  // namespace Vireon
