// The stand-ins' own records against whatever another process, a crash or a damaged disk can
// leave at their names: the tunnel core's record and the controller's PID files. Whatever stands
// there, a stop ends every core within the stand-ins' limits, frees the names without following
// anything behind them, and leaves nothing running and nothing outside changed.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "loopback.hpp"
#include "support/planted.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::standins::loopback {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Planted;

// What stands at a name itself (never what a link there points to).
std::string what_stands_at(const fs::path& at) {
    std::error_code error;
    switch (fs::symlink_status(at, error).type()) {
        case fs::file_type::not_found:
            return "nothing";
        case fs::file_type::regular:
            return "a regular file";
        case fs::file_type::directory:
            return "a directory";
        case fs::file_type::symlink:
            return "a link";
        case fs::file_type::fifo:
            return "a FIFO";
        case fs::file_type::socket:
            return "a socket";
        case fs::file_type::character:
        case fs::file_type::block:
            return "a device";
        default:
            return "something else";
    }
}

// The process id in a tunnel core's record, {"pid":N,"port":P}.
std::optional<std::uint64_t> pid_in_record(const fs::path& file) {
    auto text = platform::read_regular_file(file, 4096);
    if (!text) {
        return std::nullopt;
    }
    auto document = json::parse_strict(*text);
    if (!document || !document->value.is_object() || !document->value.contains("pid")) {
        return std::nullopt;
    }
    return json::as_unsigned(document->value["pid"]);
}

// What `what_stands_at` tells of a planted kind.
std::string what_stands_at_planted(Planted kind) {
    switch (kind) {
        case Planted::fifo:
            return "a FIFO";
        case Planted::directory:
            return "a directory";
        case Planted::link_to_outside:
        case Planted::dangling_link:
        case Planted::link_to_directory:
        case Planted::link_to_device:
            return "a link";
        case Planted::hard_link:
        case Planted::oversized:
            return "a regular file";
        case Planted::socket:
            return "a socket";
        case Planted::zero_device:
        case Planted::driverless_device:
        case Planted::unknown_minor:
            return "a device";
    }
    return "?";
}

const std::vector<Planted> KINDS{
    Planted::fifo,           Planted::link_to_outside, Planted::dangling_link, Planted::directory,
    Planted::link_to_device, Planted::zero_device,     Planted::socket,        Planted::oversized,
};

// When the name was taken: before the stand-in wrote its record there, or afterwards in its
// place while it ran.
enum class Moment { before, while_running };
const char* moment_name(Moment moment) {
    return moment == Moment::before ? "before the start" : "while it runs";
}

class PlantedRecords : public ::testing::Test {
  protected:
    // First, so that it goes last: after it, nothing the test started runs.
    test_support::EndsWithTheTest ends_;
};

TEST_F(PlantedRecords, ATunnelCoreTakesItsRecordsNameAndEndsAtOnceWhateverStandsThere) {
    for (const Moment moment : {Moment::before, Moment::while_running}) {
        for (const Planted kind : KINDS) {
            if (!test_support::can_plant(kind)) {
                std::printf("%s: left out, this process cannot make one\n",
                            std::string(test_support::planted_name(kind)).c_str());
                continue;
            }
            SCOPED_TRACE(std::string(test_support::planted_name(kind)) + " at the tunnel record " +
                         moment_name(moment));
            World world;
            test_support::Outside outside;
            json::Value tun = fixture("reality-tun.json");
            set(tun, "/outbounds/0/server_port", world.vpn->port());
            const fs::path config = world.write("windows-vpn.json", tun);
            const fs::path record = world.layout.windows_resources() / "sing-box.exe.tunnel.json";
            if (moment == Moment::before) {
                test_support::plant(kind, record, outside);
            }
            Child core(world.sing_box(), {"run", "-c", config.string()}, std::nullopt, true);
            ASSERT_TRUE(core.running());
            // Its own record, in place of what stood there.
            EXPECT_EQ(pid_in_record(record), core.id());
            if (moment == Moment::while_running) {
                fs::remove(record);
                test_support::plant(kind, record, outside);
            }

            // Asked to end, it ends by itself, at once.
            const auto asked = std::chrono::steady_clock::now();
            ASSERT_TRUE(core.process().terminate().has_value());
            EXPECT_TRUE(test_support::eventually([&] { return !core.running(); }, 2s))
                << "it did not end";
            EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
            if (!core.running()) {
                EXPECT_EQ(core.process().wait(), 0u);
            }
            // Its own record goes with it; what is not its own stays.
            EXPECT_EQ(what_stands_at(record),
                      moment == Moment::before ? "nothing" : what_stands_at_planted(kind));
            if (kind == Planted::directory) {
                EXPECT_TRUE(test_support::kept_whole(record));
            }
            EXPECT_EQ(outside.changes(), "");
        }
    }
}

