// The desktop side of the probe processes, with real probe processes running the stand-in
// cores: starting one with its profile, finishing one, finishing all at exit, and what each
// refusal leaves behind.

#include "node_checks/probe_processes.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include "common/uuid.hpp"
#include "net.hpp"
#include "node_checks/cancel_flag.hpp"
#include "node_checks/messages.hpp"
#include "node_checks/probe_profiles.hpp"
#include "platform/network.hpp"
#include "probe_world.hpp"
#include "support/processes.hpp"

namespace tovrin::node_checks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_world::ProbeWorld;

// What a started probe leaves for the test to check: its registry id, the password placed in its
// profile, the proxy port, and the process ids of the probe and its core; a zero id means it was
// not found.
struct Running {
    std::string id;
    std::string password;
    std::uint16_t port = 0;
    std::uint32_t probe = 0;
    std::uint32_t core = 0;
};

// A loopback port that is free when asked; a failed lookup fails the test and gives 0.
std::uint16_t free_port() {
    auto port = standins::net::free_loopback_port();
    EXPECT_TRUE(port.has_value());
    return port.value_or(0);
}

// Takes the registry's mutex so entries are not changed while they are scanned, and returns the
// child's process id of the entry with this id; 0 when no entry matches, as after finish_probe or
// for the empty id of a failed spawn.
std::uint32_t probe_pid(const std::string& id) {
    std::lock_guard lock(PROBE_REGISTRY.mutex);
    for (const ProbeEntry& entry : PROBE_REGISTRY.entries) {
        if (entry.id == id) {
            return entry.child.id();
        }
    }
    return 0;
}

// A probe process whose core serves its profile's proxy.
Running start_probe(const ProbeWorld& world, const ProbeLauncher& launcher) {
    // Each probe gets its own port and password, so probes started one after another in a test do
    // not share a proxy.
    Running running;
    running.port = free_port();
    running.password = uuid::new_v4();
    auto profile = probe_profile(world.hysteria2(), running.port, running.password);
    EXPECT_TRUE(profile.has_value());
    auto id = spawn_probe(false, world.sing_box(), profile->config, launcher);
    EXPECT_TRUE(id.has_value()) << id.error().message;
    // On a failed spawn the id is empty, so probe_pid below finds nothing and gives 0.
    running.id = id.value_or("");
    running.probe = probe_pid(running.id);
    // The port taking a connection shows that the core is running the profile, which is why the
    // probe's children are counted only after it: by then the core has surely been started.
    EXPECT_TRUE(test_support::eventually(
        [&] { return platform::try_loopback_connect(running.port, 30ms).value_or(false); }, 20s));
    const auto cores = testing_world::children_of(running.probe);
    EXPECT_EQ(cores.size(), 1u);
    running.core = cores.empty() ? 0 : cores.front();
    return running;
}

// spawn_probe asks own_executable for the program to run in node-probe mode; this points it at the
// test's probe program instead.
ProbeLauncher probe_launcher() {
    ProbeLauncher launcher;
    launcher.own_executable = [] { return Result<fs::path>(testing_world::probe_program()); };
    return launcher;
}

TEST(ProbeProcesses, AProbeRunsItsCoreUntilItIsFinished) {
    const ProbeWorld world;
    const Running running = start_probe(world, probe_launcher());
    ASSERT_NE(running.probe, 0u);
    ASSERT_NE(running.core, 0u);
    EXPECT_TRUE(testing_world::has_argument(running.probe, "--tovrin-node-probe"));
    EXPECT_EQ(probe_count(), 1u);
    // The outer value is the registry lookup and the inner one the state of the process; after
    // finish_probe the lookup gives nothing at all.
    EXPECT_EQ(probe_state(running.id).value().value(), platform::Process::State::running);

    const auto started = std::chrono::steady_clock::now();
    finish_probe(running.id);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    std::cout << "finish_probe took " << took.count() << " ms\n";
    // A bound far above one poll, so only a finish that waits out some long limit fails it.
    EXPECT_LT(took, 3s);
    // finish_probe returns once the probe process has ended; its core is gone too.
    EXPECT_FALSE(platform::is_process_alive(running.probe));
    // The core is the probe's child and may end a moment after the probe, so it is polled instead
    // of checked once.
    EXPECT_TRUE(
        test_support::eventually([&] { return !platform::is_process_alive(running.core); }));
    EXPECT_EQ(probe_count(), 0u);
    EXPECT_FALSE(probe_state(running.id).has_value());

    // Finishing it again, or an id never registered, returns at once.
    finish_probe(running.id);
    finish_probe("00000000-0000-4000-8000-000000000000");
}

