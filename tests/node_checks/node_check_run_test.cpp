// The run of node checks: one at a time, under the controller lock, only while the tunnel is
// down, three servers at a time, and what a cancel leaves. The check of one server is a
// recorder here, except in the last test, where 128 servers are checked for real.

#include "node_checks/node_check_run.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "controller/messages.hpp"
#include "node_checks/cancel_flag.hpp"
#include "node_checks/check_node.hpp"
#include "node_checks/messages.hpp"
#include "platform/platform.hpp"
#include "probe_world.hpp"
#include "support/processes.hpp"

namespace tovrin::node_checks {
namespace {

using namespace std::chrono_literals;
using subscription::NodeCheckTarget;

// Builds count targets named "server-0", "server-1" and so on, each with a hysteria2 type;
// targets(3) gives server-0 to server-2, and index_of reads those numbers back.
std::vector<NodeCheckTarget> targets(std::size_t count) {
    std::vector<NodeCheckTarget> list;
    for (std::size_t i = 0; i < count; ++i) {
        list.push_back({"server-" + std::to_string(i), {{"type", "hysteria2"}}});
    }
    return list;
}

std::size_t index_of(const NodeCheckTarget& target) {
    // Parses the number after the first '-', so "server-12" gives 12; only ids made by targets are
    // passed here.
    return std::stoul(target.id.substr(target.id.find('-') + 1));
}

NodeCheckRunContext run_context(const std::vector<NodeCheckTarget>& list, CheckFunction check) {
    // A context that always finds the tunnel down and always lists the given servers; the list is
    // captured by value, so the caller's vector need not outlive the run.
    NodeCheckRunContext context;
    context.ensure_disconnected = [] { return Result<>(); };
    context.targets = [list] { return Result<std::vector<NodeCheckTarget>>(list); };
    context.check = std::move(check);
    return context;
}

std::string states(const NodeCheckState& state) {
    // Joins the state text of each entry, each followed by a space, so two reachable entries give
    // "reachable reachable ", the form the tests compare against.
    std::string text;
    for (const NodeCheckEntry& entry : state.results) {
        text += std::string(state_text(entry.state)) + " ";
    }
    return text;
}

// Whether the controller lock is free now: taken and let go again within a moment.
bool controller_lock_free() {
    // The lock is tried from another thread so that a lock still held by this thread or by a stuck
    // run shows as busy rather than being taken again; the guard is let go as the lambda returns.
    auto taken =
        std::async(std::launch::async, [] { return controller::lock_controller().holds(); });
    return taken.wait_for(5s) == std::future_status::ready && taken.get();
}

TEST(NodeCheckRun, ChecksTheServersThreeAtATimeInStoredOrder) {
    struct Case {
        std::size_t servers;
        std::vector<std::vector<std::size_t>> chunks;
    };
    // Expected chunks by server index, e.g. 7 servers give {0,1,2}, {3,4,5}, {6}: a run of 3n+1
    // leaves one server alone in the last chunk.
    const std::vector<Case> cases{
        {1, {{0}}},
        {2, {{0, 1}}},
        {3, {{0, 1, 2}}},
        {4, {{0, 1, 2}, {3}}},
        {7, {{0, 1, 2}, {3, 4, 5}, {6}}},
    };
    // Each case gets fresh counters, so no start or finish from the previous case leaks into its
    // chunks.
    for (const Case& c : cases) {
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t finished = 0;
        std::size_t in_flight = 0;
        std::size_t most_in_flight = 0;
        std::set<std::size_t> started;
        // A check's chunk, told by how many checks had finished when it began.
        std::map<std::size_t, std::vector<std::size_t>> by_start;
        // Each check waits, for a while, until the others its chunk should hold have begun too,
        // so a thread that starts late on a loaded machine cannot move a check to another chunk;
        // a run that does not start a whole chunk at once shows in the chunks after the wait.
        const auto chunk_of = [&c](std::size_t index) {
            // Finds the chunk that should hold index; an index in no chunk gives an empty chunk,
            // for which all_of is true, so that check does not wait.
            for (const auto& chunk : c.chunks) {
                if (std::ranges::find(chunk, index) != chunk.end()) {
                    return chunk;
                }
            }
            return std::vector<std::size_t>{};
        };
        auto context = run_context(targets(c.servers), [&](const NodeCheckTarget& target) {
            const std::size_t index = index_of(target);
            {
                std::unique_lock lock(mutex);
                // Checks that start while the same number have finished share a key: with 7
                // servers, servers 3 to 5 start when finished is 3 and server 6 when it is 6. This
                // only groups correctly if a chunk starts after the whole previous chunk has
                // finished.
                by_start[finished].push_back(index);
                most_in_flight = std::max(most_in_flight, ++in_flight);
                started.insert(index);
                changed.notify_all();
                // The wait ends after 10 s even if a chunk member never started, so a run that
                // splits a chunk fails on the chunk comparison rather than hanging.
                changed.wait_for(lock, 10s, [&] {
                    return std::ranges::all_of(chunk_of(index), [&](std::size_t other) {
                        return started.contains(other);
                    });
                });
            }
            set_node_check_state(target.id, CheckState::checking, std::nullopt);
            std::this_thread::sleep_for(20ms);
            // Latency index + 1 lets the results check below tell that each entry stays in stored
            // order, whatever order the checks finish in.
            set_node_check_state(target.id, CheckState::reachable, index + 1);
            std::lock_guard lock(mutex);
            // finished grows only after the state is set, so the next chunk's key counts checks
            // whose results are already in the table.
            --in_flight;
            ++finished;
        });
        // A cancel made before the run began is cleared by it.
        NODE_CHECKS_CANCELLED = true;
        // The flag was set true just above; every server still ends reachable, which shows the run
        // clears a cancel made before it began.
        const auto result = check_nodes(context);
        ASSERT_TRUE(result.has_value()) << c.servers;
        std::vector<std::vector<std::size_t>> chunks;
        // The map iterates its keys in ascending order, so chunks come out in start order; members
        // are sorted because threads in one chunk may start in any order.
        for (auto& [start, members] : by_start) {
            std::sort(members.begin(), members.end());
            chunks.push_back(members);
        }
        EXPECT_EQ(chunks, c.chunks) << c.servers;
        EXPECT_LE(most_in_flight, 3u);
        EXPECT_FALSE(result->running);
        ASSERT_EQ(result->results.size(), c.servers);
        for (std::size_t i = 0; i < c.servers; ++i) {
            EXPECT_EQ(result->results[i].server_id, "server-" + std::to_string(i));
            EXPECT_EQ(result->results[i].state, CheckState::reachable);
            EXPECT_EQ(result->results[i].latency_ms, i + 1);
        }
        // The state kept for status queries must equal what the run returned.
        EXPECT_EQ(node_check_status(), *result);
    }
}

TEST(NodeCheckRun, ACancelDuringTheSecondChunkKeepsWhatWasDoneAndStartsNoMore) {
    std::atomic<bool> third_chunk_started = false;
    auto context = run_context(targets(7), [&](const NodeCheckTarget& target) {
        const std::size_t i = index_of(target);
        // Server 6 is the only member of the third chunk, so this flag tells whether any third
        // chunk started.
        if (i >= 6) {
            third_chunk_started = true;
        }
        set_node_check_state(target.id, CheckState::checking, std::nullopt);
        // The first chunk and server 3 finish at once with latency 10 + i, while servers 4 and 5
        // stay checking until the cancel, which keeps the second chunk in flight.
        if (i < 3 || i == 3) {
            set_node_check_state(target.id, CheckState::reachable, 10 + i);
            return;
        }
        // As a check in flight does: it ends as cancelled once it sees the flag.
        while (!NODE_CHECKS_CANCELLED.load()) {
            std::this_thread::sleep_for(5ms);
        }
        set_node_check_state(target.id, CheckState::cancelled, std::nullopt);
    });
    auto run = std::async(std::launch::async, [&] { return check_nodes(context); });
    // Cancelling only once server 3 is reachable and servers 4 and 5 still show checking makes the
    // cancel land inside the second chunk.
    ASSERT_TRUE(test_support::eventually([] {
        const NodeCheckState state = node_check_status();
        return state.results.size() == 7 && state.results[3].state == CheckState::reachable &&
               state.results[4].state == CheckState::checking &&
               state.results[5].state == CheckState::checking;
    }));
    EXPECT_TRUE(node_check_status().running);
    NODE_CHECKS_CANCELLED.store(true);  // what cancel_node_checks does
    const auto result = run.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(third_chunk_started.load());
    // Servers 0 to 3 keep their results, 4 and 5 end cancelled by their own checks, and 6, never
    // started, is still reported cancelled by the run.
    EXPECT_EQ(states(*result),
              "reachable reachable reachable reachable cancelled cancelled cancelled ");
    EXPECT_FALSE(result->running);
    // Server 6 was never checked, so it has no check time.
    EXPECT_FALSE(result->results[6].checked_at.has_value());
}

TEST(NodeCheckRun, ACancelWhileTheRunWaitsForTheControllerLockChecksNothing) {
    int checks = 0;
    auto context = run_context(targets(4), [&](const NodeCheckTarget&) { ++checks; });
    // This thread holds the controller lock, so the run blocks on it before any check.
    auto held = controller::lock_controller();
    auto run = std::async(std::launch::async, [&] { return check_nodes(context); });
    ASSERT_TRUE(
        test_support::eventually([] { return controller::CONTROLLER_LOCK.waiting() == 1; }));
    EXPECT_TRUE(node_check_status().running);
    NODE_CHECKS_CANCELLED.store(true);
    // The run gets the lock with the flag already set, and so must not start any check.
    held.release();
    const auto result = run.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(checks, 0);
    EXPECT_EQ(states(*result), "cancelled cancelled cancelled cancelled ");
    EXPECT_FALSE(result->running);
}

TEST(NodeCheckRun, ARefusedRunKeepsTheLastResultsAndLetsGoOfEverything) {
    struct Case {
        const char* what;
        Result<> disconnected;
        Result<std::vector<NodeCheckTarget>> listed;
        std::string message;
    };
    // The tunnel being up or of unknown state, and having no subscription, each refuse the run
    // with the failing step's message passed through unchanged.
    const std::vector<Case> cases{
        {"tunnel up", fail(std::string(controller::messages::DISCONNECT_FIRST)), targets(2),
         std::string(controller::messages::DISCONNECT_FIRST)},
        {"status unknown", fail("Системный контроллер не выполнил команду"), targets(2),
         "Системный контроллер не выполнил команду"},
        {"no subscription", {}, fail("Сначала добавьте подписку"), "Сначала добавьте подписку"},
    };
    for (const Case& c : cases) {
        // The last run's table: one result, and an entry a broken-off run left checking.
        replace_node_checks({{"old-1", CheckState::reachable, 12, 1000},
                             {"old-2", CheckState::checking, std::nullopt, std::nullopt}});
        int checks = 0;
        NodeCheckRunContext context;
        context.ensure_disconnected = [&] { return c.disconnected; };
        context.targets = [&] { return c.listed; };
        context.check = [&](const NodeCheckTarget&) { ++checks; };
        const auto result = check_nodes(context);
        ASSERT_FALSE(result.has_value()) << c.what;
        EXPECT_EQ(result.error().message, c.message) << c.what;
        EXPECT_EQ(checks, 0) << c.what;
        const NodeCheckState state = node_check_status();
        EXPECT_FALSE(state.running) << c.what;
        // A refused run does not replace the table with the new servers; it keeps old-1's result
        // and turns the leftover checking entry into cancelled.
        EXPECT_EQ(state.results, (std::vector<NodeCheckEntry>{
                                     {"old-1", CheckState::reachable, 12, 1000},
                                     {"old-2", CheckState::cancelled, std::nullopt, std::nullopt}}))
            << c.what;
        // A refusal must not leave the controller lock held.
        EXPECT_TRUE(controller_lock_free()) << c.what;
    }
}

TEST(NodeCheckRun, TheRunSlotIsTakenOnce) {
    std::mutex mutex;
    std::condition_variable changed;
    bool checking = false;
    bool release = false;
    // The single check blocks until release is set, holding the first run open while the second is
    // tried.
    auto context = run_context(targets(1), [&](const NodeCheckTarget& target) {
        set_node_check_state(target.id, CheckState::checking, std::nullopt);
        std::unique_lock lock(mutex);
        checking = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        set_node_check_state(target.id, CheckState::no_response, std::nullopt);
    });
    auto first = std::async(std::launch::async, [&] { return check_nodes(context); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return checking; }));
    }
    // Set before the second attempt, so the check below shows that a refused run does not clear
    // the running run's cancel.
    NODE_CHECKS_CANCELLED = true;
    std::atomic<int> second_checks = 0;  // a run checks up to three servers at once
    auto other = run_context(targets(3), [&](const NodeCheckTarget&) { ++second_checks; });
    // The second run is refused at once on this thread, with RUN_BUSY, before any of its checks
    // starts.
    const auto second = check_nodes(other);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().message, messages::RUN_BUSY);
    // The running run, its table and its flags are untouched.
    EXPECT_TRUE(NODE_CHECKS_CANCELLED.load());
    EXPECT_TRUE(node_check_status().running);
    EXPECT_EQ(node_check_status().results.size(), 1u);
    EXPECT_EQ(second_checks.load(), 0);
    {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    }
    const auto result = first.get();
    ASSERT_TRUE(result.has_value());
    // The first run's check ignores the flag, so its own no_response result stands.
    EXPECT_EQ(states(*result), "no_response ");
    // The slot is free again.
    NODE_CHECKS_CANCELLED = false;
    // With the first run ended, the same context now runs and checks all three servers.
    EXPECT_TRUE(check_nodes(other).has_value());
    EXPECT_EQ(second_checks.load(), 3);
}

