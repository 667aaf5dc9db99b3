/*
 * Runs work off the caller's thread in two process-wide pools, which start a detached thread
 * whenever queued tasks outnumber idle ones, and hands work back to one main thread through
 * MainQueue. Pool threads never exit: each waits on the shared queue, runs one task outside the
 * lock, then waits again. MainQueue calls its waker once per batch, and the owner must then call
 * drain to run what is queued and arm the next wake.
 */
#include "common/runtime.hpp"

#include "platform/platform.hpp"

namespace tovrin::runtime {

ElasticPool::ElasticPool(std::string thread_name) : thread_name_(std::move(thread_name)) {}

void ElasticPool::spawn(std::function<void()> task) {
    std::unique_lock lock(mutex_);
    tasks_.push_back(std::move(task));
    // Every queued task needs a thread that will take it: a waiting one, or a new one.
    if (idle_ >= tasks_.size()) {
        lock.unlock();
        work_ready_.notify_one();
        return;
    }
    ++threads_;
    lock.unlock();
    if (!platform::start_detached_thread([this] { worker_loop(); })) {
        // No thread to be had: the task stays queued for the next thread that is free.
        std::lock_guard relock(mutex_);
        --threads_;
    }
}

std::size_t ElasticPool::thread_count() const {
    std::lock_guard lock(mutex_);
    return threads_;
}

std::size_t ElasticPool::idle_count() const {
    std::lock_guard lock(mutex_);
    return idle_;
}

void ElasticPool::worker_loop() {
    platform::set_current_thread_name(thread_name_);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (tasks_.empty()) {
            ++idle_;
            work_ready_.wait(lock, [this] { return !tasks_.empty(); });
            --idle_;
        }
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        try {
            task();
        } catch (...) {
            // A task answers for its own failures; one that escapes must not take the thread.
        }
        // Destroys the task's captures before relocking, so a destructor that calls spawn does not
        // deadlock on mutex_.
        task = nullptr;
        lock.lock();
    }
}

ElasticPool& workers() {
    // The pool is never destroyed, so detached workers holding its this pointer stay valid until
    // the process ends.
    static ElasticPool* pool = new ElasticPool("tovrin-worker");
    return *pool;
}

ElasticPool& blocking_pool() {
    static ElasticPool* pool = new ElasticPool("tovrin-blocking");
    return *pool;
}

MainQueue::MainQueue() : main_thread_(std::this_thread::get_id()) {}

void MainQueue::set_waker(Waker waker) {
    Waker wake_now;
    {
        std::lock_guard lock(mutex_);
        waker_ = std::move(waker);
        // Items posted while no waker was set get their wake here, called outside the lock.
        if (!items_.empty() && waker_ && !wake_pending_) {
            wake_pending_ = true;
            wake_now = waker_;
        }
    }
    if (wake_now) {
        wake_now();
    }
}

void MainQueue::adopt_current_thread() {
    std::lock_guard lock(mutex_);
    main_thread_ = std::this_thread::get_id();
}

bool MainQueue::on_main_thread() const {
    std::lock_guard lock(mutex_);
    return main_thread_ == std::this_thread::get_id();
}

void MainQueue::post(std::function<void()> item) {
    Waker waker;
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(item));
        // A wake that is already pending covers this item, because the next drain takes it too.
        if (wake_pending_ || !waker_) {
            return;
        }
        wake_pending_ = true;
        waker = waker_;
    }
    waker();
}

std::size_t MainQueue::drain() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> item;
        {
            std::lock_guard lock(mutex_);
            if (items_.empty()) {
                // The flag is cleared only once the queue is empty, so items posted during a drain
                // run in the same call, and the next post wakes again.
                wake_pending_ = false;
                return ran;
            }
            item = std::move(items_.front());
            items_.pop_front();
        }
        item();
        ++ran;
    }
}

}  // namespace tovrin::runtime
