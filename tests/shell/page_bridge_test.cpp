/*
 * Tests PageBridge, which reads a page message's envelope, asks PageGate (this launch's key and
 * the default access table) to admit it, then runs event commands on its own EventHub or passes
 * other commands to the program callback. Each message gets exactly one answer, and anything
 * thrown on the way becomes an error answer. The Observer sees each call, each emitted event and
 * each answer. post drains main_ after each message, so answers the bridge queues for the main
 * thread arrive before post returns.
 */
#include "shell/bridge/page_bridge.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "shell/bridge/launch_key.hpp"

namespace tovrin::shell::bridge {
namespace {

// The key the gate expects; message() uses it unless a test passes another.
const std::string KEY = "00112233445566778899aabbccddeeff";
// A sender at the embedded page's address, with both of its labels set to main.
const Sender FROM_PAGE{"tovrin://localhost/index.html", "main", "main"};

// What an observer saw, one line per report.
class RecordingObserver final : public Observer {
  public:
    // Records the arguments dumped as JSON, so the expected lines show exactly what the bridge
    // passed on.
    void call_received(std::string_view command, const json::Value& args) override {
        seen.push_back("call " + std::string(command) + " " + args.dump());
    }
    void call_answered(std::string_view command, const Reply& reply) override {
        seen.push_back("answer " + std::string(command) + (reply.ok ? " ok " : " error ") +
                       reply.text);
    }
    void event_emitted(std::string_view event, const json::Value&) override {
        seen.push_back("emit " + std::string(event));
    }
    std::vector<std::string> seen;
};

// A bridge without a web view: the test's thread is the main thread, the program's commands are
// a recording stand-in, and scripts for the page are kept.
class PageBridgeTest : public ::testing::Test {
  protected:
    // Posts one message; returns the answers delivered to the page so far.
    std::vector<Reply> post(std::optional<std::string_view> message,
                            const Sender& sender = FROM_PAGE) {
        // Answers are gathered by the callback; draining main_ afterwards runs whatever the bridge
        // queued, so they are all in place when this returns.
        bridge_.receive(message, sender, [this](const Reply& reply) { answers_.push_back(reply); });
        main_.drain();
        // Returns every answer so far, so callers can check that each message added exactly one.
        return answers_;
    }
    Reply answer_to(const std::string& message) {
        const auto answers = post(message);
        return answers.empty() ? Reply{false, "(no answer)"} : answers.back();
    }
    // args is raw JSON placed between cmd and key.
    static std::string message(const char* cmd, const char* args, const std::string& key = KEY) {
        return std::string(R"({"cmd":")") + cmd + R"(","args":)" + args + R"(,"key":")" + key +
               R"("})";
    }

    runtime::MainQueue main_;
    std::vector<Reply> answers_;
    std::vector<std::string> program_calls_;
    std::function<void()> program_failure_;  // thrown from the program's commands when set
    std::function<void()> script_failure_;   // thrown from running a script when set
    std::vector<std::string> scripts_;
    RecordingObserver observer_;
    // Declared before bridge_, so the table is ready when the gate is built from it; observer_ is
    // likewise ready for the pointer handed to the bridge.
    AccessTable access_ = default_access_table();
    PageBridge bridge_{PageGate(KEY, access_),
                       main_,
                       [this](Invocation& invocation) {
                           if (program_failure_) {
                               program_failure_();
                           }
                           // Returning false marks the command as unknown, which gives the "not
                           // found" answer.
                           if (invocation.name == "bogus") {
                               return false;
                           }
                           program_calls_.push_back(invocation.name + " " + invocation.args.dump() +
                                                    " " + invocation.caller.window);
                           // The answer goes through the invocation's own channel; the bridge
                           // passes it on to the page.
                           invocation.reply.resolve(json::Record{{"ran", invocation.name}});
                           return true;
                       },
                       [this](const std::string& script) {
                           if (script_failure_) {
                               script_failure_();
                           }
                           scripts_.push_back(script);
                       },
                       "main",
                       &observer_};
};

TEST_F(PageBridgeTest, EachMessageIsAnsweredOnceByWhereItLeads) {
    struct Case {
        std::optional<std::string> message;
        Reply answer;
    };
    // One case per route: a program command, an unknown command, a granted window command that is
    // not carried out, a refused grant, a forged key, a hub command, and three malformed messages.
    const std::vector<Case> cases{
        {message("get_subscription", R"({"x":1})"), {true, R"({"ran":"get_subscription"})"}},
        {message("bogus", "{}"), {false, "Command bogus not found"}},
        {message("window/title", "{}"),
         {false, "Command window/title is not available in this shell"}},
        {message("window/set_title", R"({"title":"changed"})"),
         {false, "Command window/set_title not allowed"}},
        {message("get_subscription", "{}", "forged"),
         {false, "Command get_subscription not allowed"}},
        {message("event/listen", R"({"event":"e","handler":"h"})"), {true, "1"}},
        {std::nullopt, {false, "invalid message from the page"}},  // not a string
        {std::string("not json"), {false, "invalid message from the page"}},
        {std::string(R"({"cmd":"get_subscription","args":{}})"),
         {false, "invalid message from the page"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].message.value_or("(not a string)"));
        const auto answers = post(cases[i].message);
        // Every message, broken ones included, adds exactly one answer.
        ASSERT_EQ(answers.size(), i + 1);
        EXPECT_EQ(answers.back(), cases[i].answer);
    }
    // Only the admitted call of a known program command ran, with the caller's window.
    EXPECT_EQ(program_calls_, std::vector<std::string>{R"(get_subscription {"x":1} main)"});
}

