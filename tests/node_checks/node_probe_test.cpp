// Node-probe mode in process: the command line it accepts, the profile line it reads, and when
// it stops the core. The input is a pipe the test writes; the core is the stand-in core, or a
// recorder in its place that keeps what it was given.

#include "node_checks/node_probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>

#include "common/uuid.hpp"
#include "net.hpp"
#include "node_checks/probe_profiles.hpp"
#include "platform/network.hpp"
#include "probe_world.hpp"
#include "support/processes.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::node_checks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Starts the cores of run_node_probe and remembers them. With `record_to` set, a program that
// copies its input to that file runs in the core's place.
struct CoreStarts {
    std::mutex mutex;
    std::vector<platform::Command> commands;
    std::vector<std::uint32_t> ids;
    std::optional<fs::path> record_to;

    NodeProbeContext context(ProbeHelperTimings timings = {}) {
        NodeProbeContext context;
        context.timings = timings;
        context.start_core = [this](const platform::Command& command) {
            platform::Command started = command;
            if (record_to) {
                started.program = "/bin/sh";
                started.arguments = {"-c", "exec cat > \"$0\"", record_to->string()};
            }
            auto process = platform::Process::start(started);
            std::lock_guard lock(mutex);
            commands.push_back(command);
            if (process) {
                ids.push_back(process->id());
            }
            return process;
        };
        return context;
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return commands.size();
    }
};

// run_node_probe on a thread of its own, fed through a pipe.
class Probe {
  public:
    Probe(std::vector<std::string> arguments, NodeProbeContext context) {
        platform::ignore_broken_pipe_signal();
        auto pipe = platform::create_pipe();
        EXPECT_TRUE(pipe.has_value());
        writer_.emplace(std::move(pipe->writer));
        started_ = Clock::now();
        thread_ = std::thread([this, arguments = std::move(arguments), context = std::move(context),
                               reader = std::move(pipe->reader)]() mutable {
            run_node_probe(arguments, std::move(reader), context);
            ended_ = Clock::now();
            done_ = true;
        });
    }
    ~Probe() {
        writer_.reset();
        thread_.join();
    }

    // False when the reader had gone before all was taken.
    bool write(std::string_view bytes) { return writer_->write(bytes).has_value(); }
    void close() { writer_->close(); }
    bool done() const { return done_; }
    // Waits until run_node_probe has returned, at most `limit`; how long it ran.
    std::optional<std::chrono::milliseconds> wait(std::chrono::milliseconds limit = 20s) {
        if (!test_support::eventually([this] { return done_.load(); }, limit)) {
            return std::nullopt;
        }
        return std::chrono::duration_cast<std::chrono::milliseconds>(ended_ - started_);
    }

  private:
    std::optional<platform::PipeWriter> writer_;
    std::thread thread_;
    std::atomic<bool> done_ = false;
    Clock::time_point started_;
    Clock::time_point ended_;
};

std::string probe_line(const testing_world::ProbeWorld& world, std::uint16_t port) {
    auto profile = probe_profile(world.hysteria2(), port, uuid::new_v4());
    EXPECT_TRUE(profile.has_value());
    return profile->config.dump();
}

std::uint16_t free_port() {
    auto port = standins::net::free_loopback_port();
    EXPECT_TRUE(port.has_value());
    return port.value_or(0);
}