TEST(ProbeProcesses, TheCommandLineNamesOnlyTheCoreAndTheProfileGoesToTheInput) {
    const ProbeWorld world;
    std::vector<platform::Command> started;
    ProbeLauncher launcher = probe_launcher();
    // Records each command spawn_probe asks for and starts it unchanged, so the probe behaves as
    // it would without the recorder.
    launcher.start = [&](const platform::Command& command) {
        started.push_back(command);
        return platform::Process::start(command);
    };
    const Running running = start_probe(world, launcher);
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].program, testing_world::probe_program());
    EXPECT_EQ(started[0].arguments, (std::vector<std::string>{"--tovrin-node-probe", "sing-box",
                                                              world.sing_box().string()}));
    EXPECT_EQ(started[0].input, platform::Stdio::pipe);
    EXPECT_EQ(started[0].output, platform::Stdio::empty);
    EXPECT_EQ(started[0].error, platform::Stdio::empty);
    EXPECT_TRUE(started[0].no_window);
    // Neither process shows the password or the server's credential on its command line.
    for (const std::uint32_t process : {running.probe, running.core}) {
        // /proc cmdline holds the arguments separated by NUL bytes; searching the whole text finds
        // a secret in any one of them.
        const std::string line =
            platform::read_file("/proc/" + std::to_string(process) + "/cmdline").value();
        EXPECT_EQ(line.find(testing_world::HYSTERIA2_PASSWORD), std::string::npos);
        EXPECT_EQ(line.find(running.password), std::string::npos);
    }
    finish_probe(running.id);
}

TEST(ProbeProcesses, RefusalsAndWhatTheyLeave) {
    const ProbeWorld world;
    // A profile whose compact text is exactly `size` bytes.
    const auto profile_of = [](std::size_t size) {
        json::Value profile = {{"pad", ""}};
        // The padding is the target size less the text of the profile with an empty pad: with a
        // compact `{"pad":""}` of 10 bytes, 65,535 gives 65,525 x's. A size below that base would
        // underflow.
        profile["pad"] = std::string(size - profile.dump().size(), 'x');
        EXPECT_EQ(profile.dump().size(), size);
        return profile;
    };
    struct Case {
        const char* what;
        json::Value profile;
        bool own_path;
        bool starts;
        std::optional<std::string_view> message;  // nothing: accepted
    };
    // The 65,535-byte profile is accepted and 65,536 refused, a limit kept before anything starts,
    // so no probe is launched that would have to be ended.
    const std::vector<Case> cases{
        {"65,535 bytes", profile_of(65535), true, true, std::nullopt},
        {"65,536 bytes", profile_of(65536), true, false, messages::PROFILE_TOO_LARGE},
        {"text that is not UTF-8",
         {{"pad", std::string("\xff\xfe", 2)}},
         true,
         false,
         messages::PREPARE_FAILED},
        {"no own executable", {{"pad", "x"}}, false, false, messages::NO_PROBE_MODULE},
    };
    for (const Case& c : cases) {
        // Counts launches: each refusal must come before a process is started, and the accepted
        // case starts exactly one.
        int starts = 0;
        ProbeLauncher launcher = probe_launcher();
        if (!c.own_path) {
            launcher.own_executable = [] { return Result<fs::path>(fail("gone")); };
        }
        launcher.start = [&](const platform::Command& command) {
            ++starts;
            return platform::Process::start(command);
        };
        auto id = spawn_probe(false, world.sing_box(), c.profile, launcher);
        EXPECT_EQ(starts, c.starts ? 1 : 0) << c.what;
        if (c.message) {
            ASSERT_FALSE(id.has_value()) << c.what;
            EXPECT_EQ(id.error().message, *c.message) << c.what;
            EXPECT_EQ(probe_count(), 0u) << c.what;
        } else {
            ASSERT_TRUE(id.has_value()) << c.what;
            EXPECT_EQ(probe_count(), 1u) << c.what;
            finish_probe(*id);
        }
    }
}

