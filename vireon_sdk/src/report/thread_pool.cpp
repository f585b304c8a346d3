/*
 * Runs a fixed number of worker threads over one shared first-in first-out queue. Push appends
 * under queue_mutex_ and wakes one worker, and each worker blocks in PopTask until a task arrives
 * or stop_ is set. Stop sets stop_, takes the queue away and joins the threads. control_mutex_
 * serialises Start and Stop, so their edits to threads_ never interleave.
 */
#include "report/thread_pool.h"

#include <system_error>

#include "report/utils/log/log.h"

namespace Vireon {

ThreadPool::ThreadPool(size_t size) : size_(size < 1 ? 1 : size) {}

ThreadPool::~ThreadPool() { Stop(); }

size_t ThreadPool::DefaultSize() {
  const unsigned n = std::thread::hardware_concurrency();
  // Fewer than 3 hardware threads, or an unknown count (0), gives 2; a count of 8 gives 8.
  return n >= 3 ? n : 2;
}

ThreadPool& ThreadPool::Instance() {
  static ThreadPool* pool = new ThreadPool(DefaultSize());  // never destroyed
  return *pool;
}

bool ThreadPool::Start() {
  // Start stops any running pool first, so a second call restarts with fresh threads instead of
  // adding more.
  Stop();
  std::lock_guard<std::mutex> control(control_mutex_);
  if (running_.load()) return true;
  running_.store(true);
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stop_ = false;
  }
  for (size_t i = 0; i < size_; ++i) {
    try {
      threads_.emplace_back(&ThreadPool::WorkerLoop, this);
    } catch (const std::system_error& e) {
      VIREON_LOG(kLogError, "ThreadPool::Start") << "thread start failed: " << e.what();
      // The threads that did start keep running, so the pool can run with fewer than size_
      // threads.
      break;
    }
  }
  if (!threads_.empty()) return true;
  running_.store(false);
  return false;
}

void ThreadPool::Stop() {
  std::lock_guard<std::mutex> control(control_mutex_);
  if (!running_.load()) return;
  running_.store(false);
  // Queued tasks are moved out under the lock and destroyed only when Stop returns, after the
  // workers are joined.
  std::deque<Task> never_run;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    stop_ = true;
    never_run.swap(queue_);
  }
  queue_ready_.notify_all();
  for (std::thread& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // a pool thread cannot join itself
    } else if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
}

void ThreadPool::Push(Task task) {
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.push_back(std::move(task));
  }
  queue_ready_.notify_one();
}

bool ThreadPool::PopTask(Task* task) {
  std::unique_lock<std::mutex> lock(queue_mutex_);
  // The predicate guards against spurious wake-ups; stop_ is checked first, so once Stop runs no
  // queued task is handed out.
  queue_ready_.wait(lock, [this] { return stop_ || !queue_.empty(); });
  if (stop_) return false;
  *task = std::move(queue_.front());
  queue_.pop_front();
  return true;
}

void ThreadPool::WorkerLoop() {
  while (true) {
    Task task;
    if (PopTask(&task)) {
      if (!running_.load()) return;
      task();
    } else if (!running_.load()) {
      return;
    }
  }
}

}  // namespace Vireon
