/*
 * Runs the subscription and import-offer commands through dispatch_command against a local HTTPS
 * server that serves BODY at /sub and a counted, 300 ms copy of it at /slow. The fixture builds an
 * AppHandle whose window and browser calls are recorded by RecordingHost and RecordingOpener.
 * Answers travel through a QueuedReplySink bound to main_ into replies_, so call and
 * wait_for_replies keep draining main_ until enough answers arrive or a deadline passes. The
 * constructor installs instrumentation and the destructor installs an empty one, so nothing
 * carries over to later tests.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "app/instrumentation.hpp"
#include "app/services.hpp"
#include "app/subsystem_calls.hpp"
#include "controller/controller_lock.hpp"
#include "platform/platform.hpp"
#include "subscription/stored_subscription.hpp"
#include "support/https_server.hpp"
#include "support/planted.hpp"
#include "support/windows_layout.hpp"

namespace tovrin::shell {
// googletest finds PrintTo by argument-dependent lookup, which is why it sits in Reply's
// namespace; a failing comparison then prints "ok: text" or "error: text" rather than raw bytes.
void PrintTo(const Reply& reply, std::ostream* out) {
    *out << (reply.ok ? "ok: " : "error: ") << reply.text;
}
}  // namespace tovrin::shell

namespace tovrin::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two links, one per line; the names Alpha and Beta after each '#' are the names that TWO_SERVERS
// expects, as server-1 and server-2 in this order.
const std::string BODY =
    "hysteria2://secret@a.example:443/?sni=cdn.example#Alpha\n"
    "hysteria2://secret@b.example:8443/?sni=cdn.example#Beta\n";

// Records what the page and the window would see.
class RecordingHost final : public shell::Host {
  public:
    // Each entry ends with ';', so a test can compare the whole ordered sequence of window and
    // page events as one string.
    void raise_window(std::string_view label) override {
        seen += "raise " + std::string(label) + ";";
    }
    void emit(std::string_view event, const json::Value& payload) override {
        seen += "emit " + std::string(event) + " " + payload.dump() + ";";
    }
    std::string seen;
};

// Opens nothing and always succeeds; opened keeps every URL in the order it was asked for.
class RecordingOpener final : public shell::UrlOpener {
  public:
    Result<> open_url(std::string_view url) override {
        opened.emplace_back(url);
        return {};
    }
    std::vector<std::string> opened;
};

// The program's own subscription and import-offer bodies behind the command table, downloading
// from a local HTTPS server whose authority the instrumentation adds.
class SubscriptionCommands : public ::testing::Test {
  protected:
    SubscriptionCommands() {
        server_.server().Get("/sub",
                             [](const auto&, auto& res) { res.set_content(BODY, "text/plain"); });
        // Counts the downloads in progress at once; each takes 300 ms.
        server_.server().Get("/slow", [this](const auto&, auto& res) {
            // Counts every request, so a test can tell that an import never reached the server.
            ++slow_requests_;
            const int now = ++slow_in_flight_;
            int seen = most_in_flight_;
            // compare_exchange_weak reloads seen when it fails, so the loop ends once the stored
            // peak is at least now; for example, with two overlapping requests the second sees now
            // 2 and raises the peak from 1 to 2.
            while (now > seen && !most_in_flight_.compare_exchange_weak(seen, now)) {
            }
            // Keeps the request open long enough that an overlapping second download would show up
            // in most_in_flight_.
            std::this_thread::sleep_for(300ms);
            --slow_in_flight_;
            res.set_content(BODY, "text/plain");
        });
        // The routes are registered before start, so no request can arrive while they are still
        // being added.
        server_.start();
        Instrumentation instrumented;
        instrumented.extra_ca_file = test_support::TestAuthority::get().ca_file();
        // Installed before the app context is built, and undone by the destructor.
        install_instrumentation(instrumented);

        shell::StateRegistry states;
        states.manage(std::make_shared<onboarding::Onboarding>());
        auto context = shell::build_app_context({});
        EXPECT_TRUE(context);
        auto shared = std::make_shared<shell::AppShared>(*std::move(context), layout_.paths(),
                                                         std::move(states), main_, opener_);
        // From here on, the app's raise_window and emit calls land in host_.
        shared->host = &host_;
        app_ = std::make_unique<shell::AppHandle>(shared);
        // Opens the main window, so an import link has a window to raise; the offer test expects
        // "raise main".
        app_->window_opened("main");
        // Posts each answer onto main_; the lambda appends it to replies_ only when main_ is
        // drained.
        sink_ = std::make_shared<shell::QueuedReplySink>(
            main_, [this](shell::Reply reply) { replies_.push_back(std::move(reply)); });
    }
    ~SubscriptionCommands() override { install_instrumentation({}); }

    // Sends one call without waiting for its answer.
    void send(const std::string& name, json::Value args = json::Value::object()) {
        // Each call is made as the main window's.
        shell::Invocation invocation{name, std::move(args), shell::ReplyChannel(sink_),
                                     shell::Caller{true, "main", "main"}};
        // Only checks that the command was taken; the answer comes later, through sink_.
        EXPECT_TRUE(dispatch_command(*app_, services_, invocation));
    }
    // Serves the main queue until `count` answers have come or `limit` has passed.
    void wait_for_replies(std::size_t count, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (replies_.size() < count && std::chrono::steady_clock::now() < deadline) {
            // Draining runs the queued reply callbacks; the 1 ms sleep keeps the loop from
            // spinning.
            main_.drain();
            std::this_thread::sleep_for(1ms);
        }
    }

    // Sends one call and waits for its answer.
    shell::Reply call(const std::string& name, json::Value args = json::Value::object()) {
        shell::Invocation invocation{name, std::move(args), shell::ReplyChannel(sink_),
                                     shell::Caller{true, "main", "main"}};
        const std::size_t before = replies_.size();  // a synchronous body answers at once
        EXPECT_TRUE(dispatch_command(*app_, services_, invocation));
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (replies_.size() == before && std::chrono::steady_clock::now() < deadline) {
            main_.drain();
            std::this_thread::sleep_for(1ms);
        }
        // A timed-out call becomes an ordinary failed Reply, so the test reports a mismatch
        // instead of reading past the end of replies_.
        return replies_.size() > before ? replies_.back() : shell::Reply{false, "(no answer)"};
    }

    // The server URL is appended as it stands; the offer built from it reports the host as
    // localhost.
    std::string import_link() const { return "tovrinvpn://import?url=" + server_.url("/sub"); }

    test_support::HttpsServer server_;
    test_support::WindowsLayout layout_;
    runtime::MainQueue main_;
    RecordingHost host_;
    std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
    // Members are destroyed in reverse order, so services_, the reply sink and the app go before
    // main_ and the server.
    std::unique_ptr<shell::AppHandle> app_;
    std::shared_ptr<shell::QueuedReplySink> sink_;
    std::vector<shell::Reply> replies_;
    Services services_;
    std::atomic<int> slow_requests_{0};
    std::atomic<int> slow_in_flight_{0};
    std::atomic<int> most_in_flight_{0};
};

// Deliberately left open after the servers array: each expected reply appends its own
// "selectedServerId" and the closing brace.
const std::string TWO_SERVERS = R"({"configured":true,"skippedServers":0,"servers":[)"
                                R"({"id":"server-1","name":"Alpha","protocol":"Hysteria2"},)"
                                R"({"id":"server-2","name":"Beta","protocol":"Hysteria2"}],)";

TEST_F(SubscriptionCommands, ImportSelectAndRefresh) {
    // The URL starts with a space, yet the import succeeds and selects the first server.
    EXPECT_EQ(call("import_subscription", {{"subscriptionUrl", " " + server_.url("/sub")}}),
              (shell::Reply{true, TWO_SERVERS + R"("selectedServerId":"server-1"})"}));
    EXPECT_EQ(call("select_server", {{"serverId", "server-2"}}),
              (shell::Reply{true, TWO_SERVERS + R"("selectedServerId":"server-2"})"}));
    // A refresh of the same body keeps the server chosen by select_server.
    EXPECT_EQ(call("refresh_subscription"),
              (shell::Reply{true, TWO_SERVERS + R"("selectedServerId":"server-2"})"}));
    EXPECT_EQ(call("get_subscription"),
              (shell::Reply{true, TWO_SERVERS + R"("selectedServerId":"server-2"})"}));
}

TEST_F(SubscriptionCommands, NothingChangesWhileTheTunnelIsUp) {
    fs::create_directories(layout_.runtime_dir());
    // A pid file naming this living process makes the tunnel count as up.
    test_support::write_bytes(layout_.runtime_dir() / "windows-vpn.pid",
                              std::to_string(platform::current_process_id()));
    const shell::Reply refused{false, "Сначала отключите VPN, затем измените подписку или сервер."};
    // "no link" is not a URL, yet the tunnel refusal is what comes back, so the tunnel check comes
    // before the argument is looked at.
    EXPECT_EQ(call("import_subscription", {{"subscriptionUrl", "no link"}}), refused);
    EXPECT_EQ(call("select_server", {{"serverId", "server-1"}}), refused);
}

TEST_F(SubscriptionCommands, DownloadsWaitForTheOperationLockAndHoldItToTheirEnd) {
    const json::Value slow = {{"subscriptionUrl", server_.url("/slow")}};
    {
        // While another operation holds the lock, an import waits without a request.
        auto other = controller::lock_controller();
        send("import_subscription", slow);
        // Half a second with the lock held: neither an answer nor a request may appear.
        wait_for_replies(1, 500ms);
        EXPECT_TRUE(replies_.empty());
        EXPECT_EQ(slow_requests_, 0);
    }
    // The lock was released at the end of the block above, so the waiting import now downloads and
    // answers.
    wait_for_replies(1, 30s);
    ASSERT_EQ(replies_.size(), 1u);
    EXPECT_TRUE(replies_[0].ok) << replies_[0].text;

    // Two imports at once: the second download starts only when the first has ended.
    send("import_subscription", slow);
    send("import_subscription", slow);
    wait_for_replies(3, 30s);
    ASSERT_EQ(replies_.size(), 3u);
    EXPECT_TRUE(replies_[1].ok && replies_[2].ok);
    EXPECT_EQ(slow_requests_, 3);
    // Three requests in all, yet at most one at a time: the second import's download waited for
    // the first to end.
    EXPECT_EQ(most_in_flight_, 1);
}

TEST_F(SubscriptionCommands, AnImportLinkBecomesAnOfferThePageCanAccept) {
    EXPECT_EQ(call("pending_import"), (shell::Reply{true, "null"}));

    // Taking a link raises the main window and tells the page, with a null payload, that an offer
    // is waiting.
    handle_import_link(*app_, import_link());
    main_.drain();
    EXPECT_EQ(host_.seen, "raise main;emit subscription-import-offered null;");

    const shell::Reply pending = call("pending_import");
    ASSERT_TRUE(pending.ok);
    const json::Value offer = json::Value::parse(pending.text);
    const std::string id = offer.at("id").get<std::string>();
    // The page is told where the offered link leads.
    EXPECT_EQ(pending.text, R"({"id":")" + id + R"(","host":"localhost"})");

    // Any id other than the current offer's is refused as stale, and the offer stays open for the
    // right id.
    EXPECT_EQ(call("accept_import", {{"id", id + "0"}}),
              (shell::Reply{false,
                            "Ссылка устарела. Нажмите «Добавить в Tovrin VPN» на сайте ещё раз."}));
    EXPECT_EQ(call("accept_import", {{"id", id}}),
              (shell::Reply{true, TWO_SERVERS + R"("selectedServerId":"server-1"})"}));
    // Accepting clears the offer.
    EXPECT_EQ(call("pending_import"), (shell::Reply{true, "null"}));

    // A second offer dismissed by the page.
    handle_import_link(*app_, import_link());
    const std::string second =
        json::Value::parse(call("pending_import").text).at("id").get<std::string>();
    // Dismissing also clears the offer, and no import is made.
    EXPECT_EQ(call("dismiss_import", {{"id", second}}), (shell::Reply{true, "null"}));
    EXPECT_EQ(call("pending_import"), (shell::Reply{true, "null"}));
}

TEST_F(SubscriptionCommands, WhatNoSaveLeavesAtTheSubscriptionsNameIsAnsweredAtOnce) {
    using test_support::Planted;
    const std::string damaged = "Сохранённая подписка повреждена. Импортируйте её заново.";
    struct Case {
        Planted planted;
        std::string load;  // what every command that reads the file answers
        bool replaced;     // an import then stores a subscription in its place
    };
    const std::vector<Case> cases{
        {Planted::fifo, damaged, true},
        {Planted::link_to_device, damaged, true},
        {Planted::oversized, damaged, true},
        // A save never leaves a link, so even one to a regular file is not the program's.
        {Planted::link_to_outside, damaged, true},
        // What cannot even be opened (ENXIO, ENODEV) is no file of the program's either.
        {Planted::socket, damaged, true},
        {Planted::driverless_device, damaged, true},
        {Planted::unknown_minor, damaged, true},
        {Planted::zero_device, damaged, true},
        {Planted::directory, "Не удалось прочитать подписку: Is a directory", false},
    };
    // value() throws if the path cannot be built, which stops the test before anything is planted.
    const fs::path file = subscription::subscription_path(layout_.paths()).value();
    fs::create_directories(file.parent_path());
    const json::Value start = {{"mode", "system"}, {"selectedPaths", json::Value::array()}};
    const json::Value import = {{"subscriptionUrl", server_.url("/sub")}};
    for (const Case& c : cases) {
        // Some kinds of object need rights this process may lack; those cases are reported on
        // stdout and skipped, not failed.
        if (!test_support::can_plant(c.planted)) {
            std::printf("%s: left out, this process cannot make one\n",
                        std::string(test_support::planted_name(c.planted)).c_str());
            continue;
        }
        SCOPED_TRACE(std::string(test_support::planted_name(c.planted)) + " at subscription.json");
        // Clears what the previous case planted, including a directory and its contents.
        fs::remove_all(file);
        test_support::Outside outside;
        test_support::plant(c.planted, file, outside);
        // With the peak reset, the check below covers only this case's reads: 256 << 20 is
        // 268,435,456 bytes, so reading an oversized file must stay well under that.
        test_support::reset_peak_memory();

        // Each answers within a second, as a missing file would; check_nodes first asks the
        // tunnel's status, a process that a busy machine may be slow to start.
        const struct {
            const char* name;
            json::Value args;
            std::chrono::milliseconds limit;
        } reads[] = {{"get_subscription", json::Value::object(), 1s},
                     {"start_vpn", start, 1s},
                     {"check_nodes", json::Value::object(), 10s}};
        for (const auto& read : reads) {
            SCOPED_TRACE(read.name);
            std::optional<shell::Reply> reply;
            // took is empty when the call did not end within read.limit.
            const auto took = test_support::run_bounded([&] { reply = call(read.name, read.args); },
                                                        read.limit, file);
            EXPECT_TRUE(took.has_value()) << "it waited";
            // An empty reply also fails here, because the expected value is a filled optional.
            EXPECT_EQ(reply, (shell::Reply{false, c.load}));
        }
        EXPECT_LT(test_support::peak_memory_bytes(), std::uint64_t{256} << 20);

        const shell::Reply imported = call("import_subscription", import);
        // The import must leave whatever the plant placed outside the data directory unchanged,
        // including what a link points at.
        EXPECT_EQ(outside.changes(), "");
        if (c.replaced) {
            const shell::Reply stored{true, TWO_SERVERS + R"("selectedServerId":"server-1"})"};
            EXPECT_EQ(imported, stored);
            EXPECT_EQ(call("get_subscription"), stored);
            // symlink_status does not follow links, so this proves that a regular file now stands
            // at the path, not a link to one.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        } else {
            EXPECT_EQ(imported, (shell::Reply{false, c.load}));
            // A directory is neither replaced nor emptied: the import is refused and its content
            // survives.
            EXPECT_EQ(test_support::read_bytes(file / "kept.txt"), "kept");
        }
    }
}

TEST_F(SubscriptionCommands, ServicePagesOpenInTheBrowser) {
    EXPECT_EQ(call("open_subscription_page", {{"page", "buy"}}), (shell::Reply{true, "null"}));
    // Page names are matched exactly, so "Buy" is unknown.
    EXPECT_EQ(call("open_subscription_page", {{"page", "Buy"}}),
              (shell::Reply{false, "Неизвестная страница"}));
    // Only the accepted call reached the opener.
    EXPECT_EQ(opener_->opened, std::vector<std::string>{"https://tovrinvpn.com/buy"});
}

}  // namespace
}  // namespace tovrin::app
