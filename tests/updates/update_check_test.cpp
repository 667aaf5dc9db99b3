/*
 * Tests check_update against a local HTTPS server whose handlers serve manifests, a non-manifest,
 * a redirect and a held answer, each counting its hits per path. Each test builds a channel of
 * endpoint URLs, runs a check against an Updates object, then compares the resulting status text
 * or refusal and asserts which paths were asked. The fixture's mutex guards both the hit counts
 * and the release flag that TearDown sets to free the /slow handler. A last test checks which HTTP
 * settings configure_update_client changes and the default update timings.
 */
#include "updates/update_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "update_channel_server.hpp"

namespace tovrin::updates {
namespace {

using namespace std::chrono_literals;
using test::channel;
using test::ClosingEndpoint;
using test::local_context;

// The status error expected when no endpoint of a channel gave a usable manifest; the phase then
// stays idle.
constexpr const char* CHECK_FAILED = "Не удалось проверить обновления. Попробуйте позже.";

// Gives the serialized status JSON, or "refused: " plus the message when check_update refused, so
// one string comparison covers both outcomes.
std::string describe(const Result<UpdateStatus>& result) {
    if (!result) {
        return "refused: " + result.error().message;
    }
    return json::to_text(serialize_update_status(*result));
}

// Shortens a status to "phase version error", with "-" for each absent field, e.g. "available
// 1.0.0 -" when no error is set.
std::string phase_version_error(const Result<UpdateStatus>& result) {
    if (!result) {
        return "refused: " + result.error().message;
    }
    return std::string(phase_text(result->phase)) + " " + result->version.value_or("-") + " " +
           result->error.value_or("-");
}

// Manifest endpoints: /m/<version> offers that version with an https package, /http/<version>
// with an http one, /bad is not a manifest, /moved redirects, /slow answers only when the test
// ends.
class UpdateCheck : public ::testing::Test {
  protected:
    // Handlers run on the server's threads, so each records its path through count, which takes
    // the mutex.
    void SetUp() override {
        auto& s = server_.server();
        // req.matches[1] is the version captured from the path, so /m/0.3.0 offers version 0.3.0.
        s.Get(R"(/m/([^/]+))", [this](const auto& req, auto& res) {
            count(req.path);
            res.set_content(manifest(req.matches[1], "https"), "application/json");
        });
        s.Get(R"(/http/([^/]+))", [this](const auto& req, auto& res) {
            count(req.path);
            res.set_content(manifest(req.matches[1], "http"), "application/json");
        });
        s.Get("/bad", [this](const auto& req, auto& res) {
            count(req.path);
            res.set_content(R"({"version":"9.0.0"})", "application/json");
        });
        s.Get("/moved", [this](const auto& req, auto& res) {
            count(req.path);
            res.set_redirect("/m/9.0.0", 302);
        });
        // The handler counts before locking, and wait_for releases the mutex while it waits, so
        // hits and other handlers' count calls are not blocked for up to 10 s.
        s.Get("/slow", [this](const auto& req, auto& res) {
            count(req.path);
            std::unique_lock lock(mutex_);
            released_.wait_for(lock, 10s, [this] { return release_; });
            res.set_content(manifest("9.0.0", "https"), "application/json");
        });
        server_.start();
    }

    // Frees any /slow handler still waiting, so the server can stop without waiting out its 10 s.
    void TearDown() override {
        const std::lock_guard lock(mutex_);
        release_ = true;
        released_.notify_all();
    }

    // Builds a manifest with one windows-x86_64 package whose URL uses the given scheme; with
    // "http" the check treats that endpoint as failed.
    static std::string manifest(const std::string& version, const std::string& scheme) {
        return R"({"version":")" + version +
               R"(","notes":"Что нового","pub_date":"2024-05-01T10:00:00Z","platforms":)"
               R"({"windows-x86_64":{"url":")" +
               scheme + R"(://updates.example/setup.exe","signature":"c2ln"}}})";
    }

    void count(const std::string& path) {
        std::lock_guard lock(mutex_);
        ++hits_[path];
    }
    // operator[] makes a path never asked read as 0.
    int hits(const std::string& path) {
        std::lock_guard lock(mutex_);
        return hits_[path];
    }

    std::string url(const std::string& path) const { return server_.url(path); }

    std::mutex mutex_;
    std::map<std::string, int> hits_;
    std::condition_variable released_;
    bool release_ = false;
    // Last, so that it stops, and its handlers with it, before what they count goes.
    test_support::HttpsServer server_;
};