TEST(NodeCheckRun, ARunLeftByAnExceptionStillEnds) {
    auto context = run_context(targets(4), [](const NodeCheckTarget& target) {
        set_node_check_state(target.id, CheckState::checking, std::nullopt);
        // Server 1 throws while server 2, in the same chunk, finishes normally.
        if (index_of(target) == 1) {
            throw std::runtime_error("lost");
        }
        set_node_check_state(target.id, CheckState::reachable, 5);
    });
    // The exception reaches the caller of check_nodes.
    EXPECT_THROW((void)check_nodes(context), std::runtime_error);
    const NodeCheckState state = node_check_status();
    EXPECT_FALSE(state.running);
    // Servers 0 and 2 keep their results; server 1, which threw, and server 3, never started, are
    // both reported cancelled.
    EXPECT_EQ(states(state), "reachable cancelled reachable cancelled ");
    EXPECT_TRUE(controller_lock_free());
}

// 128 servers checked for real: never more than three probe processes, or cores, at once.
TEST(NodeCheckRun, AFullSubscriptionKeepsAtMostThreeProbesAlive) {
    const testing_world::ProbeWorld world;
    const NodeCheckContext check_context = world.context();
    std::vector<NodeCheckTarget> list;
    for (std::size_t i = 0; i < 128; ++i) {
        // Odd indices use hysteria2 and even ones vless_reality, so both kinds of profile are
        // checked.
        list.push_back(
            {"server-" + std::to_string(i), i % 2 ? world.hysteria2() : world.vless_reality()});
    }
    auto context = run_context(
        list, [&](const NodeCheckTarget& target) { check_node(target, check_context); });

    std::atomic<bool> done = false;
    std::size_t most_probes = 0;
    std::size_t most_cores = 0;
    // Every 2 ms the watcher counts child processes run with the probe argument and, as cores,
    // their children; the maxima are read only after join, so no lock is needed.
    std::thread watcher([&] {
        while (!done) {
            std::size_t probes = 0;
            std::size_t cores = 0;
            for (const std::uint32_t child :
                 testing_world::children_of(platform::current_process_id())) {
                if (testing_world::has_argument(child, "--tovrin-node-probe")) {
                    ++probes;
                    cores += testing_world::children_of(child).size();
                }
            }
            most_probes = std::max(most_probes, probes);
            most_cores = std::max(most_cores, cores);
            std::this_thread::sleep_for(2ms);
        }
    });
    const auto started = std::chrono::steady_clock::now();
    const auto result = check_nodes(context);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    done = true;
    watcher.join();
    std::cout << "128 servers in " << took.count() << " ms; at most " << most_probes
              << " probe processes and " << most_cores << " cores at once\n";
    ASSERT_TRUE(result.has_value());
    EXPECT_LE(most_probes, 3u);
    // Seeing at least two probes at once shows the sampling was fast enough to catch checks
    // running side by side.
    EXPECT_GE(most_probes, 2u);  // the watcher did see checks run side by side
    EXPECT_LE(most_cores, 3u);
    std::size_t reachable = 0;
    for (const NodeCheckEntry& entry : result->results) {
        reachable += entry.state == CheckState::reachable ? 1 : 0;
    }
    EXPECT_EQ(reachable, 128u) << states(*result);
    // No probe is left over once the run has returned.
    EXPECT_EQ(probe_count(), 0u);
}

