/*
 * Exercises the connection-health tracker. advance_health_state is a pure transition over a
 * HealthState. record_probe_result and mark_startup_degraded update the process-wide HEALTH_STATE,
 * which vpn_status_from_flag reads. record_health_event appends one JSON line per event to a log
 * in the runtime directory. Every test resets the shared state in SetUp and TearDown so none leaks
 * into the next. The event tests pin the key order, the server name read from the stored
 * subscription, the file mode, rotation at one mebibyte, full-disk behaviour and concurrent
 * writers.
 */
#include "controller/windows/health.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "subscription/stored_subscription.hpp"
#include "support/fake_clock.hpp"
#include "support/planted.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::controller {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

// The message shown while failures are counted but not yet reported as degradation; UNSTABLE
// replaces it once three failures in a row are reached.
const std::string CHECKING = "Проверка соединения…";
const std::string UNSTABLE = "Связь нестабильна — VPN остаётся включён";

class HealthTest : public ::testing::Test {
  protected:
    // The state is global, so it is cleared before each test as well as after.
    void SetUp() override {
        reset_health_state();
        // record_health_event writes nothing unless these three resource files exist, as
        // NothingIsWrittenWithoutTheResources shows.
        for (const char* name : {"sing-box.exe", "xray.exe", "windows-vpn.ps1"}) {
            write_bytes(dir_ / "app" / "resources" / "windows" / name, "binary");
        }
    }
    void TearDown() override { reset_health_state(); }

    // The fake clock makes every logged ts 1700000000 unless a test moves it.
    ConnectionDependencies deps() const {
        ConnectionDependencies made{test_support::paths_under(dir_.path())};
        made.clock = &clock_;
        return made;
    }
    fs::path runtime() const { return dir_ / "local" / "com.quelmora.vpn" / "runtime"; }
    fs::path log() const { return runtime() / "health-events.jsonl"; }

    // Server 1's name holds a quote and Cyrillic so the event lines show how JSON escapes them; an
    // ASSERT here ends only this helper, not the calling test.
    void store_subscription(const std::string& selected) {
        subscription::StoredSubscription record;
        record.subscription_url = "https://example.com/s";
        record.selected_server_id = selected;
        record.servers = {{"server-1", "Амстердам \"1\"", "VLESS Reality", json::Value::object()},
                          {"server-2", "Second", "Hysteria2", json::Value::object()}};
        ASSERT_TRUE(
            subscription::save_subscription(test_support::paths_under(dir_.path()), record));
    }

    TempDir dir_;
    test_support::FakeClock clock_;
};

// HealthState is written as {message, flag, failures}; the flag is set exactly when the message is
// UNSTABLE in these cases. The first case traces the rule: failures 1 and 2 give ProbeFailed with
// CHECKING, the third turns into ConnectionDegraded with UNSTABLE, and any later failure is
// StillDegraded.
TEST_F(HealthTest, TransitionTable) {
    struct Step {
        bool passed;
        ProbeOutcome outcome;
        HealthState after;
    };
    struct Case {
        const char* name;
        HealthState start;
        std::vector<Step> steps;
    };
    // Any pass returns the state to this default; only a state that was degraded reports Recovered
    // on the way.
    const HealthState initial;
    // The last case starts unreported at 5 failures, so degradation is reported on the very next
    // failure rather than waiting for a count of exactly three.
    const Case cases[] = {
        {"three failures, then a fourth",
         initial,
         {{false, ProbeOutcome::ProbeFailed, {CHECKING, false, 1}},
          {false, ProbeOutcome::ProbeFailed, {CHECKING, false, 2}},
          {false, ProbeOutcome::ConnectionDegraded, {UNSTABLE, true, 3}},
          {false, ProbeOutcome::StillDegraded, {UNSTABLE, true, 4}}}},
        {"two failures, then a pass clears silently",
         initial,
         {{false, ProbeOutcome::ProbeFailed, {CHECKING, false, 1}},
          {false, ProbeOutcome::ProbeFailed, {CHECKING, false, 2}},
          {true, ProbeOutcome::None, initial}}},
        {"degraded, then a pass recovers",
         {UNSTABLE, true, 7},
         {{true, ProbeOutcome::Recovered, initial}, {true, ProbeOutcome::None, initial}}},
        {"after the start-up degradation a failure is no news",
         {UNSTABLE, true, 3},
         {{false, ProbeOutcome::StillDegraded, {UNSTABLE, true, 4}}}},
        {"the count stays at 255",
         {UNSTABLE, true, 254},
         {{false, ProbeOutcome::StillDegraded, {UNSTABLE, true, 255}},
          {false, ProbeOutcome::StillDegraded, {UNSTABLE, true, 255}}}},
        {"unreported run of three or more is reported once",
         {CHECKING, false, 5},
         {{false, ProbeOutcome::ConnectionDegraded, {UNSTABLE, true, 6}}}},
    };
    // Each case works on its own copy of the start state, so the cases do not affect one another;
    // the messages name the case and step.
    for (const Case& c : cases) {
        HealthState state = c.start;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            EXPECT_EQ(advance_health_state(state, c.steps[i].passed), c.steps[i].outcome)
                << c.name << ", step " << i;
            EXPECT_EQ(state, c.steps[i].after) << c.name << ", step " << i;
        }
    }
}