// The closing endpoint is asked once and gives no answer; the check goes on to the second URL,
// takes its offer and keeps its package URL as the pending update.
TEST_F(UpdateCheck, AClosedFirstEndpointFailsOverToTheSecond) {
    ClosingEndpoint closing;
    Updates updates;
    const auto result =
        check_update(local_context(channel({closing.url(), url("/m/0.3.0")})), updates);
    EXPECT_EQ(
        describe(result),
        R"({"enabled":true,"phase":"available","version":"0.3.0","notes":"Что нового","received":0,"total":null,"error":null})");
    EXPECT_EQ(closing.hits(), 1);
    EXPECT_EQ(hits("/m/0.3.0"), 1);
    EXPECT_EQ(updates.pending_update()->download_url, "https://updates.example/setup.exe");
}

// The first endpoint answers with 0.2.16 and the result is phase current: a valid answer that
// offers no update still ends the search, so the second endpoint is never asked.
TEST_F(UpdateCheck, TheFirstEndpointThatAnswersDecides) {
    Updates updates;
    const auto result =
        check_update(local_context(channel({url("/m/0.2.16"), url("/m/0.3.0")})), updates);
    EXPECT_EQ(
        describe(result),
        R"({"enabled":true,"phase":"current","version":null,"notes":null,"received":0,"total":null,"error":null})");
    EXPECT_EQ(hits("/m/0.3.0"), 0);
}

// Each case uses a fresh Updates; failing endpoints are passed over until one gives a valid https
// manifest, and if none does the result is idle with CHECK_FAILED. /absent has no handler.
TEST_F(UpdateCheck, EndpointsThatCountAsFailed) {
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"redirects are not followed", {"/moved", "/moved"}, std::string("idle - ") + CHECK_FAILED},
        {"a malformed manifest, then a good one", {"/bad", "/m/1.0.0"}, "available 1.0.0 -"},
        {"malformed twice", {"/bad", "/bad"}, std::string("idle - ") + CHECK_FAILED},
        {"an http package, then an https one", {"/http/1.0.0", "/m/1.1.0"}, "available 1.1.0 -"},
        {"only an http package", {"/http/1.0.0"}, std::string("idle - ") + CHECK_FAILED},
        {"nothing at the address", {"/absent"}, std::string("idle - ") + CHECK_FAILED},
    };
    for (const Case& c : cases) {
        std::vector<std::string> endpoints;
        endpoints.reserve(c.paths.size());
        for (const std::string& path : c.paths) {
            endpoints.push_back(url(path));
        }
        Updates updates;
        EXPECT_EQ(phase_version_error(check_update(local_context(channel(endpoints)), updates)),
                  c.expected)
            << c.name;
    }
    EXPECT_EQ(hits("/m/9.0.0"), 0);  // the redirect target was never asked
}

// /slow holds its answer until TearDown, so the first request can only end at manifest_timeout,
// after which the second endpoint decides.
TEST_F(UpdateCheck, AnEndpointThatTimesOutIsLeftForTheNext) {
    UpdateContext context = local_context(channel({url("/slow"), url("/m/0.4.0")}));
    // Long enough for the second endpoint's handshake on a busy machine; the first never answers
    // within it.
    context.timings.manifest_timeout = 2s;
    Updates updates;
    EXPECT_EQ(phase_version_error(check_update(context, updates)), "available 0.4.0 -");
    EXPECT_EQ(hits("/slow"), 1);
}

// The second check fails, yet phase, version and notes of the first stay and only its error is
// added, so the pending update is kept.
TEST_F(UpdateCheck, AFailedCheckKeepsTheEarlierUpdate) {
    Updates updates;
    ASSERT_EQ(phase_version_error(check_update(local_context(channel({url("/m/0.3.0")})), updates)),
              "available 0.3.0 -");
    EXPECT_EQ(phase_version_error(check_update(local_context(channel({url("/bad")})), updates)),
              std::string("available 0.3.0 ") + CHECK_FAILED);
    EXPECT_EQ(updates.current_status().notes, "Что нового");
    EXPECT_TRUE(updates.pending_update());
}

