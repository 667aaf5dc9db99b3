#include "shell/bridge/page_gate.hpp"

#include <gtest/gtest.h>

namespace tovrin::shell::bridge {
namespace {

const std::string KEY = "00112233445566778899aabbccddeeff";
constexpr const char* PAGE = "tovrin://localhost/index.html";

TEST(PageGateTest, KeyOriginWindowAndCommandFamilyDecide) {
    const AccessTable access = default_access_table();
    const PageGate gate(KEY, access);
    struct Case {
        const char* key;
        const char* address;  // of the page in the web view
        const char* window;
        const char* command;
        const char* refusal;  // null: admitted
    };
    const Case cases[] = {
        // The embedded page in "main" with this launch's key.
        {KEY.c_str(), PAGE, "main", "get_subscription", nullptr},
        {KEY.c_str(), "tovrin://localhost/", "main", "event/listen", nullptr},
        {KEY.c_str(), PAGE, "main", "window/title", nullptr},  // granted, even if not carried out
        {KEY.c_str(), PAGE, "main", "bogus", nullptr},  // the command table tells it is unknown
        {KEY.c_str(), PAGE, "main", "window/set_title", "Command window/set_title not allowed"},
        {KEY.c_str(), PAGE, "main", "opener/open_url", "Command opener/open_url not allowed"},
        {KEY.c_str(), PAGE, "main", "updater/check", "Command updater/check not allowed"},
        {KEY.c_str(), PAGE, "main", "event/nope", "Command event/nope not allowed"},
        // Grants are for window "main"; the program's own commands need none.
        {KEY.c_str(), PAGE, "other", "event/listen", "Command event/listen not allowed"},
        {KEY.c_str(), PAGE, "other", "get_subscription", nullptr},
        // Without this launch's key nothing passes, the program's own commands included.
        {"forged", PAGE, "main", "get_subscription", "Command get_subscription not allowed"},
        {"", PAGE, "main", "event/listen", "Command event/listen not allowed"},
        {"00112233445566778899AABBCCDDEEFF", PAGE, "main", "start_vpn",
         "Command start_vpn not allowed"},
        // From any page but the embedded one nothing passes, the key notwithstanding.
        {KEY.c_str(), "http://127.0.0.1:8080/", "main", "start_vpn",
         "Command start_vpn not allowed"},
        {KEY.c_str(), "tovrin://localhost.example/", "main", "get_subscription",
         "Command get_subscription not allowed"},
        {KEY.c_str(), "tovrin://localhost", "main", "get_subscription",
         "Command get_subscription not allowed"},
        {KEY.c_str(), "about:blank", "main", "event/listen", "Command event/listen not allowed"},
        {KEY.c_str(), "", "main", "install_update", "Command install_update not allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " key " + c.key + " from " + c.address + " in " +
                     c.window);
        const PageMessage message{c.command, json::Value::object(), c.key};
        const auto admitted = gate.admit(message, Sender{c.address, c.window, c.window});
        if (c.refusal == nullptr) {
            ASSERT_TRUE(admitted.has_value()) << admitted.error();
            EXPECT_TRUE(admitted->local);
            EXPECT_EQ(admitted->window, c.window);
            EXPECT_EQ(admitted->webview, c.window);
        } else {
            ASSERT_FALSE(admitted.has_value());
            EXPECT_EQ(admitted.error(), c.refusal);
        }
    }
}

TEST(PageMessageTest, ReadsTheBridgeEnvelopeOnly) {
    auto message =
        parse_page_message(R"({"cmd":"select_server","args":{"serverId":"s"},"key":"k1"})");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->cmd, "select_server");
    EXPECT_EQ(message->key, "k1");
    EXPECT_EQ(message->args, json::Value::parse(R"({"serverId":"s"})"));

    auto no_args = parse_page_message(R"({"cmd":"vpn_status","key":"k1"})");
    ASSERT_TRUE(no_args);
    EXPECT_TRUE(no_args->args.is_null());

    for (const char* bad :
         {"", "[]", "\"text\"", R"({"cmd":"x"})", R"({"key":"k"})", R"({"cmd":1,"key":"k"})",
          R"({"cmd":"x","key":null})", "{\"cmd\":\"x\",\"key\":\"k\"} x"}) {
        auto refused = parse_page_message(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().message, "invalid message from the page");
    }
    // The whole message is read by its length; a NUL byte does not end it early.
    EXPECT_FALSE(parse_page_message(std::string("{\"cmd\":\"x\",\"key\":\"k\"}\0x", 23)));
}

}  // namespace
}  // namespace tovrin::shell::bridge
