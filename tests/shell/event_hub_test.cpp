/*
 * Tests EventHub for window "main" through its event commands and its program-side emit. The
 * fixture builds the hub with a script runner that only records scripts into scripts_, so each
 * test can read exactly which deliveries a call produced. run wraps each command in a ReplyChannel
 * over a RecordingSink and expects exactly one reply. listen registers handlers with target kind
 * Any and returns the id from the reply text. The tests cover delivery order, emit_to targeting,
 * unlisten, argument refusals and page replacement.
 */
#include "shell/bridge/event_hub.hpp"

#include <gtest/gtest.h>

namespace tovrin::shell::bridge {
namespace {

// Collects every reply a ReplyChannel delivers so run can check that a command answered exactly
// once.
class RecordingSink final : public ReplySink {
  public:
    void deliver(Reply reply) override { replies.push_back(std::move(reply)); }
    std::vector<Reply> replies;
};

// A hub for window "main" whose page runs nothing: the scripts it would run are kept.
class EventHubTest : public ::testing::Test {
  protected:
    // Runs one event command; returns its answer.
    Reply run(std::string_view command, const char* args) {
        auto sink = std::make_shared<RecordingSink>();
        ReplyChannel reply(sink);
        hub_.run(command, json::Value::parse(args), reply);
        // Both a missing reply and a second reply fail here, and the message names the command and
        // its arguments.
        EXPECT_EQ(sink->replies.size(), 1u) << command << " " << args;
        // When no reply came, a failing placeholder is returned so later comparisons fail instead
        // of reading an empty vector.
        return sink->replies.empty() ? Reply{false, "(no answer)"} : sink->replies.back();
    }

    // Listens with `handler` (a JSON text); returns the listener id.
    std::uint64_t listen(const char* event, const char* handler) {
        // The handler is raw JSON text placed as is, so a string or a number can be passed;
        // listen("e", "\"h\"") sends {"event":"e","target":{"kind":"Any"},"handler":"h"}.
        const Reply answer =
            run("event/listen", (std::string(R"({"event":")") + event +
                                 R"(","target":{"kind":"Any"},"handler":)" + handler + "}")
                                    .c_str());
        EXPECT_TRUE(answer.ok) << answer.text;
        // The reply text is the listener id in decimal; a refused listen yields 0, which no
        // listener gets because the first id is 1.
        return answer.ok ? std::stoull(answer.text) : 0;
    }

    // The scripts run since the last look.
    std::vector<std::string> take_scripts() { return std::exchange(scripts_, {}); }

    // Scripts the hub asked to run, in order; take_scripts hands them over and empties the vector.
    std::vector<std::string> scripts_;
    // Declared after scripts_, so the vector already exists when the hub's runner first pushes
    // into it.
    EventHub hub_{"main", [this](const std::string& script) { scripts_.push_back(script); }};
};

TEST_F(EventHubTest, AnEventReachesEveryListenerOfItInOrderAndNoOther) {
    const auto first = listen("subscription-import-offered", R"("a1b2-1")");
    const auto second = listen("subscription-import-offered", "7");
    listen("other-event", R"("a1b2-3")");
    // Ids count from 1 in listen order across all events, so the listener on other-event gets 3,
    // as its delivery below shows.
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);

    // Gives one script per listener of the event, in registration order; each passes the handler
    // as JSON (the string quoted, the number 7 bare) along with the listener's id.
    hub_.emit("subscription-import-offered", nullptr);
    EXPECT_EQ(take_scripts(),
              (std::vector<std::string>{
                  R"(window.__TOVRIN_SHELL__&&window.__TOVRIN_SHELL__.deliver("a1b2-1",)"
                  R"({"event":"subscription-import-offered","id":1,"payload":null}))",
                  R"(window.__TOVRIN_SHELL__&&window.__TOVRIN_SHELL__.deliver(7,)"
                  R"({"event":"subscription-import-offered","id":2,"payload":null}))",
              }));

    // A payload from the page goes along as it came; texts stay inside their quotes.
    EXPECT_EQ(run("event/emit", R"({"event":"other-event","payload":{"text":"\");alert(1);//"}})"),
              (Reply{true, "null"}));
    // Only the other-event listener receives it, and the payload object reaches the script
    // unchanged as JSON, so the quote inside the text stays escaped.
    EXPECT_EQ(take_scripts(),
              (std::vector<std::string>{
                  R"(window.__TOVRIN_SHELL__&&window.__TOVRIN_SHELL__.deliver("a1b2-3",)"
                  R"({"event":"other-event","id":3,"payload":{"text":"\");alert(1);//"}}))"}));

    // An event without listeners produces no script at all.
    hub_.emit("nobody-listens", nullptr);
    EXPECT_TRUE(take_scripts().empty());
}

