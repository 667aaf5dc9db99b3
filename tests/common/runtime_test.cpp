#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace tovrin::runtime {
namespace {

using namespace std::chrono_literals;

// A gate that tasks wait at until the test opens it.
class Gate {
  public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Tasks that wait for each other would deadlock a fixed pool of any size smaller than the chain;
// the elastic pool runs all of them.
TEST(ElasticPoolTest, TasksThatBlockOnLaterTasksAllRun) {
    // Pools are never destroyed: their threads are never joined.
    ElasticPool& pool = *new ElasticPool("test-pool");
    constexpr int CHAIN = 12;
    std::vector<Gate> gates(CHAIN + 1);
    std::atomic<int> finished{0};
    for (int i = 0; i < CHAIN; ++i) {
        // Task i waits for task i + 1 to open its gate; the last gate is opened by the test.
        pool.spawn([&, i] {
            gates[static_cast<std::size_t>(i) + 1].wait();
            gates[static_cast<std::size_t>(i)].open();
            ++finished;
        });
    }
    gates[CHAIN].open();
    gates[0].wait();
    for (int spin = 0; finished.load() < CHAIN && spin < 500; ++spin) {
        std::this_thread::sleep_for(2ms);
    }
    EXPECT_EQ(finished.load(), CHAIN);
    EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(CHAIN));
}

TEST(ElasticPoolTest, IdleThreadsAreReused) {
    ElasticPool& pool = *new ElasticPool("test-pool");
    for (int round = 0; round < 20; ++round) {
        Gate done;
        pool.spawn([&] { done.open(); });
        done.wait();
        // Let the thread get back to waiting before the next task comes.
        for (int spin = 0; pool.idle_count() == 0 && spin < 500; ++spin) {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(ElasticPoolTest, ATaskThatThrowsDoesNotTakeThePoolDown) {
    ElasticPool& pool = *new ElasticPool("test-pool");
    Gate done;
    pool.spawn([] { throw std::runtime_error("body failed"); });
    pool.spawn([&] { done.open(); });
    done.wait();
}

TEST(SpawnBlockingTest, HandsBackTheValueOrTheFailure) {
    auto value = spawn_blocking([] { return 42; });
    EXPECT_EQ(value.get(), 42);
    auto failure = spawn_blocking([]() -> int { throw std::runtime_error("query failed"); });
    EXPECT_THROW(failure.get(), std::runtime_error);
}

TEST(MainQueueTest, RunsItemsInPostOrderOnTheDrainingThreadAndWakesOncePerBatch) {
    MainQueue queue;
    std::atomic<int> wakes{0};
    queue.set_waker([&] { ++wakes; });

    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::thread poster([&] {
        for (int i = 0; i < 5; ++i) {
            queue.post([&, i] {
                order.push_back(i);
                threads.push_back(std::this_thread::get_id());
            });
        }
    });
    poster.join();
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_EQ(queue.drain(), 5u);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (const auto& id : threads) {
        EXPECT_EQ(id, std::this_thread::get_id());
    }

    // After a drain the next post wakes again.
    queue.post([] {});
    EXPECT_EQ(wakes.load(), 2);
    EXPECT_EQ(queue.drain(), 1u);
}

TEST(MainQueueTest, KnowsItsMainThread) {
    MainQueue queue;
    EXPECT_TRUE(queue.on_main_thread());
    bool elsewhere = true;
    std::thread([&] { elsewhere = queue.on_main_thread(); }).join();
    EXPECT_FALSE(elsewhere);
}

}  // namespace
}  // namespace tovrin::runtime
