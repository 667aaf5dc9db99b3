/*
 * Tests get_subscription and node_check_targets against a subscription file in a temporary
 * directory, each test starting from records built by record_with and written with
 * save_subscription. get_subscription's view is compared as compact JSON, which carries id, name
 * and protocol but no connection details. node_check_targets returns the stored outbounds, fails
 * when there is no subscription, and refuses more than 128 servers. The last test edits the file
 * behind the code's back in several ways and expects every call to reflect the file's current
 * state.
 */
#include "subscription/subscription_view.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "subscription/messages.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::subscription {
namespace {

class SubscriptionViewTest : public ::testing::Test {
  protected:
    // Builds servers "server-1" to "server-<count>", each with a password that contains its id, so
    // a leak of connection details shows up as "secret". Skipped servers are fixed at 2 and
    // "server-2" is always the selection.
    StoredSubscription record_with(std::size_t count) {
        StoredSubscription record;
        record.subscription_url = "https://example.com/s";
        record.skipped_servers = 2;
        for (std::size_t i = 1; i <= count; ++i) {
            const std::string id = "server-" + std::to_string(i);
            record.servers.push_back({id,
                                      "Имя " + std::to_string(i),
                                      "Hysteria2",
                                      {{"type", "hysteria2"}, {"password", "secret-" + id}}});
        }
        record.selected_server_id = "server-2";
        return record;
    }

    // dir_ is declared before paths_ so that it is constructed first, because paths_'s initializer
    // reads dir_.path().
    test_support::TempDir dir_;
    AppPaths paths_ = test_support::paths_under(dir_.path());
};

// With no file, the view succeeds as not configured with empty defaults, while node checks are
// refused.
TEST_F(SubscriptionViewTest, WithoutASubscription) {
    auto view = get_subscription(paths_);
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(json::to_text(json::Record(*view)),
              R"({"configured":false,"skippedServers":0,"servers":[],"selectedServerId":null})");

    auto targets = node_check_targets(paths_);
    ASSERT_FALSE(targets.has_value());
    EXPECT_EQ(targets.error().message, messages::ADD_SUBSCRIPTION_FIRST);
}

TEST_F(SubscriptionViewTest, StoredServersInOrderWithoutConnectionDetails) {
    StoredSubscription record = record_with(3);
    // Quotes in a name check that the view's JSON escapes them.
    record.servers[0].name = "Б \"1\"";
    ASSERT_TRUE(save_subscription(paths_, record).has_value());

    auto view = get_subscription(paths_);
    ASSERT_TRUE(view.has_value());
    const std::string text = json::to_text(json::Record(*view));
    EXPECT_EQ(text, R"({"configured":true,"skippedServers":2,"servers":[)"
                    R"({"id":"server-1","name":"Б \"1\"","protocol":"Hysteria2"},)"
                    R"({"id":"server-2","name":"Имя 2","protocol":"Hysteria2"},)"
                    R"({"id":"server-3","name":"Имя 3","protocol":"Hysteria2"}],)"
                    R"("selectedServerId":"server-2"})");
    // The passwords "secret-server-N" must not reach the view.
    EXPECT_EQ(text.find("secret"), std::string::npos);

    auto targets = node_check_targets(paths_);
    ASSERT_TRUE(targets.has_value());
    ASSERT_EQ(targets->size(), 3u);
    EXPECT_EQ((*targets)[2].id, "server-3");
    // Unlike the view, the node-check targets carry each server's full outbound.
    EXPECT_EQ((*targets)[2].outbound, record.servers[2].outbound);
}

// 128 servers pass; at 129 the subscription is still saved and shown in full, and only node checks
// are refused.
TEST_F(SubscriptionViewTest, NodeChecksTakeAtMost128Servers) {
    ASSERT_TRUE(save_subscription(paths_, record_with(128)).has_value());
    EXPECT_EQ(node_check_targets(paths_)->size(), 128u);

    ASSERT_TRUE(save_subscription(paths_, record_with(129)).has_value());
    EXPECT_EQ(get_subscription(paths_)->servers.size(), 129u);
    auto targets = node_check_targets(paths_);
    ASSERT_FALSE(targets.has_value());
    EXPECT_EQ(targets.error().message, messages::TOO_MANY_SERVERS);
}

