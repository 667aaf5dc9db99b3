/*
 * Runs dispatch_command's table of twenty commands against FakeServices, a double that records
 * each call and makes its asynchronous bodies wait until the test releases them. Each test sends
 * one Invocation through send, whose reply channel writes into a QueuedReplySink bound to the main
 * queue. Synchronous bodies answer before dispatch returns. Asynchronous answers arrive only when
 * the test thread drains the queue in wait_for_replies. The tests cover exact name matching,
 * argument errors, error text passed on unchanged, thrown exceptions, missing registered state,
 * and the program's own Services bodies.
 */
#include "app/command_table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "app/instrumentation.hpp"
#include "app/services.hpp"
#include "node_checks/cancel_flag.hpp"
#include "support/temp_dir.hpp"
#include "test_hooks/test_hooks.hpp"

namespace tovrin::app {
namespace {

using namespace std::chrono_literals;

// Bodies that record their calls. An asynchronous body holds its answer until the test releases
// it, so the test decides in which order calls finish.
class FakeServices final : public Services {
  public:
    // What each body was called with, in call order.
    std::vector<std::string> calls() {
        // The list is copied under the lock because bodies may append from other threads while the
        // test polls it.
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Each waiting `later` call rechecks its own name after the wake-up. A release made before a
    // call arrives therefore also lets that call through at once, which
    // AsynchronousBodiesRunOffTheMainThreadWithTheirArguments relies on.
    void release(const std::string& command) {
        std::lock_guard lock(mutex_);
        released_.insert(command);
        changed_.notify_all();
    }
    // Answers are keyed by the command name, not by the recorded call text, so "vpn_status"
    // matches whatever arguments came with it. A later call with the same name replaces the
    // earlier answer.
    void answer_with(const std::string& command, Answer answer) {
        std::lock_guard lock(mutex_);
        answers_.insert_or_assign(command, std::move(answer));
    }

    // `now` bodies answer at once; `later` bodies block until released. The recorded text carries
    // the arguments, and the second parameter is the key for release and answer_with.
    Answer get_subscription(const shell::AppHandle&) override { return now("get_subscription"); }
    Answer import_subscription(const shell::AppHandle&, const std::string& url) override {
        return later("import_subscription " + url, "import_subscription");
    }
    Answer refresh_subscription(const shell::AppHandle&) override {
        return later("refresh_subscription", "refresh_subscription");
    }
    Answer select_server(const shell::AppHandle&, const std::string& id) override {
        return later("select_server " + id, "select_server");
    }
    Answer pending_import(onboarding::Onboarding&) override { return now("pending_import"); }
    Answer accept_import(const shell::AppHandle&, const std::string& id) override {
        return later("accept_import " + id, "accept_import");
    }
    // The answer is discarded, since this body returns nothing;
    // DismissImportHandsTheIdOnAndAnswersNull shows the page still gets null.
    void dismiss_pending_import(onboarding::Onboarding&, const std::string& id) override {
        (void)now("dismiss_import " + id);
    }
    Answer open_subscription_page(const shell::AppHandle&, const std::string& page) override {
        // An explicit key is passed so that answer_with("open_subscription_page") reaches this
        // body even though the call text carries the page, e.g. "open_subscription_page home".
        return now("open_subscription_page " + page, "open_subscription_page");
    }
    Answer start_vpn(const shell::AppHandle&, const std::string& mode,
                     const std::vector<std::string>& paths) override {
        // The mode and each path are joined with spaces, e.g. mode "selected" with
        // ["a.exe","b.exe"] gives "start_vpn selected a.exe b.exe".
        std::string call = "start_vpn " + mode;
        for (const auto& path : paths) {
            call += " " + path;
        }
        return later(call, "start_vpn");
    }
    Answer stop_vpn(const shell::AppHandle&) override { return later("stop_vpn", "stop_vpn"); }
    Answer vpn_status(const shell::AppHandle&) override {
        return later("vpn_status", "vpn_status");
    }
    Answer list_running_apps() override { return now("list_running_apps"); }
    Answer check_nodes(const shell::AppHandle&) override {
        return later("check_nodes", "check_nodes");
    }
    Answer node_check_status() override { return now("node_check_status"); }
    Answer update_status(const shell::AppHandle&, updates::Updates&) override {
        return now("update_status");
    }
    Answer check_update(const shell::AppHandle&, updates::Updates&) override {
        return later("check_update", "check_update");
    }
    Answer download_update(const shell::AppHandle&, updates::Updates&) override {
        return later("download_update", "download_update");
    }
    Answer cancel_update(updates::Updates&) override { return now("cancel_update"); }
    Answer install_update(const shell::AppHandle&, updates::Updates&) override {
        return later("install_update", "install_update");
    }

  private:
    // With no key, the call text doubles as the key. For dismiss_import that key is
    // "dismiss_import offer-9", so answer_with("dismiss_import") would not reach it.
    Answer now(const std::string& call, const std::string& command = "") {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
        return answer_for(command.empty() ? call : command);
    }
    // The call is recorded before blocking so that wait_for_calls can see the body has started.
    // The wait releases mutex_, so release and other bodies can proceed, and the predicate covers
    // spurious wake-ups.
    Answer later(const std::string& call, const std::string& command) {
        std::unique_lock lock(mutex_);
        calls_.push_back(call);
        changed_.wait(lock, [&] { return released_.contains(command); });
        return answer_for(command);
    }
    // Runs with mutex_ already held by the caller. The default answer {"answeredBy": key} lets a
    // test tell which body produced a reply.
    Answer answer_for(const std::string& command) {
        if (const auto at = answers_.find(command); at != answers_.end()) {
            return at->second;
        }
        return json::Record{{"answeredBy", command}};
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    // Never cleared, so one release holds for every later call of that command within the test.
    std::set<std::string> released_;
    std::map<std::string, Answer> answers_;
};

// An application without a window: the test's thread is the main thread and drains the queue.
class CommandTableTest : public ::testing::Test {
  protected:
    // With register_state false the registry stays empty, so commands that need the updates or
    // onboarding state are rejected; WithoutStateTest builds the fixture that way.
    explicit CommandTableTest(bool register_state = true) {
        shell::StateRegistry states;
        if (register_state) {
            states.manage(updates::new_updates());
            states.manage(std::make_shared<onboarding::Onboarding>());
        }
        // EXPECT is used here because a constructor cannot hold gtest's fatal assertions.
        auto context = shell::build_app_context({});
        EXPECT_TRUE(context);
        app_ = std::make_unique<shell::AppHandle>(std::make_shared<shell::AppShared>(
            *std::move(context), test_support::paths_under(dir_.path()), std::move(states), main_,
            nullptr));
        // The sink hands each reply to this lambda. Only synchronous answers land in replies_
        // without a drain; asynchronous ones land when main_ is drained.
        sink_ = std::make_shared<shell::QueuedReplySink>(
            main_, [this](shell::Reply reply) { replies_.push_back(std::move(reply)); });
    }

    // Sends one call; returns what dispatch_command returned.
    bool send(const std::string& name, const char* args = "{}", Services* services = nullptr) {
        // The caller is given as the main window, and the text is parsed as JSON, so "null" or an
        // array reaches the table as such.
        shell::Invocation invocation{name, json::Value::parse(args), shell::ReplyChannel(sink_),
                                     shell::Caller{true, "main", "main"}};
        // Uses fake_ unless a test passes other services, such as ThrowingServices or the
        // program's own.
        const bool handled = dispatch_command(*app_, services ? *services : fake_, invocation);
        if (!handled) {
            // Set only for unhandled names, so a stale value survives handled calls;
            // NamesMatchExactly resets it before each send.
            unhandled_left_unanswered_ = !invocation.reply.answered();
        }
        return handled;
    }

    // Drains the main queue until `count` answers have arrived (or two seconds passed).
    void wait_for_replies(std::size_t count) {
        // Polls every millisecond for up to two seconds. The final ASSERT_EQ also fails if more
        // replies arrived than expected.
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (replies_.size() < count && std::chrono::steady_clock::now() < deadline) {
            main_.drain();
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(replies_.size(), count);
    }

    // Does not drain the queue; it only waits until the fake has seen `count` calls, for example
    // to know that two asynchronous bodies are both blocked.
    void wait_for_calls(std::size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + 2s;
        while (fake_.calls().size() < count && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(fake_.calls().size(), count);
    }

    // Members are built in this order, so dir_ and main_ already exist when the constructor body
    // builds app_ and sink_ from them.
    test_support::TempDir dir_;
    runtime::MainQueue main_;
    std::unique_ptr<shell::AppHandle> app_;
    std::shared_ptr<shell::QueuedReplySink> sink_;
    std::vector<shell::Reply> replies_;
    FakeServices fake_;
    bool unhandled_left_unanswered_ = false;
};

// Checks the total and exactly which nine names are synchronous; the other eleven answer through
// the main queue.
TEST_F(CommandTableTest, TwentyCommandsNineOfThemSynchronous) {
    const auto commands = command_list();
    ASSERT_EQ(commands.size(), 20u);
    std::set<std::string_view> synchronous;
    for (const CommandInfo& command : commands) {
        if (command.kind == CommandKind::synchronous) {
            synchronous.insert(command.name);
        }
    }
    EXPECT_EQ(synchronous, (std::set<std::string_view>{
                               "get_subscription", "pending_import", "dismiss_import",
                               "open_subscription_page", "list_running_apps", "node_check_status",
                               "cancel_node_checks", "update_status", "cancel_update"}));
}

// Case changes, surrounding spaces, near-misses, the empty name and an event name must all be
// refused without the reply being answered.
TEST_F(CommandTableTest, NamesMatchExactly) {
    for (const char* name : {"Get_subscription", "get_subscription ", " get_subscription",
                             "GET_SUBSCRIPTION", "refresh_subscriptions", "stopvpn",
                             "open_subscription_page_", "", "event/listen", "bogus"}) {
        unhandled_left_unanswered_ = false;
        EXPECT_FALSE(send(name)) << '"' << name << '"';
        EXPECT_TRUE(unhandled_left_unanswered_) << name;
    }
    // Draining shows that nothing was queued for later either.
    main_.drain();
    EXPECT_TRUE(replies_.empty());
    EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(CommandTableTest, SynchronousCallsAnswerBeforeDispatchReturns) {
    struct Case {
        const char* name;
        const char* args;
        const char* call;
    };
    const std::vector<Case> cases{
        {"get_subscription", "{}", "get_subscription"},
        {"pending_import", "{}", "pending_import"},
        {"open_subscription_page", R"({"page":"buy"})", "open_subscription_page buy"},
        {"list_running_apps", "{}", "list_running_apps"},
        {"node_check_status", "{}", "node_check_status"},
        {"update_status", "{}", "update_status"},
        {"cancel_update", "{}", "cancel_update"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = replies_.size();
        ASSERT_TRUE(send(c.name, c.args));
        // A synchronous body must have answered inside dispatch_command itself.
        ASSERT_EQ(replies_.size(), before + 1);  // nothing drained the queue in between
        EXPECT_TRUE(replies_.back().ok);
        // The recorded call also proves the argument reached the body, e.g. page "buy".
        EXPECT_EQ(fake_.calls().back(), c.call);
    }
}

TEST_F(CommandTableTest, AsynchronousCallsAnswerInTheOrderTheyFinish) {
    ASSERT_TRUE(send("check_nodes"));
    ASSERT_TRUE(send("vpn_status"));
    // Both bodies are now blocked, so a drain at this point must yield no answer.
    wait_for_calls(2);
    main_.drain();
    EXPECT_TRUE(replies_.empty());

    // vpn_status is released first although it was sent second, so replies follow the order in
    // which bodies finish, not the order in which they were sent.
    fake_.release("vpn_status");
    wait_for_replies(1);
    fake_.release("check_nodes");
    wait_for_replies(2);
    EXPECT_EQ(replies_[0], (shell::Reply{true, R"({"answeredBy":"vpn_status"})"}));
    EXPECT_EQ(replies_[1], (shell::Reply{true, R"({"answeredBy":"check_nodes"})"}));
}

TEST_F(CommandTableTest, AsynchronousBodiesRunOffTheMainThreadWithTheirArguments) {
    // Releasing before sending lets each body return as soon as it runs.
    fake_.release("start_vpn");
    fake_.release("select_server");
    fake_.release("import_subscription");
    fake_.release("accept_import");
    ASSERT_TRUE(send("start_vpn", R"({"mode":"selected","selectedPaths":["a.exe","b.exe"]})"));
    // An unknown key such as "extra" is ignored.
    ASSERT_TRUE(send("select_server", R"({"serverId":"server-2","extra":true})"));
    ASSERT_TRUE(send("import_subscription", R"({"subscriptionUrl":"https://example.com/s"})"));
    ASSERT_TRUE(send("accept_import", R"({"id":"offer-1"})"));
    wait_for_replies(4);
    // A multiset is used because the bodies run concurrently and may record their calls in any
    // order.
    std::multiset<std::string> calls;
    for (const auto& call : fake_.calls()) {
        calls.insert(call);
    }
    EXPECT_EQ(calls, (std::multiset<std::string>{
                         "start_vpn selected a.exe b.exe", "select_server server-2",
                         "import_subscription https://example.com/s", "accept_import offer-1"}));
}

TEST_F(CommandTableTest, UnreadableArgumentsAreRejectedAndNoBodyRuns) {
    struct Case {
        const char* name;
        const char* args;
        const char* message;
    };
    // A present key of the wrong type, including null, reports "expected a string". An absent key,
    // or an argument array instead of an object, reports "missing key". In start_vpn, the reported
    // key is the first one that fails.
    const std::vector<Case> cases{
        {"select_server", R"({"serverId":5})",
         "invalid args `serverId` for command `select_server`: expected a string"},
        {"select_server", R"({"serverId":null})",
         "invalid args `serverId` for command `select_server`: expected a string"},
        {"select_server", R"({})",
         "invalid args `serverId` for command `select_server`: missing key"},
        {"select_server", R"(["server-1"])",
         "invalid args `serverId` for command `select_server`: missing key"},
        {"start_vpn", R"({"mode":"system"})",
         "invalid args `selectedPaths` for command `start_vpn`: missing key"},
        {"start_vpn", R"({"mode":"system","selectedPaths":["a",1]})",
         "invalid args `selectedPaths` for command `start_vpn`: expected an array of strings"},
        {"start_vpn", R"({"selectedPaths":[]})",
         "invalid args `mode` for command `start_vpn`: missing key"},
        {"import_subscription", R"({"subscriptionUrl":["https://a"]})",
         "invalid args `subscriptionUrl` for command `import_subscription`: expected a string"},
        {"dismiss_import", R"({"id":7})",
         "invalid args `id` for command `dismiss_import`: expected a string"},
        {"open_subscription_page", R"({})",
         "invalid args `page` for command `open_subscription_page`: missing key"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(send(cases[i].name, cases[i].args));
        wait_for_replies(i + 1);
        EXPECT_EQ(replies_.back(), (shell::Reply{false, cases[i].message}));
    }
    // No body ran for any of the refused calls.
    EXPECT_TRUE(fake_.calls().empty());
}

TEST_F(CommandTableTest, CommandsWithoutArgumentsIgnoreTheArgumentObject) {
    // Commands that take no arguments answer normally even when the arguments are an array or
    // null.
    ASSERT_TRUE(send("get_subscription", R"(["not", "an", "object"])"));
    ASSERT_TRUE(send("node_check_status", "null"));
    ASSERT_EQ(replies_.size(), 2u);
    EXPECT_TRUE(replies_[0].ok && replies_[1].ok);
}

TEST_F(CommandTableTest, BodyErrorsReachThePageUnchanged) {
    // The text given to fail reaches the page byte for byte, non-ASCII included.
    fake_.answer_with("vpn_status", fail("Проверка состояния VPN уже выполняется"));
    fake_.answer_with("open_subscription_page", fail("Неизвестная страница"));
    fake_.release("vpn_status");
    // open_subscription_page answers synchronously during send, so it comes first although
    // vpn_status was released earlier.
    ASSERT_TRUE(send("open_subscription_page", R"({"page":"home"})"));
    ASSERT_TRUE(send("vpn_status"));
    wait_for_replies(2);
    EXPECT_EQ(replies_[0], (shell::Reply{false, "Неизвестная страница"}));
    EXPECT_EQ(replies_[1], (shell::Reply{false, "Проверка состояния VPN уже выполняется"}));
}

TEST_F(CommandTableTest, CancelNodeChecksSetsTheFlagAndAnswersNullAtOnce) {
    // The flag is global to the process, so it is cleared before the test and again after it,
    // leaving other tests unaffected.
    node_checks::NODE_CHECKS_CANCELLED.store(false);
    // The answer is null without any Services body running, and the arguments are ignored.
    ASSERT_TRUE(send("cancel_node_checks", R"({"ignored":1})"));
    ASSERT_EQ(replies_.size(), 1u);
    EXPECT_EQ(replies_[0], (shell::Reply{true, "null"}));
    EXPECT_TRUE(node_checks::NODE_CHECKS_CANCELLED.load());
    EXPECT_TRUE(fake_.calls().empty());
    node_checks::NODE_CHECKS_CANCELLED.store(false);
}

TEST_F(CommandTableTest, DismissImportHandsTheIdOnAndAnswersNull) {
    ASSERT_TRUE(send("dismiss_import", R"({"id":"offer-9"})"));
    ASSERT_EQ(replies_.size(), 1u);
    EXPECT_EQ(replies_[0], (shell::Reply{true, "null"}));
    EXPECT_EQ(fake_.calls(), std::vector<std::string>{"dismiss_import offer-9"});
}

TEST_F(CommandTableTest, InstallUpdateAnswersOnlyItsFailure) {
    // The failure text of install_update reaches the page unchanged.
    fake_.answer_with("install_update", fail("Сначала скачайте и проверьте обновление"));
    fake_.release("install_update");
    ASSERT_TRUE(send("install_update"));
    wait_for_replies(1);
    EXPECT_EQ(replies_[0], (shell::Reply{false, "Сначала скачайте и проверьте обновление"}));
}

// Two bodies that throw; a double overrides only what it replaces.
class ThrowingServices final : public Services {
  public:
    // Only these two bodies are replaced; every other command runs the base Services body.
    Answer get_subscription(const shell::AppHandle&) override {
        throw std::runtime_error("disk on fire");
    }
    // A thrown value that is not a std::exception becomes the generic text "unexpected failure".
    Answer vpn_status(const shell::AppHandle&) override { throw 42; }
};

TEST_F(CommandTableTest, AnythingThrownBecomesAnErrorAnswer) {
    ThrowingServices throwing;
    // get_subscription is synchronous and throws inside send, so its error is replies_[0].
    // vpn_status is asynchronous and its error arrives on the drain.
    ASSERT_TRUE(send("get_subscription", "{}", &throwing));
    ASSERT_TRUE(send("vpn_status", "{}", &throwing));
    wait_for_replies(2);
    EXPECT_EQ(replies_[0], (shell::Reply{false, "disk on fire"}));
    EXPECT_EQ(replies_[1], (shell::Reply{false, "unexpected failure"}));
}

class WithoutStateTest : public CommandTableTest {
  protected:
    WithoutStateTest() : CommandTableTest(false) {}
};

TEST_F(WithoutStateTest, CommandsNeedingUnregisteredStateAreRejectedNamingIt) {
    for (const char* name : {"update_status", "cancel_update", "pending_import"}) {
        // Cleared each round so that the single synchronous rejection is always replies_[0].
        replies_.clear();
        ASSERT_TRUE(send(name, R"({"id":"x"})"));
        ASSERT_EQ(replies_.size(), 1u) << name;
        EXPECT_FALSE(replies_[0].ok);
        // The rejection names the missing field `state` and the command.
        EXPECT_NE(replies_[0].text.find("field `state` on command `" + std::string(name) + "`"),
                  std::string::npos)
            << replies_[0].text;
    }
    // The asynchronous check_update is rejected as well. Its reply follows the one kept from the
    // last loop round, hence index 1.
    ASSERT_TRUE(send("check_update"));
    wait_for_replies(2);
    EXPECT_NE(replies_[1].text.find("command `check_update`"), std::string::npos);
    // No fake body ran, because each rejection happened before any body was called.
    EXPECT_TRUE(fake_.calls().empty());
}

// The program's own bodies as they stand, instrumented as a test build's program is: the stored
// subscription is read; the compiled-in update channel is never asked, so the update commands
// answer it as missing.
TEST_F(CommandTableTest, ProgramBodiesAnswerTheSubscriptionViewAndTheUpdateState) {
    install_instrumentation(test_hooks::from_environment());
    // A default Services runs the program's own bodies in place of a double.
    Services services;
    ASSERT_TRUE(send("get_subscription", "{}", &services));
    ASSERT_EQ(replies_.size(), 1u);
    EXPECT_EQ(
        replies_[0],
        (shell::Reply{
            true,
            R"({"configured":false,"skippedServers":0,"servers":[],"selectedServerId":null})"}));
    ASSERT_TRUE(send("check_update", "{}", &services));
    wait_for_replies(2);
    EXPECT_EQ(
        replies_[1],
        (shell::Reply{true, R"({"enabled":false,"phase":"disabled","version":null,"notes":null,)"
                            R"("received":0,"total":null,"error":null})"}));
    install_instrumentation({});
}

}  // namespace
}  // namespace tovrin::app