// The version given to local_context does not parse, so the check ends before any request: both
// hit counts stay 0.
TEST_F(UpdateCheck, SetUpFailuresEndTheCheckAtOnce) {
    Updates updates;
    // The application's version is not a semantic version: the updater cannot be built.
    const auto result = check_update(
        local_context(channel({url("/m/0.3.0"), url("/m/0.4.0")}), "not a version"), updates);
    EXPECT_EQ(phase_version_error(result), "idle - Не удалось подготовить проверку обновлений");
    EXPECT_EQ(hits("/m/0.3.0") + hits("/m/0.4.0"), 0);
}

// A held lock and an http channel URL are refused as errors, an empty channel answers disabled
// without error, and while a package is ready the check returns the same status without asking, so
// the count stays at the 1 from the earlier check.
TEST_F(UpdateCheck, PreconditionsAndAHeldPackage) {
    Updates updates;
    const UpdateContext context = local_context(channel({url("/m/0.3.0")}));
    {
        // busy holds the lock until the closing brace, which releases it before the next checks.
        auto busy = OperationLock::try_lock(updates.operation_lock);
        EXPECT_EQ(describe(check_update(context, updates)), "refused: Обновление уже выполняется");
    }
    EXPECT_EQ(describe(check_update(local_context(channel({"http://a.example/"})), updates)),
              "refused: Некорректный адрес обновлений");
    EXPECT_EQ(
        describe(check_update(local_context({}), updates)),
        R"({"enabled":false,"phase":"disabled","version":null,"notes":null,"received":0,"total":null,"error":null})");
    EXPECT_EQ(hits("/m/0.3.0"), 0);

    // With a verified package held nothing is asked and nothing changes.
    ASSERT_EQ(phase_version_error(check_update(context, updates)), "available 0.3.0 -");
    {
        // begin_download and finish_download stand in for a finished transfer, moving the phase to
        // ready without any request.
        auto [sender, receiver] = cancel_channel();
        updates.begin_download(std::move(sender));
        updates.finish_download(PackageBytes::copy_of("package"));
    }
    const UpdateStatus before = updates.current_status();
    ASSERT_EQ(before.phase, UpdatePhase::ready);
    EXPECT_EQ(check_update(context, updates), before);
    EXPECT_EQ(hits("/m/0.3.0"), 1);
    // The lock was released every time.
    EXPECT_TRUE(OperationLock::try_lock(updates.operation_lock));
}

// make_builder throws; the exception leaves check_update, yet the status is reset to idle with the
// interrupted-operation message and the lock is free again.
TEST_F(UpdateCheck, ACheckThatEndsAbnormallyRepairsTheState) {
    UpdateContext context = local_context(channel({url("/m/0.3.0")}));
    context.make_builder = []() -> shell::updater::UpdaterBuilder {
        throw std::runtime_error("fault");
    };
    Updates updates;
    EXPECT_THROW((void)check_update(context, updates), std::runtime_error);
    EXPECT_EQ(phase_version_error(updates.current_status()),
              "idle - Операция обновления прервана. Попробуйте ещё раз.");
    EXPECT_TRUE(OperationLock::try_lock(updates.operation_lock));
}

// configure_update_client clears the redirect hook and replaces connect_timeout with the given 5s;
// total_timeout, user_agent and max_body pass through unchanged.
TEST(UpdateClientHook, OnlyRedirectsAndTheConnectLimitChange) {
    http::Settings settings;
    settings.connect_timeout = 30s;
    settings.total_timeout = 15s;
    settings.user_agent = "Agent/1";
    settings.max_body = 10;
    settings.redirects = [](std::string_view, const std::vector<std::string>&) -> Result<> {
        return {};
    };
    const http::Settings changed = configure_update_client(settings, 5s);
    EXPECT_FALSE(changed.redirects);
    EXPECT_EQ(changed.connect_timeout, 5s);
    EXPECT_EQ(changed.total_timeout, 15s);
    EXPECT_EQ(changed.user_agent, "Agent/1");
    EXPECT_EQ(changed.max_body, 10u);

    // The defaults give the manifest a 5 s connect limit inside 15 s in all, and the download 8 s
    // to connect and 300 s in all.
    const timings::Updates defaults;
    EXPECT_EQ(defaults.manifest_timeout, 15s);
    EXPECT_EQ(defaults.manifest_connect_timeout, 5s);
    EXPECT_EQ(defaults.download_connect_timeout, 8s);
    EXPECT_EQ(defaults.download_total_timeout, 300s);
}

}  // namespace
}  // namespace tovrin::updates
