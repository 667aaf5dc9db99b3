/*
 * Tests SingleInstanceGuard. acquire takes a lock file and a socket in options.directory. The
 * first launch becomes primary and, once it calls serve, accepts later launches on the GLib main
 * context. A later launch sends its arguments and working directory, encoded by
 * encode_second_launch, and becomes handed_over once acknowledged; it becomes unguarded when the
 * lock is held but nobody can be reached. Because the primary only answers while its main context
 * runs, later launches run on other threads or forked processes while the test iterates the
 * context. Further tests cover message limits, idle connections, running out of descriptors,
 * close-on-exec, folder permissions and the codec.
 */
#include "shell/gtk/single_instance.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "shell/messages.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::shell::gtk {
namespace {

using namespace std::chrono_literals;
using Role = SingleInstanceGuard::Role;

class SingleInstanceTest : public ::testing::Test {
  protected:
    // Short timeouts so that failing cases end quickly: 2 s for acknowledgement, 300 ms to
    // connect, 1 s to receive.
    SingleInstanceOptions options() const {
        SingleInstanceOptions options;
        options.directory = dir_ / "com.quelmora.vpn";
        options.acknowledgement_timeout = 2s;
        options.connect_window = 300ms;
        options.receive_timeout = 1s;
        return options;
    }

    // By default the launch is "prog" started in "/".
    std::unique_ptr<SingleInstanceGuard> acquire(const SecondLaunch& launch = {{"prog"}, "/"}) {
        auto guard = SingleInstanceGuard::acquire(options(), launch);
        EXPECT_TRUE(guard) << (guard ? "" : guard.error().message);
        return guard ? *std::move(guard) : nullptr;
    }

    // A later launch on another thread; the test's thread runs the main context meanwhile.
    Role launch_later(const SecondLaunch& launch) {
        // acquire blocks until the primary answers, and the primary only answers while its main
        // context runs, so the acquire goes to a worker while this thread iterates the context
        // without blocking.
        auto role = std::async(std::launch::async, [&] {
            auto guard = SingleInstanceGuard::acquire(options(), launch);
            // A failed acquire is reported as unguarded, so a test expecting handed_over fails
            // either way.
            return guard ? (*guard)->role() : Role::unguarded;
        });
        while (role.wait_for(1ms) != std::future_status::ready) {
            g_main_context_iteration(nullptr, FALSE);
        }
        return role.get();
    }