TEST_F(PlantedRecords, AStopEndsTheCoresAndFreesThePidFilesWhateverStandsThere) {
    for (const char* name : {"windows-vpn.pid", "windows-xray-bridge.pid"}) {
        for (const Moment moment : {Moment::before, Moment::while_running}) {
            for (const Planted kind : KINDS) {
                if (!test_support::can_plant(kind)) {
                    continue;
                }
                SCOPED_TRACE(std::string(test_support::planted_name(kind)) + " at " + name + " " +
                             moment_name(moment));
                World world;
                world.install_xhttp();
                test_support::Outside outside;
                const fs::path file = world.layout.runtime_dir() / name;
                if (moment == Moment::before) {
                    test_support::plant(kind, file, outside);
                }
                Session session(world.layout);
                const std::string started = session.request("start");
                EXPECT_EQ(started, "ok\n");
                // The bridge and the tunnel core, as the controller started them.
                const std::vector<std::uint32_t> cores =
                    test_support::descendants(session.controller_id());
                EXPECT_EQ(cores.size(), 2u);
                if (started != "ok\n" || cores.size() != 2) {
                    continue;
                }
                EXPECT_EQ(what_stands_at(file), "a regular file");
                if (moment == Moment::while_running) {
                    fs::remove(file);
                    test_support::plant(kind, file, outside);
                }

                const auto asked = std::chrono::steady_clock::now();
                EXPECT_EQ(session.request("stop", 12s), "ok\n");
                // Within the stand-in's own limits (5 s for each core it ends), well inside the
                // client's request deadline.
                EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
                for (const std::uint32_t core : cores) {
                    EXPECT_FALSE(platform::is_process_alive(core)) << core;
                }
                EXPECT_EQ(what_stands_at(file), "nothing");
                if (kind == Planted::directory) {
                    EXPECT_TRUE(test_support::kept_whole(file));
                }
                EXPECT_EQ(outside.changes(), "");
                EXPECT_EQ(session.request("status"), "ok\ndisconnected\n");
                // And the next start finds its names free.
                EXPECT_EQ(session.request("start"), "ok\n");
                EXPECT_EQ(session.request("stop", 12s), "ok\n");
            }
        }
    }
}

TEST_F(PlantedRecords, AStopEndsACoreThatTakesNoNoticeOfTheRequestToEnd) {
    World world;
    world.install_xhttp();
    world.layout.control(world.sing_box(), R"({"ignore_sigterm": true})");
    Session session(world.layout);
    ASSERT_EQ(session.request("start"), "ok\n");
    const std::vector<std::uint32_t> cores = test_support::descendants(session.controller_id());
    ASSERT_EQ(cores.size(), 2u);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(session.request("stop", 12s), "ok\n");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    for (const std::uint32_t core : cores) {
        EXPECT_FALSE(platform::is_process_alive(core)) << core;
    }
    EXPECT_FALSE(fs::exists(world.layout.runtime_dir() / "windows-vpn.pid"));
    EXPECT_EQ(session.request("status"), "ok\ndisconnected\n");
}

TEST_F(PlantedRecords, AControlFileThatIsNoRegularFileIsIgnoredAtOnce) {
    for (const Planted kind : {Planted::fifo, Planted::link_to_device, Planted::socket}) {
        SCOPED_TRACE(test_support::planted_name(kind));
        World world;
        test_support::Outside outside;
        fs::path control = world.sing_box();
        control += ".fake.json";
        test_support::plant(kind, control, outside);
        platform::Command check;
        check.program = world.sing_box();
        check.arguments = {"check", "-c", (world.layout.root() / "missing.json").string()};
        check.error = platform::Stdio::pipe;
        check.time_limit = 5s;
        const auto finished = platform::run_to_end(check);
        EXPECT_TRUE(finished.has_value()) << finished.error().message;
        if (!finished) {
            continue;
        }
        EXPECT_EQ(finished->exit_code, 1u);  // it judged the file as it would without one
        EXPECT_NE(finished->error.find(".fake.json: "), std::string::npos) << finished->error;
    }
}

}  // namespace
}  // namespace tovrin::standins::loopback