TEST(ProbeProcesses, AProbeThatCannotBeGivenItsProfileIsEndedAndWaitedFor) {
    const ProbeWorld world;
    struct Case {
        const char* what;
        platform::Stdio input;
        bool dead_first;
        std::string_view message;
    };
    const std::vector<Case> cases{
        // Started without an input pipe: nothing could ever tell it to stop.
        {"no input pipe", platform::Stdio::empty, false, messages::PROFILE_HANDOVER_FAILED},
        // Already gone when its profile is written.
        {"died at once", platform::Stdio::pipe, true, messages::PREPARE_FAILED},
    };
    for (const Case& c : cases) {
        std::uint32_t pid = 0;
        ProbeLauncher launcher = probe_launcher();
        // The asked command is replaced: a 60 s sleep with no input pipe, or /bin/true, which
        // exits at once and so has no reader for the profile.
        launcher.start = [&](const platform::Command&) -> Result<platform::Process> {
            platform::Command command;
            command.program = c.dead_first ? "/bin/true" : "/bin/sleep";
            command.arguments =
                c.dead_first ? std::vector<std::string>{} : std::vector<std::string>{"60"};
            command.input = c.input;
            auto process = platform::Process::start(command);
            if (process) {
                pid = process->id();
                if (c.dead_first) {
                    // Gone, but not yet collected: the write finds no reader.
                    EXPECT_TRUE(
                        test_support::eventually([&] { return !platform::is_process_alive(pid); }));
                }
            }
            return process;
        };
        const auto started = std::chrono::steady_clock::now();
        auto id = spawn_probe(false, world.sing_box(), {{"a", 1}}, launcher);
        ASSERT_FALSE(id.has_value()) << c.what;
        EXPECT_EQ(id.error().message, c.message) << c.what;
        // Well under the sleep's 60 s: the sleeping process is ended instead of waited out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.what;
        ASSERT_NE(pid, 0u);
        // spawn_probe has both ended and collected the process it started, so neither case leaves
        // it running or in the registry.
        EXPECT_FALSE(platform::is_process_alive(pid)) << c.what;
        EXPECT_EQ(probe_count(), 0u) << c.what;
    }
}

TEST(ProbeProcesses, AProbeThatCannotStartIsRefused) {
    const ProbeWorld world;
    ProbeLauncher launcher = probe_launcher();
    // A path that does not exist, so starting the probe itself fails and is reported as
    // PROBE_START_FAILED, with nothing registered.
    launcher.own_executable = [&] {
        return Result<fs::path>(world.layout.root() / "no such program");
    };
    auto id = spawn_probe(true, world.xray(), {{"a", 1}}, launcher);
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message, messages::PROBE_START_FAILED);
    EXPECT_EQ(probe_count(), 0u);
}

TEST(ProbeProcesses, CancelAllProbesSetsTheFlagAndEndsEveryProbe) {
    const ProbeWorld world;
    // The flag is shared by every test in the process, so it is cleared before each call that must
    // be seen setting it.
    NODE_CHECKS_CANCELLED = false;
    cancel_all_probes();  // nothing running: only the flag
    EXPECT_TRUE(NODE_CHECKS_CANCELLED.load());

    NODE_CHECKS_CANCELLED = false;
    const Running one = start_probe(world, probe_launcher());
    const Running two = start_probe(world, probe_launcher());
    // Both probes are in the registry at once, so the call below must end more than one.
    ASSERT_EQ(probe_count(), 2u);
    cancel_all_probes();
    EXPECT_TRUE(NODE_CHECKS_CANCELLED.load());
    EXPECT_EQ(probe_count(), 0u);
    // The cores are children of the probes and may outlast them for a moment, hence the polling.
    for (const Running& running : {one, two}) {
        EXPECT_FALSE(platform::is_process_alive(running.probe));
        EXPECT_TRUE(
            test_support::eventually([&] { return !platform::is_process_alive(running.core); }));
        // A check that still holds the id finds nothing to finish.
        finish_probe(running.id);
    }
}