TEST_F(PageBridgeTest, AMessageFromAnotherPageRunsNothing) {
    // Same window, but a different page address, so the gate refuses the message despite the right
    // key.
    const Sender elsewhere{"http://127.0.0.1:9/", "main", "main"};
    EXPECT_EQ(post(message("start_vpn", R"({"mode":"system","selectedPaths":[]})"), elsewhere),
              (std::vector<Reply>{{false, "Command start_vpn not allowed"}}));
    EXPECT_EQ(post(message("event/emit", R"({"event":"e"})"), elsewhere).back(),
              (Reply{false, "Command event/emit not allowed"}));
    EXPECT_TRUE(program_calls_.empty());
    // The refused event/emit reached neither the program nor the hub, and no listener exists.
    EXPECT_EQ(bridge_.events().listener_count(), 0u);
}

TEST_F(PageBridgeTest, WhateverIsThrownBecomesTheCallsErrorAnswer) {
    // Registers a listener so that event/emit has a script to run, which is where script_failure_
    // throws.
    answer_to(message("event/listen", R"({"event":"e","handler":"h"})"));
    struct Case {
        const char* what;
        std::function<void()> throw_it;
        const char* command;
        bool from_script;  // thrown while delivering an event, else by the program's commands
        const char* answer;
    };
    // A std::exception's what() text is carried into the answer; any other thrown value gets a
    // fixed text. The last case throws from the program callback instead of the script runner.
    const Case cases[] = {
        {"a standard exception", [] { throw std::runtime_error("disk on fire"); }, "event/emit",
         true, "Command event/emit failed: disk on fire"},
        {"anything else", [] { throw 42; }, "event/emit", true,
         "Command event/emit failed: unexpected failure"},
        {"anything else", [] { throw 42; }, "get_subscription", false,
         "Command get_subscription failed: unexpected failure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + " from " + c.command);
        (c.from_script ? script_failure_ : program_failure_) = c.throw_it;
        // get_subscription ignores the event arguments; they are sent so one message shape serves
        // every case.
        EXPECT_EQ(answer_to(message(c.command, R"({"event":"e"})")), (Reply{false, c.answer}));
        // Both are cleared so the next case and the final check run without a failure set.
        script_failure_ = nullptr;
        program_failure_ = nullptr;
    }
    // The bridge goes on serving.
    EXPECT_EQ(answer_to(message("event/emit", R"({"event":"e"})")), (Reply{true, "null"}));
    // Only the last emit produced a script; in the failing attempts the throw comes before
    // push_back.
    EXPECT_EQ(scripts_.size(), 1u);
}

TEST_F(PageBridgeTest, AnObserverSeesEveryCallWithItsArgumentsAndItsAnswer) {
    // The second call is refused by the gate, yet it is still reported as a call and as an answer,
    // with no emit.
    answer_to(message("event/emit", R"({"event":"e","payload":[1]})"));
    answer_to(message("get_subscription", "{}", "forged"));
    // For the emit, the event is reported between the call and its answer.
    EXPECT_EQ(observer_.seen,
              (std::vector<std::string>{
                  R"(call event/emit {"event":"e","payload":[1]})",
                  "emit e",
                  "answer event/emit ok null",
                  "call get_subscription {}",
                  "answer get_subscription error Command get_subscription not allowed",
              }));
}

TEST(LaunchKeyTest, SixteenRandomBytesAsHexOrNoKeyAtAll) {
    // A fake random source that sets byte i to i*17: 0x00, 0x11, up to 0xff for i = 15, so the key
    // is those 16 bytes in lowercase hex.
    const auto counting = [](std::span<unsigned char> bytes) -> Result<> {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<unsigned char>(i * 17);
        }
        return {};
    };
    EXPECT_EQ(make_launch_key(counting), "00112233445566778899aabbccddeeff");

    // When the source fails, make_launch_key fails with the source's message unchanged.
    const auto broken = [](std::span<unsigned char>) -> Result<> {
        return fail("the system's random source cannot be started");
    };
    const auto refused = make_launch_key(broken);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the system's random source cannot be started");

    // With the default source, each key is 32 hex characters, and two keys differ.
    const auto first = make_launch_key();
    const auto second = make_launch_key();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->size(), 32u);
    EXPECT_NE(*first, *second);
}

}  // namespace
}  // namespace tovrin::shell::bridge