    test_support::TempDir dir_;
};

TEST_F(SingleInstanceTest, LaterLaunchesHandOverTheirArgumentsExactlyAndInOrder) {
    auto primary = acquire();
    ASSERT_EQ(primary->role(), Role::primary);
    std::vector<SecondLaunch> received;
    // From here on, each launch the primary takes is decoded and passed to the callback on the
    // main context.
    primary->serve([&](SecondLaunch launch) { received.push_back(std::move(launch)); });

    // Includes an empty argument, spaces, bytes that are not UTF-8, non-ASCII text and an empty
    // working directory; each must arrive byte for byte.
    const std::vector<SecondLaunch> launches{
        {{"/opt/quelmoravpn-desktop.exe", "tovrinvpn://import?url=https%3A%2F%2Fa.example%2Fs",
          "a b", ""},
         "/home/user"},
        {{"prog"}, "/"},
        {{"prog", std::string("\xff\xfe not text", 11), "ё «»"}, ""},
    };
    for (const SecondLaunch& launch : launches) {
        EXPECT_EQ(launch_later(launch), Role::handed_over);
    }
    // The order matches because each launch finishes handing over before the next one starts.
    EXPECT_EQ(received, launches);
}

TEST_F(SingleInstanceTest, AfterReleaseOrTheHoldersDeathTheNextLaunchIsTheRunningInstance) {
    {
        auto first = acquire();
        ASSERT_EQ(first->role(), Role::primary);
        // Release gives up the role, so a new acquire in the same process becomes primary.
        first->release();
        auto second = acquire();
        EXPECT_EQ(second->role(), Role::primary);
    }

    // A holder killed outright leaves its socket file behind.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // The child becomes primary, reports 'p' through the pipe and pauses until killed; SIGKILL
    // gives it no chance to remove its files.
    const pid_t child = ::fork();
    if (child == 0) {
        auto guard = SingleInstanceGuard::acquire(options(), {{"prog"}, "/"});
        const char done = guard && (*guard)->role() == Role::primary ? 'p' : 'x';
        (void)::write(ready[1], &done, 1);
        ::pause();
        ::_exit(0);
    }
    char state = 0;
    ASSERT_EQ(::read(ready[0], &state, 1), 1);
    ASSERT_EQ(state, 'p');
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // The socket file survives the kill, so acquire has to cope with a stale file.
    EXPECT_TRUE(std::filesystem::exists(options().directory / "instance.sock"));

    // The lock went away with the dead process, so the leftover socket does not keep the next
    // launch from being primary.
    auto after = acquire();
    EXPECT_EQ(after->role(), Role::primary);
}

TEST_F(SingleInstanceTest, OnlyAnInstanceNobodyCanReachLetsTheLaterLaunchStartOnItsOwn) {
    // The lock is held, but nobody listens on the socket: the later launch starts unguarded.
    std::filesystem::create_directories(options().directory);
    // Takes the instance lock by hand without opening the socket.
    const int held =
        ::open((options().directory / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    // With the lock held and nothing to connect to, acquire succeeds as unguarded instead of
    // failing.
    auto unreached = SingleInstanceGuard::acquire(options(), {{"prog", "x"}, "/"});
    ASSERT_TRUE(unreached) << unreached.error().message;
    EXPECT_EQ((*unreached)->role(), Role::unguarded);
    ::close(held);

    // An instance that listens but never takes the message was reached: the later launch fails
    // instead of starting a second instance.
    auto primary = acquire();
    ASSERT_EQ(primary->role(), Role::primary);
    // The primary never calls serve and so never acknowledges; the wait is cut to 200 ms.
    auto options = this->options();
    options.acknowledgement_timeout = 200ms;
    const auto start = std::chrono::steady_clock::now();
    auto later = SingleInstanceGuard::acquire(options, {{"prog", "x"}, "/"});
    // A primary that can be reached but does not acknowledge is an error, not unguarded, so no
    // second instance starts.
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message,
              messages::second_launch_not_taken(messages::NO_ACKNOWLEDGEMENT));
    // Finishing under 2 s shows the 200 ms timeout applied, not the fixture's 2 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(SingleInstanceTest, ALaterLaunchBeyondTheMessageLimitsFailsWithoutHandingOver) {
    auto primary = acquire();
    ASSERT_EQ(primary->role(), Role::primary);
    std::size_t received = 0;
    primary->serve([&](const SecondLaunch&) { ++received; });

    // {"prog", filler} with the working directory "/" takes 21 bytes besides the filler.
    const auto of_bytes = [](std::size_t total) {
        // The filler is sized so that the whole encoded message is total bytes; the check at the
        // top of the loop confirms this at the limit.
        return SecondLaunch{{"prog", std::string(total - 21, 'b')}, "/"};
    };
    const auto of_count = [](std::size_t count) {
        SecondLaunch launch{{"prog"}, "/"};
        // Extra slots are filled with "a", so count includes "prog" itself.
        launch.arguments.resize(count, "a");
        return launch;
    };
    const std::string too_many = messages::second_launch_not_taken(messages::TOO_MANY_ARGUMENTS);
    struct Case {
        const char* what;
        SecondLaunch launch;
        std::string error;  // empty: handed over
    };
    // Each limit is met exactly and then exceeded by one; both refusals share the same message.
    const Case cases[] = {
        {"4,096 arguments", of_count(MAX_SECOND_LAUNCH_ARGUMENTS), ""},
        {"4,097 arguments", of_count(MAX_SECOND_LAUNCH_ARGUMENTS + 1), too_many},
        {"1 MiB in all", of_bytes(MAX_SECOND_LAUNCH_BYTES), ""},
        {"a byte more", of_bytes(MAX_SECOND_LAUNCH_BYTES + 1), too_many},
    };
    std::size_t handed = 0;
    for (const Case& c : cases) {
        // Checked each round, so the byte cases are known to sit exactly on the limit and one past
        // it.
        ASSERT_EQ(encode_second_launch(of_bytes(MAX_SECOND_LAUNCH_BYTES)).size(),
                  MAX_SECOND_LAUNCH_BYTES);
        auto later = std::async(std::launch::async,
                                [&] { return SingleInstanceGuard::acquire(options(), c.launch); });
        while (later.wait_for(1ms) != std::future_status::ready) {
            g_main_context_iteration(nullptr, FALSE);
        }
        auto result = later.get();
        if (c.error.empty()) {
            ASSERT_TRUE(result) << c.what << ": " << result.error().message;
            EXPECT_EQ((*result)->role(), Role::handed_over) << c.what;
            ++handed;
        } else {
            ASSERT_FALSE(result) << c.what;
            EXPECT_EQ(result.error().message, c.error) << c.what;
        }
        // The callback count equals the launches handed over; refused launches never reach it.
        EXPECT_EQ(received, handed) << c.what;
    }
}

// The sockets this process holds.
std::size_t open_sockets() {
    // In /proc/self/fd, a socket descriptor's link reads "socket:[…]", which is what gets counted.
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The bool adds 0 or 1; an unreadable link gives an empty path and counts 0.
        count += std::filesystem::read_symlink(entry.path(), error).string().starts_with("socket:");
    }
    return count;
}

// Runs the main context for `span`, blocking between its events as the program's loop does.
void run_loop_for(std::chrono::milliseconds span) {
    // A one-shot timeout sets over; iterating with may_block TRUE sleeps between events, so the
    // loop idles as the program's does.
    bool over = false;
    g_timeout_add(
        static_cast<unsigned>(span.count()),
        [](gpointer data) -> gboolean {
            *static_cast<bool*>(data) = true;
            // Returning G_SOURCE_REMOVE makes the timeout fire only once.
            return G_SOURCE_REMOVE;
        },
        &over);
    while (!over) {
        g_main_context_iteration(nullptr, TRUE);
    }
}

TEST_F(SingleInstanceTest, IdleConnectionsTakeAtMostTheirShareAndTheNextLaunchStillGetsThrough) {
    auto options = this->options();
    // Longer than the whole test, so the primary does not drop the idle connections while they are
    // counted.
    options.receive_timeout = 20s;  // the idle connections stay for the whole test
    auto primary = SingleInstanceGuard::acquire(options, {{"prog"}, "/"});
    ASSERT_TRUE(primary && (*primary)->role() == Role::primary);
    (*primary)->serve([](const SecondLaunch&) {});
    // Baseline, so that only sockets accepted for the child's connections are counted.
    const std::size_t before = open_sockets();

    // Another local process opens up to 200 connections and sends nothing.
    int report[2];
    int finish[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(finish), 0);
    const auto address = options.directory / "instance.sock";
    const pid_t child = ::fork();
    // The child connects without blocking until 200 connections succeed or 2 s pass, retrying
    // every 5 ms after a failure. It then reports its count and keeps every socket open until told
    // to finish.
    if (child == 0) {
        sockaddr_un target{};
        target.sun_family = AF_UNIX;
        std::strcpy(target.sun_path, address.c_str());
        int connected = 0;
        const auto give_up = std::chrono::steady_clock::now() + 2s;
        while (connected < 200 && std::chrono::steady_clock::now() < give_up) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) == 0) {
                ++connected;
            } else {
                ::close(fd);
                ::usleep(5000);
            }
        }
        (void)::write(report[1], &connected, sizeof connected);
        char done;
        (void)::read(finish[0], &done, 1);
        ::_exit(0);
    }
    // This instance accepts while the other process connects.
    ::fcntl(report[0], F_SETFL, ::fcntl(report[0], F_GETFL) | O_NONBLOCK);
    int connected = 0;
    while (::read(report[0], &connected, sizeof connected) != sizeof connected) {
        run_loop_for(10ms);
    }
    // Extra time so that any accepts still pending take place before the count.
    run_loop_for(300ms);
    // Sockets this process gained, that is the accepted idle connections.
    const std::size_t held = open_sockets() - before;
    (void)::write(finish[1], "x", 1);
    ::waitpid(child, nullptr, 0);
    for (int fd : {report[0], report[1], finish[0], finish[1]}) {
        ::close(fd);
    }
    EXPECT_GE(connected, 64);  // the rest waited in the queue until the other process gave up
    EXPECT_LT(connected, 200);
    // Accepted connections stop at max_connections, 64 by default; the child's further connects
    // succeeded only while the listen queue had room.
    EXPECT_EQ(held, 64u);

    // Once those connections are gone, a launch is taken as before.
    run_loop_for(100ms);
    EXPECT_EQ(launch_later({{"prog", "after"}, "/"}), Role::handed_over);
}

