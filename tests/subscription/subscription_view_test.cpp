#include "subscription/subscription_view.hpp"

#include <gtest/gtest.h>

#include "subscription/messages.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::subscription {
namespace {

class SubscriptionViewTest : public ::testing::Test {
  protected:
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

    test_support::TempDir dir_;
    AppPaths paths_ = test_support::paths_under(dir_.path());
};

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
    EXPECT_EQ(text.find("secret"), std::string::npos);

    auto targets = node_check_targets(paths_);
    ASSERT_TRUE(targets.has_value());
    ASSERT_EQ(targets->size(), 3u);
    EXPECT_EQ((*targets)[2].id, "server-3");
    EXPECT_EQ((*targets)[2].outbound, record.servers[2].outbound);
}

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
    test_support::write_bytes(dir_ / "roaming" / "com.quelmora.vpn" / "subscription.json", "{");
    EXPECT_EQ(get_subscription(paths_).error().message, messages::CORRUPT);
    EXPECT_EQ(node_check_targets(paths_).error().message, messages::CORRUPT);
}

}  // namespace
}  // namespace tovrin::subscription
