#pragma once

// The threads that command bodies and their blocking work run on, and the queue that carries
// results back to the main thread.
//
// Bodies block: they wait for locks without a limit, for child processes and for the network. A
// pool of a fixed size could then run out of threads while every thread waits for work that is
// queued behind it, so each pool here grows: a task starts a new thread whenever no thread of the
// pool is idle, and idle threads are reused. Threads are never joined; they end with the process,
// which ends through _exit. The pools themselves are never destroyed for the same reason.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

namespace tovrin::runtime {

class ElasticPool {
  public:
    // `thread_name` names every thread of the pool (cut to what the system allows).
    explicit ElasticPool(std::string thread_name);
    ElasticPool(const ElasticPool&) = delete;
    ElasticPool& operator=(const ElasticPool&) = delete;
    // Its threads are never joined and keep using it, so a pool is never destroyed.
    ~ElasticPool() = delete;

    // Runs the task on an idle thread of the pool, or on a new thread when none is idle. A task
    // that throws ends only itself.
    void spawn(std::function<void()> task);

    // Threads started so far, and how many of them wait for work.
    std::size_t thread_count() const;
    std::size_t idle_count() const;

  private:
    void worker_loop();

    std::string thread_name_;
    mutable std::mutex mutex_;
    std::condition_variable work_ready_;
    std::deque<std::function<void()>> tasks_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
};

// The shared runtime: the worker pool of the asynchronous command bodies and the blocking pool
// that they hand long waits to. Both live for the whole process.
ElasticPool& workers();
ElasticPool& blocking_pool();

// Runs `work` on the blocking pool; the future holds its value, or the exception it threw.
template <class F>
auto spawn_blocking(F work) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    std::future<R> result = task->get_future();
    blocking_pool().spawn([task] { (*task)(); });
    return result;
}

// A first-in, first-out queue of work for the main thread. Any thread posts; the main thread
// drains, running the items in the order in which they were posted. The waker is called once
// for each transition from empty to not empty, from the posting thread; the event loop sets it
// to schedule a drain.
class MainQueue {
  public:
    using Waker = std::function<void()>;

    MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    void set_waker(Waker waker);
    // Makes the calling thread the main thread (by default the thread that created the queue).
    void adopt_current_thread();
    bool on_main_thread() const;

    void post(std::function<void()> item);
    // Runs every posted item, including those posted while it runs; returns how many ran.
    std::size_t drain();

  private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> items_;
    bool wake_pending_ = false;
    Waker waker_;
    std::thread::id main_thread_;
};

}  // namespace tovrin::runtime
