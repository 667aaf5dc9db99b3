// The status table the page polls: its JSON form, how entries change, and the end of a run.

#include "node_checks/status_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "support/fake_clock.hpp"

namespace tovrin::node_checks {
namespace {

using namespace std::chrono_literals;

std::string status_json() {
    json::Record out;
    to_json(out, node_check_status());
    return json::to_text(out);
}

std::vector<subscription::NodeCheckTarget> targets(std::initializer_list<const char*> ids) {
    std::vector<subscription::NodeCheckTarget> list;
    for (const char* id : ids) {
        list.push_back({id, json::Value::object()});
    }
    return list;
}

TEST(NodeCheckTable, BeforeAnyRunNothingIsRunningAndNothingIsListed) {
    EXPECT_EQ(status_json(), R"({"running":false,"results":[]})");
}

TEST(NodeCheckTable, EntriesPassThroughTheirStatesWithLatencyAndTimeOfCheck) {
    test_support::FakeClock clock;
    clock.set_system_time(std::chrono::system_clock::time_point(1'700'000'000'123ms));
    const auto list = targets({"a", "b", "a", "c"});
    replace_node_checks(queued_node_checks(list));
    NODE_CHECKS_RUNNING = true;
    EXPECT_EQ(status_json(),
              R"({"running":true,"results":[)"
              R"({"serverId":"a","state":"queued","latencyMs":null,"checkedAt":null},)"
              R"({"serverId":"b","state":"queued","latencyMs":null,"checkedAt":null},)"
              R"({"serverId":"a","state":"queued","latencyMs":null,"checkedAt":null},)"
              R"({"serverId":"c","state":"queued","latencyMs":null,"checkedAt":null}]})");

    set_node_check_state("a", CheckState::checking, std::nullopt, clock);
    set_node_check_state("a", CheckState::reachable, 42, clock);  // the first "a" only
    set_node_check_state("b", CheckState::checking, std::nullopt, clock);
    set_node_check_state("b", CheckState::error, std::nullopt, clock);
    clock.advance(5s);
    // A cancel later keeps the time of the last final result.
    set_node_check_state("b", CheckState::cancelled, std::nullopt, clock);
    // Before 1970 the time of check is 0.
    clock.set_system_time(std::chrono::system_clock::time_point(-5s));
    set_node_check_state("c", CheckState::no_response, std::nullopt, clock);
    set_node_check_state("unknown", CheckState::reachable, 7, clock);
    EXPECT_EQ(status_json(),
              R"({"running":true,"results":[)"
              R"({"serverId":"a","state":"reachable","latencyMs":42,"checkedAt":1700000000123},)"
              R"({"serverId":"b","state":"cancelled","latencyMs":null,"checkedAt":1700000000123},)"
              R"({"serverId":"a","state":"queued","latencyMs":null,"checkedAt":null},)"
              R"({"serverId":"c","state":"no_response","latencyMs":null,"checkedAt":0}]})");
}

TEST(NodeCheckTable, TheEndOfARunCancelsWhatWasLeftAndFreesTheSlot) {
    test_support::FakeClock clock;
    replace_node_checks(queued_node_checks(targets({"done", "busy", "waiting"})));
    set_node_check_state("done", CheckState::reachable, 9, clock);
    set_node_check_state("busy", CheckState::checking, std::nullopt, clock);
    NODE_CHECKS_RUNNING = true;
    // A run left by an exception ends all the same.
    try {
        const NodeCheckRunGuard run;
        throw std::runtime_error("the run was abandoned");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(NODE_CHECKS_RUNNING.load());
    const NodeCheckState state = node_check_status();
    ASSERT_EQ(state.results.size(), 3u);
    EXPECT_EQ(state.results[0].state, CheckState::reachable);
    EXPECT_EQ(state.results[0].latency_ms, 9u);
    EXPECT_EQ(state.results[1].state, CheckState::cancelled);
    EXPECT_EQ(state.results[2].state, CheckState::cancelled);
    EXPECT_FALSE(state.results[2].checked_at.has_value());

    // Ended once only: a guard ended by hand does nothing more when it goes.
    {
        NodeCheckRunGuard run;
        NODE_CHECKS_RUNNING = true;
        run.end();
        EXPECT_FALSE(NODE_CHECKS_RUNNING.load());
        NODE_CHECKS_RUNNING = true;  // as a next run would take the slot
    }
    EXPECT_TRUE(NODE_CHECKS_RUNNING.load());
    NODE_CHECKS_RUNNING = false;  // the slot is free for the tests that run after this one
}

}  // namespace
}  // namespace tovrin::node_checks