// The failure count saturates rather than wrapping: without the cap, 300 failures would leave 300
// mod 256 = 44.
TEST_F(HealthTest, ThreeHundredFailuresSaturate) {
    HealthState state;
    ProbeOutcome last = ProbeOutcome::None;
    for (int i = 0; i < 300; ++i) {
        last = advance_health_state(state, false);
    }
    EXPECT_EQ(state.failures, 255);
    EXPECT_EQ(last, ProbeOutcome::StillDegraded);
}

TEST_F(HealthTest, OneEndpointIsEnoughAndTheRecordFeedsTheStatus) {
    EXPECT_EQ(vpn_status_from_flag(true), (VpnStatus{true, "Подключено"}));
    EXPECT_EQ(vpn_status_from_flag(false), (VpnStatus{false, "Не подключено"}));

    // record_probe_result takes the two endpoint results; one that passed is enough, so {true,
    // false} after a failure clears silently with None.
    EXPECT_EQ(record_probe_result({false, false}), ProbeOutcome::ProbeFailed);
    // The health message stands for the status while connected, and only then.
    EXPECT_EQ(vpn_status_from_flag(true), (VpnStatus{true, CHECKING}));
    EXPECT_EQ(vpn_status_from_flag(false), (VpnStatus{false, "Не подключено"}));
    EXPECT_EQ(record_probe_result({true, false}), ProbeOutcome::None);
    EXPECT_EQ(record_probe_result({false, false}), ProbeOutcome::ProbeFailed);
    EXPECT_EQ(record_probe_result({false, true}), ProbeOutcome::None);
    EXPECT_EQ(vpn_status_from_flag(true), (VpnStatus{true, "Подключено"}));

    // Forces the degraded state with three failures, so the next passing probe reports Recovered.
    mark_startup_degraded();
    EXPECT_EQ(HEALTH_STATE.get(), (HealthState{UNSTABLE, true, 3}));
    EXPECT_EQ(vpn_status_from_flag(true), (VpnStatus{true, UNSTABLE}));
    EXPECT_EQ(vpn_status_from_flag(false), (VpnStatus{false, "Не подключено"}));
    EXPECT_EQ(record_probe_result({false, true}), ProbeOutcome::Recovered);
    // Marking again and then resetting shows that reset_health_state returns to the default
    // whatever state it finds.
    mark_startup_degraded();
    reset_health_state();
    EXPECT_EQ(HEALTH_STATE.get(), HealthState{});
}

// Keys come out in this order and the quote in the message is escaped.
TEST_F(HealthTest, StatusIsWrittenWithItsTwoKeysInOrder) {
    EXPECT_EQ(json::to_text(serialize_vpn_status({true, "Подключено"})),
              R"({"connected":true,"message":"Подключено"})");
    EXPECT_EQ(json::to_text(serialize_vpn_status({false, "a\"b"})),
              R"({"connected":false,"message":"a\"b"})");
}