TEST(NodeProbe, OnlyTheExactCommandLineStartsACore) {
    const testing_world::ProbeWorld world;
    fs::create_directories(world.layout.root() / "dir/xray.exe");
    const std::string sing_box = world.sing_box().string();
    const std::string xray = world.xray().string();
    struct Case {
        std::vector<std::string> arguments;
        bool starts;
    };
    const std::vector<Case> cases{
        {{"p", "--tovrin-node-probe", "sing-box", sing_box}, true},
        {{"p", "--tovrin-node-probe", "xray", xray}, true},
        {{"p", "--tovrin-node-probe"}, false},
        {{"p", "--tovrin-node-probe", "sing-box"}, false},
        {{"p", "--tovrin-node-probe", "sing-box", sing_box, "extra"}, false},
        {{"p", "--tovrin-node-probe", "xray", sing_box}, false},  // file name is not the core's
        {{"p", "--tovrin-node-probe", "Xray", xray}, false},
        {{"p", "--tovrin-node-probe", "SING-BOX", sing_box}, false},
        {{"p", "--tovrin-node-probe", "socks", xray}, false},
        {{"p", ";--tovrin-node-probe", "xray", xray}, false},  // not the switch itself
        {{"p", "--tovrin-node-probe", "xray", (world.layout.root() / "dir/xray.exe").string()},
         false},  // not a regular file
        {{"p", "--tovrin-node-probe", "xray", (world.layout.root() / "nowhere/xray.exe").string()},
         false},
    };
    for (const Case& c : cases) {
        CoreStarts cores;
        cores.record_to = world.layout.root() / "recorded";
        Probe probe(c.arguments, cores.context({.profile_wait = 10s}));
        // A refused probe may have closed its input already, so only a start must take the line.
        const bool written = probe.write("{\"profile\":1}\n");
        if (c.starts) {
            EXPECT_TRUE(written);
            // The recorder ends at the end of its input: the probe then stops.
            ASSERT_TRUE(probe.wait()) << c.arguments[2];
        } else {
            // Refused before the input is read, so long before the profile wait ends.
            const auto ran = probe.wait(5s);
            ASSERT_TRUE(ran) << c.arguments.size();
            EXPECT_LT(*ran, 5s);
        }
        EXPECT_EQ(cores.count(), c.starts ? 1u : 0u) << c.arguments.size();
        if (c.starts) {
            const platform::Command& core = cores.commands.front();
            EXPECT_EQ(core.program, c.arguments[3]);
            const std::vector<std::string> expected =
                c.arguments[2] == "xray" ? std::vector<std::string>{"run", "-config", "stdin:"}
                                         : std::vector<std::string>{"run", "-c", "stdin"};
            EXPECT_EQ(core.arguments, expected);
            EXPECT_EQ(core.input, platform::Stdio::pipe);
            EXPECT_EQ(core.output, platform::Stdio::empty);
            EXPECT_EQ(core.error, platform::Stdio::empty);
        }
    }
}

TEST(NodeProbe, TheProfileLineAndItsLimits) {
    const testing_world::ProbeWorld world;
    const std::string longest(65535, 'p');
    struct Case {
        const char* what;
        std::string input;
        bool close_after;
        std::optional<std::string> core_gets;  // nothing: no core starts
    };
    const std::vector<Case> cases{
        {"65,535 bytes and a line feed", longest + "\n", false, longest},
        {"65,536 bytes, no line feed", longest + "p", false, std::nullopt},
        {"65,536 bytes, then a line feed", longest + "p\n", false, std::nullopt},
        {"input ends before the line feed", "{\"a\":1}", true, std::nullopt},
        {"nothing at all", "", true, std::nullopt},
        {"an empty line", "\n", false, ""},
    };
    for (const Case& c : cases) {
        CoreStarts cores;
        cores.record_to = world.layout.root() / "recorded";
        fs::remove(*cores.record_to);
        Probe probe({"p", "--tovrin-node-probe", "sing-box", world.sing_box().string()},
                    cores.context({.profile_wait = 10s}));
        std::thread writer([&] {
            // Past the limit the reader stops reading: the last bytes may find it gone.
            (void)probe.write(c.input);
            if (c.close_after) {
                probe.close();
            }
        });
        // The reader gives up (or the recorder ends) well before the 10 s wait is over.
        const auto ran = probe.wait();
        writer.join();
        ASSERT_TRUE(ran) << c.what;
        EXPECT_LT(*ran, 8s) << c.what;
        EXPECT_EQ(cores.count(), c.core_gets ? 1u : 0u) << c.what;
        if (c.core_gets) {
            EXPECT_EQ(test_support::read_bytes(*cores.record_to), *c.core_gets) << c.what;
        }
    }
}

TEST(NodeProbe, WithoutAProfileInTimeNoCoreStarts) {
    const testing_world::ProbeWorld world;
    CoreStarts cores;
    Probe probe({"p", "--tovrin-node-probe", "sing-box", world.sing_box().string()},
                cores.context({.profile_wait = 300ms}));
    EXPECT_TRUE(probe.write("{\"incomplete\":"));  // the pipe stays open
    const auto ran = probe.wait();
    ASSERT_TRUE(ran);
    EXPECT_GE(*ran, 300ms);
    EXPECT_EQ(cores.count(), 0u);
}