TEST_F(SubscriptionViewTest, ACorruptFileFailsBothWithTheLoadMessage) {
    // A lone "{" in the subscription file must make both calls fail with CORRUPT instead of
    // looking unconfigured.
    test_support::write_bytes(dir_ / "roaming" / "com.quelmora.vpn" / "subscription.json", "{");
    EXPECT_EQ(get_subscription(paths_).error().message, messages::CORRUPT);
    EXPECT_EQ(node_check_targets(paths_).error().message, messages::CORRUPT);
}

// The view of a file already read is kept by the file's bytes: each step changes the file another
// way, and each view must be the one of the file as it now is.
TEST_F(SubscriptionViewTest, EveryCallShowsTheFileAsItNowIs) {
    const std::filesystem::path file = dir_ / "roaming" / "com.quelmora.vpn" / "subscription.json";
    const auto selected = [&]() -> std::string {
        const auto view = get_subscription(paths_);
        if (!view) {
            return "error: " + view.error().message;
        }
        // A failed load is shown as "error: <message>" and an unconfigured one as "none", so one
        // string comparison covers all three outcomes.
        return view->configured ? std::to_string(view->servers.size()) + " servers, " +
                                      view->selected_server_id.value_or("none")
                                : "none";
    };
    // Replaces one text of the file in place by another of the same length and puts the file's
    // modification time back, as an outside editor might within one tick of the clock.
    const auto edit_in_place = [&](const std::string& from, const std::string& to) {
        std::string text = test_support::read_bytes(file);
        const auto time = std::filesystem::last_write_time(file);
        // The replacement keeps the length, so the file's size stays the same as before the edit.
        text.replace(text.find(from), from.size(), to);
        // Opening for both reading and writing does not truncate, so the bytes are overwritten in
        // place.
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        // Restoring the old time leaves size and modification time unchanged, so only the file's
        // contents tell the two versions apart.
        std::filesystem::last_write_time(file, time);
    };
    StoredSubscription record = record_with(3);

    struct Step {
        std::string what;
        std::function<void()> change;
        std::string expected;
    };
    // The steps run in order and each one starts from the file the previous step left. For
    // example, "saved again" writes the record whose selection was set to server-1 two steps
    // earlier.
    const Step steps[] = {
        {"saved", [&] { ASSERT_TRUE(save_subscription(paths_, record).has_value()); },
         "3 servers, server-2"},
        {"unchanged", [] {}, "3 servers, server-2"},
        {"edited in place, same size and time",
         [&] {
             edit_in_place(R"("selected_server_id":"server-2")",
                           R"("selected_server_id":"server-3")");
         },
         "3 servers, server-3"},
        {"saved by the program",
         [&] {
             // Changing the shared record here is what the later "saved again" step relies on.
             record.selected_server_id = "server-1";
             ASSERT_TRUE(save_subscription(paths_, record).has_value());
         },
         "3 servers, server-1"},
        {"made corrupt", [&] { edit_in_place(R"("version":1)", R"("version":x)"); },
         "error: " + std::string(messages::CORRUPT)},
        {"saved again", [&] { ASSERT_TRUE(save_subscription(paths_, record).has_value()); },
         "3 servers, server-1"},
        {"removed", [&] { std::filesystem::remove(file); }, "none"},
        {"saved with more servers",
         [&] { ASSERT_TRUE(save_subscription(paths_, record_with(5)).has_value()); },
         "5 servers, server-2"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // A failed ASSERT inside change returns only from the lambda. The expectation below still
        // runs, labelled by the step's trace.
        step.change();
        EXPECT_EQ(selected(), step.expected);
    }
}

}  // namespace
}  // namespace tovrin::subscription