// Takes every free descriptor of this process until destroyed.
class DescriptorShortage {
  public:
    // Lowers the soft descriptor limit to 16 above the highest open descriptor, then duplicates
    // /dev/null until fcntl fails, leaving no free descriptor.
    DescriptorShortage() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        int highest = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            highest = std::max(highest, std::stoi(entry.path().filename().string()));
        }
        rlimit low = saved_;
        // The lower limit bounds how many descriptors the loop has to take: the gaps below the
        // highest one plus 16.
        low.rlim_cur = static_cast<rlim_t>(highest) + 16;
        ::setrlimit(RLIMIT_NOFILE, &low);
        const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (null >= 0) {
            taken_.push_back(null);
            // Each call takes the lowest free number from 0 upward, until the limit makes it fail.
            for (int fd; (fd = ::fcntl(null, F_DUPFD_CLOEXEC, 0)) >= 0;) {
                taken_.push_back(fd);
            }
        }
    }
    // Closes every taken descriptor and restores the saved limit, so the process can open files
    // again.
    ~DescriptorShortage() {
        for (int fd : taken_) {
            ::close(fd);
        }
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }
    // errno still holds the last fcntl failure only right after construction; EMFILE there shows
    // the loop stopped for lack of descriptors.
    bool taken() const { return !taken_.empty() && errno == EMFILE; }

  private:
    rlimit saved_{};
    std::vector<int> taken_;
};