TEST(NodeProbe, TheCoreStopsWhenTheInputClosesTheCoreEndsOrItsTimeIsUp) {
    const testing_world::ProbeWorld world;
    struct Case {
        const char* what;
        std::chrono::milliseconds core_limit;
        bool close_input;
        bool bad_profile;
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds below;
    };
    const std::vector<Case> cases{
        {"input closed", 60s, true, false, 0ms, 2s},
        // Long enough for the core to be seen listening on a loaded machine before it is ended.
        {"time limit with the input open", 2s, false, false, 2s, 10s},
        {"a core that refuses its profile", 60s, false, true, 0ms, 10s},
    };
    for (const Case& c : cases) {
        CoreStarts cores;
        const std::uint16_t port = free_port();
        Probe probe({"p", "--tovrin-node-probe", "sing-box", world.sing_box().string()},
                    cores.context({.core_limit = c.core_limit}));
        EXPECT_TRUE(probe.write(
            (c.bad_profile ? std::string("{\"not\":\"a profile\"}") : probe_line(world, port)) +
            "\n"));
        if (!c.bad_profile) {
            // The core runs the profile: its proxy takes connections.
            ASSERT_TRUE(test_support::eventually([&] {
                return platform::try_loopback_connect(port, 30ms).value_or(false);
            })) << c.what;
        }
        const auto closed_at = Clock::now();
        if (c.close_input) {
            probe.close();
        }
        const auto ran = probe.wait();
        ASSERT_TRUE(ran) << c.what;
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closed_at);
        std::cout << c.what << ": the probe ended " << took.count() << " ms later\n";
        EXPECT_GE(*ran, c.at_least) << c.what;
        EXPECT_LT(took, c.below) << c.what;
        ASSERT_EQ(cores.ids.size(), 1u) << c.what;
        EXPECT_FALSE(platform::is_process_alive(cores.ids.front())) << c.what;
        EXPECT_FALSE(platform::try_loopback_connect(port, 30ms).value_or(true)) << c.what;
    }
}

// Nothing is ever written after the profile line; bytes that come after it all the same end
// the probe as its input closing would, whether they come with the line or later.
TEST(NodeProbe, InputAfterTheProfileLineStopsTheCore) {
    const testing_world::ProbeWorld world;
    struct Case {
        const char* what;
        bool with_the_line;
    };
    const std::vector<Case> cases{
        {"in the same write as the line", true},
        {"once the core runs", false},
    };
    for (const Case& c : cases) {
        CoreStarts cores;
        const std::uint16_t port = free_port();
        Probe probe({"p", "--tovrin-node-probe", "sing-box", world.sing_box().string()},
                    cores.context({.core_limit = 60s}));
        const std::string line = probe_line(world, port) + "\n";
        ASSERT_LT(line.size(), 4096u);  // one write that the reader takes in one read
        if (c.with_the_line) {
            EXPECT_TRUE(probe.write(line + "more"));
        } else {
            EXPECT_TRUE(probe.write(line));
            ASSERT_TRUE(test_support::eventually([&] {
                return platform::try_loopback_connect(port, 30ms).value_or(false);
            })) << c.what;
            EXPECT_FALSE(probe.done()) << c.what;
            EXPECT_TRUE(probe.write("more"));
        }
        const auto written_at = Clock::now();
        // The input stays open: only the bytes after the line can end the probe.
        ASSERT_TRUE(probe.wait(15s)) << c.what;
        EXPECT_LT(Clock::now() - written_at, 5s) << c.what;
        ASSERT_EQ(cores.ids.size(), 1u) << c.what;
        EXPECT_FALSE(platform::is_process_alive(cores.ids.front())) << c.what;
    }
}

TEST(NodeProbe, ACoreThatCannotStartEndsTheProbe) {
    const testing_world::ProbeWorld world;
    NodeProbeContext context;
    std::atomic<int> attempts = 0;
    context.start_core = [&](const platform::Command&) -> Result<platform::Process> {
        ++attempts;
        return fail("no such program");
    };
    Probe probe({"p", "--tovrin-node-probe", "xray", world.xray().string()}, context);
    EXPECT_TRUE(probe.write("{}\n"));
    ASSERT_TRUE(probe.wait(5s));
    EXPECT_EQ(attempts, 1);
}

TEST(NodeProbe, TheTimingsAreTheProductValues) {
    const ProbeHelperTimings timings;
    EXPECT_EQ(timings.profile_wait, 2s);
    EXPECT_EQ(timings.core_limit, 12s);
    EXPECT_EQ(timings.core_poll, 30ms);
}

