/*
 * Tests the argument readers on Invocation, the answer-once rule of ReplyChannel, and how
 * QueuedReplySink passes replies through a MainQueue. call_with names every invocation start_vpn,
 * so each refusal text below quotes that command.
 */
#include "shell/invocation.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tovrin::shell {
namespace {

class RecordingSink final : public ReplySink {
  public:
    void deliver(Reply reply) override { replies.push_back(std::move(reply)); }
    std::vector<Reply> replies;
};

Invocation call_with(const char* args) {
    Invocation invocation;
    invocation.name = "start_vpn";
    invocation.args = json::Value::parse(args);
    return invocation;
}

TEST(ReadArgumentTest, ByExactKeyAndJsonType) {
    struct Case {
        const char* args;
        bool ok;
        const char* problem;
    };
    // Keys match case-sensitively and extra keys are ignored. A null value counts as the wrong
    // type, not as a missing key, and non-object args read as a missing key.
    const std::vector<Case> cases{
        {R"({"mode":"system"})", true, ""},
        {R"({"mode":"system","extra":[1]})", true, ""},
        {R"({"mode":5})", false, "expected a string"},
        {R"({"mode":null})", false, "expected a string"},
        {R"({"Mode":"system"})", false, "missing key"},
        {R"({})", false, "missing key"},
        {R"(["mode"])", false, "missing key"},
        {R"(null)", false, "missing key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        auto mode = read_string(call_with(c.args), "mode");
        ASSERT_EQ(mode.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(*mode, "system");
        } else {
            EXPECT_EQ(mode.error().message,
                      std::string("invalid args `mode` for command `start_vpn`: ") + c.problem);
        }
    }
}

TEST(ReadArgumentTest, StringArraysRefuseANonStringElement) {
    auto paths =
        read_string_array(call_with(R"({"selectedPaths":["a.exe","b.exe"]})"), "selectedPaths");
    ASSERT_TRUE(paths);
    EXPECT_EQ(*paths, (std::vector<std::string>{"a.exe", "b.exe"}));
    auto empty = read_string_array(call_with(R"({"selectedPaths":[]})"), "selectedPaths");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // One non-string element refuses the whole array, as do a plain string, null and an absent
    // key; each message names the key and the command.
    for (const char* args : {R"({"selectedPaths":["a",1]})", R"({"selectedPaths":"a"})",
                             R"({"selectedPaths":null})", R"({})"}) {
        auto bad = read_string_array(call_with(args), "selectedPaths");
        ASSERT_FALSE(bad) << args;
        EXPECT_NE(bad.error().message.find("`selectedPaths` for command `start_vpn`"),
                  std::string::npos);
    }
}

TEST(ReplyChannelTest, AnswersAtMostOnce) {
    auto sink = std::make_shared<RecordingSink>();
    ReplyChannel channel(sink);
    EXPECT_FALSE(channel.answered());
    // The first answer is delivered; the record's text keeps its keys in insertion order, b before
    // a.
    channel.resolve(json::Record::parse(R"({"b":1,"a":2})"));
    // The later reject and resolve are dropped, so the sink still holds one reply.
    channel.reject("late");
    channel.resolve(nullptr);
    EXPECT_TRUE(channel.answered());
    ASSERT_EQ(sink->replies.size(), 1u);
    EXPECT_EQ(sink->replies[0], (Reply{true, R"({"b":1,"a":2})"}));

    ReplyChannel moved_from(sink);
    // The moved-to channel keeps the sink and can still give its one answer.
    ReplyChannel moved = std::move(moved_from);
    moved.reject("Подписка слишком большая");
    ASSERT_EQ(sink->replies.size(), 2u);
    EXPECT_EQ(sink->replies[1], (Reply{false, "Подписка слишком большая"}));
}

TEST(QueuedReplySinkTest, MainThreadAnswersComeAfterThoseQueuedBeforeThem) {
    runtime::MainQueue main;
    std::vector<std::string> delivered;
    auto sink = std::make_shared<QueuedReplySink>(
        main, [&](const Reply& reply) { delivered.push_back(reply.text); });
    // The reply from the worker thread is only queued on the MainQueue; nothing is delivered on
    // the worker.
    std::thread([&] { ReplyChannel(sink).reject("from a worker"); }).join();
    EXPECT_TRUE(delivered.empty());  // waits for the main thread
    // Answering on the main thread first delivers what was queued earlier and then this reply, so
    // the order of answers holds.
    ReplyChannel(sink).reject("on the main thread");
    EXPECT_EQ(delivered, (std::vector<std::string>{"from a worker", "on the main thread"}));
}

}  // namespace
}  // namespace tovrin::shell