TEST_F(EventHubTest, EmitToDeliversOnlyForATargetThatTakesInThisWindow) {
    listen("e", R"("h")");
    struct Case {
        const char* target;  // JSON, or null for no target at all
        bool delivered;
    };
    // Delivery needs a target naming "main": a bare string, a label, kind Any, or kind
    // WebviewWindow with that label. Other labels, wrongly typed fields, an empty object,
    // non-object values and a missing target all deliver nothing.
    const Case cases[] = {
        {R"("main")", true},
        {R"({"kind":"Any"})", true},
        {R"({"label":"main"})", true},
        {R"({"kind":"WebviewWindow","label":"main"})", true},
        {R"("other")", false},
        {R"({"label":"other"})", false},
        {R"({"kind":"AnyLabel","label":"other"})", false},
        {R"({"kind":1})", false},
        {R"({"label":7})", false},
        {R"({"label":null})", false},
        {R"({})", false},
        {"3", false},
        {"null", false},
        {R"(["main"])", false},
        {nullptr, false},
    };
    for (const Case& c : cases) {
        const std::string args = c.target == nullptr
                                     ? std::string(R"({"event":"e"})")
                                     : std::string(R"({"event":"e","target":)") + c.target + "}";
        SCOPED_TRACE(args);
        // emit_to answers ok with "null" whether or not the target matched; only the number of
        // scripts shows the difference.
        EXPECT_EQ(run("event/emit_to", args.c_str()), (Reply{true, "null"}));
        EXPECT_EQ(take_scripts().size(), c.delivered ? 1u : 0u);
    }
}

TEST_F(EventHubTest, UnlistenRemovesOnlyTheListenerWithThatIdAndEvent) {
    const auto kept = listen("e", R"("h1")");
    const auto removed = listen("e", R"("h2")");
    const auto other_event = listen("f", R"("h3")");
    struct Case {
        std::string args;
        Reply answer;
    };
    // The cases run in order against shared state: the first six must leave both "e" listeners in
    // place, so that the last one removes id 2.
    const std::vector<Case> cases{
        // The right id under another event, and an id nobody has: nothing goes.
        {R"({"event":"f","eventId":)" + std::to_string(removed) + "}", {true, "null"}},
        {R"({"event":"e","eventId":99})", {true, "null"}},
        // Ids are whole numbers as JSON writes them.
        {R"({"event":"e","eventId":"2"})",
         {false,
          "invalid args `eventId` for command `event/unlisten`: missing or of the wrong "
          "type"}},
        {R"({"event":"e","eventId":2.0})",
         {false,
          "invalid args `eventId` for command `event/unlisten`: missing or of the wrong "
          "type"}},
        {R"({"event":"e","eventId":-2})",
         {false,
          "invalid args `eventId` for command `event/unlisten`: missing or of the wrong "
          "type"}},
        {R"({"eventId":2})",
         {false,
          "invalid args `event` for command `event/unlisten`: missing or of the wrong "
          "type"}},
        // The right id under its own event.
        {R"({"event":"e","eventId":)" + std::to_string(removed) + "}", {true, "null"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run("event/unlisten", c.args.c_str()), c.answer) << c.args;
    }
    // Of three listeners, two remain: kept on "e" and other_event on "f".
    EXPECT_EQ(hub_.listener_count(), 2u);
    hub_.emit("e", nullptr);
    hub_.emit("f", nullptr);
    const auto scripts = take_scripts();
    ASSERT_EQ(scripts.size(), 2u);
    // Emitting "e" and then "f" fixes the script order, so scripts[0] belongs to h1 and scripts[1]
    // to h3.
    EXPECT_NE(scripts[0].find(R"(deliver("h1",{"event":"e","id":)" + std::to_string(kept)),
              std::string::npos);
    EXPECT_NE(scripts[1].find(R"(deliver("h3",{"event":"f","id":)" + std::to_string(other_event)),
              std::string::npos);
}

TEST_F(EventHubTest, ListenRefusesArgumentsOfTheWrongShape) {
    const std::string wrong = ": missing or of the wrong type";
    struct Case {
        const char* command;
        const char* args;
        const char* key;  // the argument the refusal names
    };
    // Each refusal names one argument: an empty or non-string event, a non-object args, a missing
    // handler, an object handler or a negative number handler.
    const Case cases[] = {
        {"event/listen", R"({"handler":"h"})", "event"},
        {"event/listen", R"({"event":"","handler":"h"})", "event"},
        {"event/listen", R"({"event":5,"handler":"h"})", "event"},
        {"event/listen", R"(["e"])", "event"},
        {"event/listen", R"({"event":"e"})", "handler"},
        {"event/listen", R"({"event":"e","handler":{"id":1}})", "handler"},
        {"event/listen", R"({"event":"e","handler":-1})", "handler"},
        {"event/emit", R"({"payload":1})", "event"},
        {"event/emit_to", R"({"target":"main"})", "event"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.command, c.args),
                  (Reply{false, std::string("invalid args `") + c.key + "` for command `" +
                                    c.command + "`" + wrong}))
            << c.args;
    }
    // None of the refused calls registered a listener.
    EXPECT_EQ(hub_.listener_count(), 0u);
}

TEST_F(EventHubTest, ANewDocumentTakesTheOldPagesListenersWithIt) {
    const auto old_page = listen("e", R"("old")");
    // Drops every listener registered so far, so the emit below runs nothing.
    hub_.page_replaced();
    hub_.emit("e", nullptr);
    EXPECT_TRUE(take_scripts().empty());

    // Ids go on counting: the old page's id never names a listener of the new one.
    const auto new_page = listen("e", R"("new")");
    // The id counter is not reset on replacement, so ids keep rising.
    EXPECT_GT(new_page, old_page);
    // Unlistening the stale id answers ok, as any unknown id does, and leaves the new page's
    // listener alone.
    EXPECT_EQ(run("event/unlisten",
                  (R"({"event":"e","eventId":)" + std::to_string(old_page) + "}").c_str()),
              (Reply{true, "null"}));
    hub_.emit("e", nullptr);
    const auto scripts = take_scripts();
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_NE(scripts[0].find(R"(deliver("new",)"), std::string::npos);
}

}  // namespace
}  // namespace tovrin::shell::bridge