// Probe processes that end only a second after their input has closed.
ProbeLauncher lingering_launcher(const fs::path& marker) {
    // Each probe command is wrapped so the process notes its input's end and its own end in the
    // marker file, and ends only one second after its input closes.
    ProbeLauncher launcher = probe_launcher();
    launcher.start = [marker](const platform::Command& asked) {
        platform::Command command = asked;
        test_support::linger_after_input(command, marker, 1s);
        return platform::Process::start(command);
    };
    return launcher;
}

TEST(ProbeProcesses, CancelAllProbesClosesEachInputAndWaitsForEachToEnd) {
    const ProbeWorld world;
    std::vector<fs::path> markers;
    std::vector<std::uint32_t> pids;
    for (const char* name : {"first", "second"}) {
        markers.push_back(world.layout.root() / name);
        auto id =
            spawn_probe(false, world.sing_box(), {{"a", 1}}, lingering_launcher(markers.back()));
        ASSERT_TRUE(id.has_value()) << id.error().message;
        pids.push_back(probe_pid(*id));
    }
    NODE_CHECKS_CANCELLED = false;
    const auto started = std::chrono::steady_clock::now();
    cancel_all_probes();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(NODE_CHECKS_CANCELLED.load());
    EXPECT_EQ(probe_count(), 0u);
    // At least the one-second linger: cancel_all_probes waited for the probes to end by themselves
    // instead of killing them; the bound holds whether the two were waited for together or in
    // turn.
    EXPECT_GE(took, 1s);
    for (std::size_t i = 0; i < markers.size(); ++i) {
        // Its input was closed, and it was left to end by itself before the call returned.
        EXPECT_EQ(test_support::read_bytes(markers[i]), "eof\nended\n") << markers[i];
        EXPECT_FALSE(platform::is_process_alive(pids[i])) << markers[i];
    }
}

// The desktop side killed outright: its pipe closes with it, and the probe process still stops
// its core.
TEST(ProbeProcesses, KillingTheDesktopSideStillStopsTheCore) {
    const ProbeWorld world;
    const std::uint16_t port = free_port();
    auto profile = probe_profile(world.hysteria2(), port, uuid::new_v4());
    ASSERT_TRUE(profile.has_value());
    const fs::path profile_file = world.layout.root() / "profile.json";
    test_support::write_bytes(profile_file, profile->config.dump());

    platform::Command command;
    // The parent helper takes the probe program, the core and the profile file; its output is
    // piped so the test can read what it says.
    command.program = TOVRIN_PROBE_PARENT;
    command.arguments = {testing_world::probe_program().string(), world.sing_box().string(),
                         profile_file.string()};
    command.output = platform::Stdio::pipe;
    auto parent = platform::Process::start(command);
    ASSERT_TRUE(parent.has_value());
    // The parent says "started" once its probe is registered.
    std::string said;
    // Reads until a line feed; an empty read means the parent's output closed, that is, it ended
    // without saying "started".
    while (said.find('\n') == std::string::npos) {
        auto more = parent->read_output();
        ASSERT_TRUE(more.has_value());
        ASSERT_FALSE(more->empty()) << "the parent ended: " << said;
        said += *more;
    }
    ASSERT_EQ(said, "started\n");
    ASSERT_TRUE(test_support::eventually(
        [&] { return platform::try_loopback_connect(port, 30ms).value_or(false); }, 30s));
    // The probe is the parent's only child and the core the probe's only child, so the chain is
    // checked before the parent is killed.
    const auto probes = testing_world::children_of(parent->id());
    ASSERT_EQ(probes.size(), 1u);
    EXPECT_TRUE(testing_world::has_argument(probes[0], "--tovrin-node-probe"));
    const auto cores = testing_world::children_of(probes[0]);
    ASSERT_EQ(cores.size(), 1u);

    // Killing the parent closes the probe's input pipe; wait only collects the parent, and the
    // probe and core must then end on their own.
    ASSERT_TRUE(parent->kill().has_value());
    (void)parent->wait();
    EXPECT_TRUE(test_support::eventually(
        [&] {
            return !platform::is_process_alive(probes[0]) && !platform::is_process_alive(cores[0]);
        },
        10s));
    // A failed connect attempt counts as still listening, so only a clear refusal passes.
    EXPECT_FALSE(platform::try_loopback_connect(port, 30ms).value_or(true));
}

}  // namespace
}  // namespace tovrin::node_checks