// The program itself in node-probe mode, as the desktop side starts it, keeps the product's
// limits: it waits 2 s for its profile, lets its core run 12 s, and notices its input closing or
// its core ending within a poll.
TEST(NodeProbe, TheProgramInNodeProbeModeKeepsTheseLimits) {
    const testing_world::ProbeWorld world;
    // The core runs without a port, so no other test can take one from it.
    world.layout.control(world.sing_box(), R"({"never_listen":true})");
    const std::string profile = probe_line(world, free_port()) + "\n";
    struct Case {
        const char* what;
        std::string given;        // written to its input, which stays open
        bool close_once_running;  // its input closes once its core runs
        // From the moment it was given its input, or its input closed. A bound measured from
        // the start leaves room for the probe's and its core's own start, which takes about a
        // second under a sanitizer on a busy machine. A lower bound is short of the limit by
        // 100 ms: the probe's own clock may start a moment before this test's, when the test is
        // held up between starting the probe and reading the clock.
        std::chrono::milliseconds at_least;
        std::chrono::milliseconds below;
    };
    std::vector<Case> cases{
        {"given nothing", "", false, 1900ms, 4500ms},
        {"given its profile", profile, false, 11900ms, 15s},
        {"a core that refuses its profile", "{\"not\":\"a profile\"}\n", false, 0ms, 4s},
    };
    // Within a poll, but a busy machine may take most of a second to end one probe and its core;
    // far below the core's 12 s either way. Three of them, of which the fastest must end within a
    // few polls (below): a machine busy enough to hold up one of them rarely holds up all three,
    // while a probe that notices its input closing only now and then is slow every time.
    constexpr std::size_t CLOSED = 3;
    constexpr auto CLOSED_FASTEST_BELOW = 500ms;
    for (std::size_t i = 0; i < CLOSED; ++i) {
        cases.push_back({"its input closed", profile, true, 0ms, 3s});
    }
    struct Running {
        platform::Process process;
        Clock::time_point from;
        std::optional<Clock::duration> took;
    };
    // All at once, so the test lasts as long as the longest.
    std::vector<Running> probes;
    for (const Case& c : cases) {
        platform::Command command;
        command.program = testing_world::probe_program();
        command.arguments = {"--tovrin-node-probe", "sing-box", world.sing_box().string()};
        command.input = platform::Stdio::pipe;
        auto process = platform::Process::start(command);
        ASSERT_TRUE(process.has_value()) << c.what;
        if (!c.given.empty()) {
            ASSERT_TRUE(process->write_input(c.given, false).has_value()) << c.what;
        }
        probes.push_back({std::move(*process), Clock::now(), std::nullopt});
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].close_once_running) {
            // The core runs once its own command line stands: a child just forked still carries
            // the probe's, and the probe is still starting it.
            ASSERT_TRUE(test_support::eventually(
                [&] {
                    return std::ranges::any_of(
                        testing_world::children_of(probes[i].process.id()), [](std::uint32_t core) {
                            return testing_world::has_argument(core, "stdin");
                        });
                },
                20s))
                << cases[i].what;
            probes[i].from = Clock::now();
            probes[i].process.close_input();
        }
    }
    const auto began = Clock::now();
    while (Clock::now() - began < 30s &&
           std::ranges::any_of(probes, [](const Running& probe) { return !probe.took; })) {
        for (Running& probe : probes) {
            if (probe.took) {
                continue;
            }
            auto state = probe.process.poll();
            if (!state || *state == platform::Process::State::ended) {
                probe.took = Clock::now() - probe.from;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        ASSERT_TRUE(probes[i].took) << c.what;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*probes[i].took);
        std::cout << c.what << ": the probe ended after " << took.count() << " ms\n";
        EXPECT_GE(took, c.at_least) << c.what;
        EXPECT_LT(took, c.below) << c.what;
    }
    std::optional<Clock::duration> fastest_closed;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].close_once_running && probes[i].took &&
            (!fastest_closed || *probes[i].took < *fastest_closed)) {
            fastest_closed = probes[i].took;
        }
    }
    ASSERT_TRUE(fastest_closed);
    EXPECT_LT(*fastest_closed, CLOSED_FASTEST_BELOW)
        << "the fastest of the probes whose input closed";
}

TEST(NodeProbe, AnOrdinaryCommandLineIsNotTheProbeForm) {
    struct Case {
        std::vector<std::string> arguments;
        bool probe;
    };
    const std::vector<Case> cases{
        {{"program"}, false},
        {{"program", "tovrinvpn://import?url=x"}, false},
        {{"program", "tovrinvpn://import?url=x", "--tovrin-node-probe"}, false},
        {{"program", "--tovrin-node-probe "}, false},
        {{"program", "--TOVRIN-NODE-PROBE"}, false},
        {{"program", "--tovrin-node-probe"}, true},
        {{"program", "--tovrin-node-probe", "a", "b", "c"}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_node_probe_command_line(c.arguments), c.probe) << c.arguments.size();
    }
    // The test program's own command line is not the probe form.
    EXPECT_FALSE(probe_helper_main());
}

}  // namespace
}  // namespace tovrin::node_checks