// A probe process killed from outside during a run takes its core with it, also a core that
// would run on without its parent, as the real cores do.
TEST(NodeCheckRun, AProbeProcessKilledFromOutsideTakesItsCoreWithIt) {
    const testing_world::ProbeWorld world;
    // This makes the fake core keep running after its parent dies, so only killing the probe
    // process can end it.
    world.layout.control(world.sing_box(), R"({"outlive_parent": true})");
    const NodeCheckContext check_context = world.context();
    auto context =
        run_context({{"server-0", world.hysteria2()}},
                    [&](const NodeCheckTarget& target) { check_node(target, check_context); });
    auto run = std::async(std::launch::async, [&] { return check_nodes(context); });

    // The probe process, once its core runs its profile.
    std::uint32_t probe = 0;
    std::uint32_t core = 0;
    // A grandchild given the "stdin" argument is taken as the core running its profile; the probe
    // is killed only once that core exists.
    ASSERT_TRUE(test_support::eventually(
        [&] {
            for (const std::uint32_t child :
                 testing_world::children_of(platform::current_process_id())) {
                if (!testing_world::has_argument(child, "--tovrin-node-probe")) {
                    continue;
                }
                for (const std::uint32_t grandchild : testing_world::children_of(child)) {
                    if (testing_world::has_argument(grandchild, "stdin")) {
                        probe = child;
                        core = grandchild;
                        return true;
                    }
                }
            }
            return false;
        },
        20s));
    ASSERT_EQ(::kill(static_cast<pid_t>(probe), SIGKILL), 0);
    // The core must die within a second of its probe being killed.
    EXPECT_TRUE(test_support::eventually([&] { return !platform::is_process_alive(core); }, 1s));
    if (platform::is_process_alive(core)) {
        ::kill(static_cast<pid_t>(core), SIGKILL);  // not left behind by a failed test
    }
    // The run still finishes and reports itself as no longer running.
    const auto result = run.get();
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->running);
}

}  // namespace
}  // namespace tovrin::node_checks