// The server name is looked up at each event, so changing the selection changes the name in later
// lines. The probe results add a gstatic key (first field) and a cloudflare key (second), and the
// keys of every line come out in sorted order.
TEST_F(HealthTest, EventLines) {
    store_subscription("server-1");
    record_health_event(deps(), "started");
    record_health_event(deps(), "probe", ProbeResults{true, false});
    store_subscription("server-2");
    record_health_event(deps(), "recovered", ProbeResults{false, true});
    // With no stored subscription the line carries the fallback unknown-server name.
    fs::remove(dir_ / "roaming" / "com.quelmora.vpn" / "subscription.json");
    record_health_event(deps(), "stopped");
    EXPECT_EQ(
        read_bytes(log()),
        "{\"event\":\"started\",\"server\":\"Амстердам \\\"1\\\"\",\"ts\":1700000000}\n"
        "{\"cloudflare\":false,\"event\":\"probe\",\"gstatic\":true,"
        "\"server\":\"Амстердам \\\"1\\\"\",\"ts\":1700000000}\n"
        "{\"cloudflare\":true,\"event\":\"recovered\",\"gstatic\":false,\"server\":\"Second\","
        "\"ts\":1700000000}\n"
        "{\"event\":\"stopped\",\"server\":\"Неизвестный сервер\",\"ts\":1700000000}\n");
}