// CPU time of the calling thread alone, user plus system, in seconds.
double thread_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    // For example, 0 s and 200,000 µs of user time plus 0 s and 50,000 µs of system time give
    // 0.25.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST_F(SingleInstanceTest,
       OutOfDescriptorsTheInstanceWaitsInsteadOfSpinningAndTakesTheLaunchLater) {
    auto primary = acquire();
    ASSERT_EQ(primary->role(), Role::primary);
    std::vector<SecondLaunch> received;
    primary->serve([&](SecondLaunch launch) { received.push_back(std::move(launch)); });

    // A later launch in another process, started once this one has no descriptor left.
    int go[2];
    int role[2];
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(role), 0);
    // The child waits for "g", so its connection arrives while this process has no descriptor left
    // and the primary cannot accept it.
    const pid_t child = ::fork();
    if (child == 0) {
        char start;
        (void)::read(go[0], &start, 1);
        auto options = this->options();
        // A 10 s acknowledgement window outlasts the 1 s shortage, so the launch can still be
        // taken afterwards.
        options.acknowledgement_timeout = 10s;
        auto later = SingleInstanceGuard::acquire(options, {{"prog", "queued"}, "/"});
        const char answer = later && (*later)->role() == Role::handed_over ? 'h' : 'x';
        (void)::write(role[1], &answer, 1);
        ::_exit(0);
    }

    double spent = 0;
    {
        DescriptorShortage shortage;
        EXPECT_TRUE(shortage.taken());
        (void)::write(go[1], "g", 1);
        const double cpu_before = thread_cpu_seconds();
        // One second of the blocking loop while accepting keeps failing; the primary has to wait
        // between attempts instead of retrying at once.
        run_loop_for(1s);
        spent = thread_cpu_seconds() - cpu_before;
    }
    // Under 0.3 s of CPU in 1 s shows the loop mostly slept.
    EXPECT_LT(spent, 0.3) << "the main loop spun while accepting failed";

    ::fcntl(role[0], F_SETFL, ::fcntl(role[0], F_GETFL) | O_NONBLOCK);
    char answer = 0;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // With descriptors free again, the loop keeps running until the child reports or 10 s pass, so
    // the waiting connection gets accepted.
    while (::read(role[0], &answer, 1) != 1 && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(1ms);
    }
    ::waitpid(child, nullptr, 0);
    for (int fd : {go[0], go[1], role[0], role[1]}) {
        ::close(fd);
    }
    // 'h' means the child was handed over, and the launch arrived once, intact.
    EXPECT_EQ(answer, 'h');
    EXPECT_EQ(received, (std::vector<SecondLaunch>{{{"prog", "queued"}, "/"}}));
}

TEST_F(SingleInstanceTest, EveryDescriptorIsCloseOnExecAndTheFolderIsPrivate) {
    std::filesystem::create_directories(options().directory);
    // Opening the folder to everyone first shows that acquire tightens the permissions of a folder
    // that already exists.
    std::filesystem::permissions(options().directory, std::filesystem::perms::all);
    auto primary = acquire();
    ASSERT_EQ(primary->role(), Role::primary);
    // Only the owner may read, write or enter the folder.
    EXPECT_EQ(std::filesystem::status(options().directory).permissions(),
              std::filesystem::perms::owner_all);

    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        const int fd = std::stoi(entry.path().filename().string());
        // The lock file and any socket above the three standard descriptors count as the guard's.
        const bool ours = target.find("instance.lock") != std::string::npos ||
                          (target.starts_with("socket:") && fd > 2);
        if (!ours) {
            continue;
        }
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) {
            continue;  // the directory iterator's own descriptor, closed meanwhile
        }
        // Without FD_CLOEXEC, programs started by this process would inherit the lock or the
        // socket.
        EXPECT_TRUE(flags & FD_CLOEXEC) << target;
        ++found;
    }
    EXPECT_GE(found, 2);  // the lock and the listening socket
}