TEST_F(HealthTest, TheLogIsPrivateToTheUser) {
    // With the usual mask a file opened for everyone would come out 0644.
    const mode_t mask = ::umask(022);
    record_health_event(deps(), "started");
    // 0600: only the owner can read or write.
    EXPECT_EQ(fs::status(log()).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    // A log left open to others is made private at the next event.
    fs::permissions(log(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                               fs::perms::others_read);
    // The permissions are checked and tightened on each write, not only when the file is created.
    record_health_event(deps(), "stopped");
    EXPECT_EQ(fs::status(log()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    ::umask(mask);
}

TEST_F(HealthTest, UnknownServerAndAClockBefore1970) {
    // A stored file whose selected id matches no server cannot be loaded: unknown as well.
    write_bytes(dir_ / "roaming" / "com.quelmora.vpn" / "subscription.json",
                R"({"version":1,"subscription_url":"u","skipped_servers":0,)"
                R"("selected_server_id":"server-9","servers":[{"id":"server-1","name":"n",)"
                R"("protocol":"p","outbound":{}}]})");
    // Five seconds before the epoch: the logged ts is clamped to 0, not written as negative.
    clock_.set_system_time(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
    record_health_event(deps(), "watchdog-error");
    EXPECT_EQ(read_bytes(log()),
              "{\"event\":\"watchdog-error\",\"server\":\"Неизвестный сервер\",\"ts\":0}\n");
}

// A FIFO, a device link, an oversized file or a directory at the subscription's name must not
// block the event or be read whole. Each event must finish within one second and under 256 MiB of
// peak memory, and it still logs the unknown-server name.
TEST_F(HealthTest, ASubscriptionFileThatNoSaveLeftNamesNoServerAtOnce) {
    using test_support::Planted;
    const fs::path file = dir_ / "roaming" / "com.quelmora.vpn" / "subscription.json";
    fs::create_directories(file.parent_path());
    for (const Planted kind :
         {Planted::fifo, Planted::link_to_device, Planted::oversized, Planted::directory}) {
        SCOPED_TRACE(test_support::planted_name(kind));
        // A fresh start for each kind: the planted item and the previous log are both removed.
        fs::remove_all(file);
        fs::remove(log());
        test_support::Outside outside;
        test_support::plant(kind, file, outside);
        test_support::reset_peak_memory();
        const auto took =
            test_support::run_bounded([&] { record_health_event(deps(), "stopped"); }, 1s, file);
        EXPECT_TRUE(took.has_value()) << "the event waited";
        EXPECT_LT(test_support::peak_memory_bytes(), std::uint64_t{256} << 20);
        EXPECT_EQ(read_bytes(log()),
                  "{\"event\":\"stopped\",\"server\":\"Неизвестный сервер\",\"ts\":1700000000}\n");
    }
}

// The size limit lets the file grow only 0, 1 or 20 bytes past its current end, less than one
// whole line, so each append fails partway. The log must come back byte for byte as before, and
// the next event after the limit is lifted is appended cleanly after it.
TEST_F(HealthTest, AnEventCutShortByAFullDiskLeavesNoPartOfItself) {
    store_subscription("server-2");
    record_health_event(deps(), "started");
    const std::string started = read_bytes(log());
    for (const std::uintmax_t room : {std::uintmax_t{0}, std::uintmax_t{1}, std::uintmax_t{20}}) {
        SCOPED_TRACE("room for " + std::to_string(room) + " bytes");
        {
            // The disk fills up this many bytes past the log's end.
            const test_support::FileSizeLimit full(started.size() + room);
            record_health_event(deps(), "watchdog-error");
        }
        EXPECT_EQ(read_bytes(log()), started);
    }
    record_health_event(deps(), "stopped");
    EXPECT_EQ(read_bytes(log()),
              started + "{\"event\":\"stopped\",\"server\":\"Second\",\"ts\":1700000000}\n");
}

TEST_F(HealthTest, NothingIsWrittenWithoutTheResources) {
    // Without one resource the runtime directory is not even created.
    fs::remove(dir_ / "app" / "resources" / "windows" / "xray.exe");
    record_health_event(deps(), "started");
    EXPECT_FALSE(fs::exists(runtime()));
}

// The threshold is 2^20 = 1048576 bytes. A log of 1048575 bytes is appended to; a log of exactly
// 1048576 bytes is rotated first.
TEST_F(HealthTest, RotatesFromOneMebibyte) {
    const std::string line =
        "{\"event\":\"started\",\"server\":\"Неизвестный сервер\",\"ts\":1700000000}\n";
    fs::create_directories(runtime());
    const fs::path previous = runtime() / "health-events.previous.jsonl";

    // 1,048,575 bytes of whole lines: appended to.
    write_bytes(log(), std::string(1048574, 'a') + "\n");
    write_bytes(previous, "older");
    record_health_event(deps(), "started");
    EXPECT_EQ(fs::file_size(log()), 1048575 + line.size());
    EXPECT_EQ(read_bytes(previous), "older");

    // 1,048,576 bytes: becomes the previous log, replacing it; the event starts a new log.
    write_bytes(log(), std::string(1048576, 'b'));
    record_health_event(deps(), "started");
    EXPECT_EQ(read_bytes(log()), line);
    EXPECT_EQ(read_bytes(previous), std::string(1048576, 'b'));

    // A rotation that cannot be done (a directory that is not the program's holds the previous
    // log's name) drops the events instead of growing the log past its size.
    fs::remove(previous);
    fs::create_directory(previous);
    write_bytes(previous / "kept.txt", "kept");
    write_bytes(log(), std::string(1048574, 'c') + "\n");
    for (int i = 0; i < 100; ++i) {
        record_health_event(deps(), "started");
    }
    EXPECT_EQ(fs::file_size(log()), 1048575 + line.size());
    EXPECT_EQ(read_bytes(previous / "kept.txt"), "kept");
}

// 8 × 150 = 1200 lines, each of which must parse as strict JSON; interleaved writes would break at
// least one. The barrier releases all writers together.
TEST_F(HealthTest, WritersAtTheSameMomentNeverMixTheirLines) {
    constexpr int threads = 8;
    constexpr int events = 150;
    std::barrier start(threads);
    std::vector<std::jthread> writers;
    writers.reserve(threads);
    for (int t = 0; t < threads; ++t) {
        writers.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int i = 0; i < events; ++i) {
                record_health_event(deps(), "probe", ProbeResults{t % 2 == 0, i % 2 == 0});
            }
        });
    }
    // Clearing the vector joins every jthread before the log is read.
    writers.clear();

    std::istringstream lines(read_bytes(log()));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(json::parse_strict(line).has_value()) << line;
        ++count;
    }
    EXPECT_EQ(count, threads * events);
}

// Each round starts with a log of exactly one mebibyte and four simultaneous events. Exactly one
// of them may rotate: a second rotation would move the fresh log, holding fewer lines, over the
// full previous one.
TEST_F(HealthTest, RotationsAtTheSameMomentLoseNoLog) {
    const fs::path previous = runtime() / "health-events.previous.jsonl";
    fs::create_directories(runtime());
    for (int round = 0; round < 20; ++round) {
        // The fill letter changes each round, so a previous log left by an earlier round cannot
        // satisfy the check.
        const std::string full(1048576, static_cast<char>('a' + round % 26));
        write_bytes(log(), full);
        constexpr int threads = 4;
        std::barrier start(threads);
        {
            std::vector<std::jthread> writers;
            writers.reserve(threads);
            for (int t = 0; t < threads; ++t) {
                writers.emplace_back([&] {
                    start.arrive_and_wait();
                    record_health_event(deps(), "probe-failed", ProbeResults{false, false});
                });
            }
        }
        // One rotation: the full log is kept whole as the previous one, every event in the new.
        ASSERT_EQ(read_bytes(previous), full) << "round " << round;
        std::istringstream lines(read_bytes(log()));
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            ++count;
        }
        ASSERT_EQ(count, threads) << "round " << round;
    }
}

}  // namespace
}  // namespace tovrin::controller