TEST(SingleInstanceOptionsTest, TheProductsValues) {
    const SingleInstanceOptions options;
    EXPECT_EQ(options.acknowledgement_timeout, 5s);
    EXPECT_EQ(options.connect_window, 2s);
    EXPECT_EQ(options.receive_timeout, 5s);
    EXPECT_EQ(options.max_connections, 64u);
    EXPECT_EQ(options.accept_backoff, 250ms);
}

TEST(SecondLaunchCodecTest, RoundTripAndPartialAndOversizedMessages) {
    const SecondLaunch launch{{"prog", "tovrinvpn://import?url=x", "", std::string("\0z", 2)},
                              "/tmp"};
    // An empty argument and one holding a NUL byte must both survive the round trip.
    const std::string bytes = encode_second_launch(launch);
    // Decoding reads one message from the front and reports in used how many bytes it took,
    // ignoring what follows.
    const auto whole = decode_second_launch(bytes + "trailing");
    ASSERT_EQ(whole.status, DecodedLaunch::Status::complete);
    EXPECT_EQ(whole.launch, launch);
    EXPECT_EQ(whole.used, bytes.size());
    // Every proper prefix, the empty one included, is incomplete rather than invalid, so the
    // primary waits for more bytes.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        EXPECT_EQ(decode_second_launch(bytes.substr(0, cut)).status,
                  DecodedLaunch::Status::incomplete)
            << cut;
    }
    const std::string many("\xff\xff\x00\x00", 4);  // 65,535 arguments
    // A header alone, with no body, is already refused as invalid instead of incomplete.
    EXPECT_EQ(decode_second_launch(many).status, DecodedLaunch::Status::invalid);
    const std::string huge = std::string("\x01\x00\x00\x00\x00\x00\x20\x00", 8);  // 2 MiB
    EXPECT_EQ(decode_second_launch(huge).status, DecodedLaunch::Status::invalid);
}

// The running instance checks what it has after every piece that arrives; a message that comes
// in many small pieces must not cost a copy of all of it each time. Checking is measured against
// reading the whole message, which copies it, on the same machine at the same moment, each as the
// best of several rounds, so that a busy machine slows both alike.
TEST(SecondLaunchCodecTest, APartialMessageIsCheckedWithoutCopyingIt) {
    // 100 arguments of 10,400 bytes, about 1 MiB, kept within the byte limit as checked next.
    SecondLaunch launch{{"prog"}, "/"};
    launch.arguments.resize(100, std::string(10400, 'a'));
    const std::string bytes = encode_second_launch(launch);
    ASSERT_LE(bytes.size(), MAX_SECOND_LAUNCH_BYTES);
    // Only the last byte is missing, so the check has to walk the whole message before it can
    // report incomplete.
    const std::string_view partial(bytes.data(), bytes.size() - 1);
    const auto best_of_rounds = [](const auto& work) {
        auto best = std::chrono::steady_clock::duration::max();
        // 7 rounds of 20 calls each, keeping the fastest round's time.
        for (int round = 0; round < 7; ++round) {
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < 20; ++i) {
                work();
            }
            best = std::min(best, std::chrono::steady_clock::now() - start);
        }
        return best;
    };
    const auto checking = best_of_rounds([&] {
        ASSERT_EQ(decode_second_launch(partial).status, DecodedLaunch::Status::incomplete);
    });
    const auto reading = best_of_rounds(
        [&] { ASSERT_EQ(decode_second_launch(bytes).launch.arguments.size(), 100u); });
    // Checking must be more than five times faster than a full decode, which builds 100 strings.
    EXPECT_LT(checking * 5, reading)
        << "checking " << std::chrono::duration_cast<std::chrono::microseconds>(checking).count()
        << " us, reading " << std::chrono::duration_cast<std::chrono::microseconds>(reading).count()
        << " us";
    EXPECT_EQ(decode_second_launch(bytes).launch, launch);
}

}  // namespace
}  // namespace tovrin::shell::gtk
