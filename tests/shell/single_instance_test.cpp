#include "shell/gtk/single_instance.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/temp_dir.hpp"

namespace tovrin::shell::gtk {
namespace {

using namespace std::chrono_literals;
using Role = SingleInstanceGuard::Role;

class SingleInstanceTest : public ::testing::Test {
  protected:
    SingleInstanceOptions options() const {
        SingleInstanceOptions options;
        options.directory = dir_ / "com.quelmora.vpn";
        options.acknowledgement_timeout = 2s;
        options.connect_window = 300ms;
        options.receive_timeout = 1s;
        return options;
    }

    std::unique_ptr<SingleInstanceGuard> acquire(const SecondLaunch& launch = {{"prog"}, "/"}) {
        auto guard = SingleInstanceGuard::acquire(options(), launch);
        EXPECT_TRUE(guard) << (guard ? "" : guard.error().message);
        return guard ? *std::move(guard) : nullptr;
    }

    // A later launch on another thread; the test's thread runs the main context meanwhile.
    Role launch_later(const SecondLaunch& launch) {
        auto role = std::async(std::launch::async, [&] {
            auto guard = SingleInstanceGuard::acquire(options(), launch);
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
    primary->serve([&](SecondLaunch launch) { received.push_back(std::move(launch)); });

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
    EXPECT_EQ(received, launches);
}

TEST_F(SingleInstanceTest, AfterReleaseOrTheHoldersDeathTheNextLaunchIsTheRunningInstance) {
    {
        auto first = acquire();
        ASSERT_EQ(first->role(), Role::primary);
        first->release();
        auto second = acquire();
        EXPECT_EQ(second->role(), Role::primary);
    }

    // A holder killed outright leaves its socket file behind.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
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
    EXPECT_TRUE(std::filesystem::exists(options().directory / "instance.sock"));

    auto after = acquire();
    EXPECT_EQ(after->role(), Role::primary);
}

TEST_F(SingleInstanceTest, AnInstanceThatDoesNotAnswerLeavesTheLaterLaunchToStartUnguarded) {
    auto primary = acquire();
    // Never served: the message is not taken, so no acknowledgement comes.
    auto options = this->options();
    options.acknowledgement_timeout = 200ms;
    auto later = SingleInstanceGuard::acquire(options, {{"prog", "x"}, "/"});
    ASSERT_TRUE(later);
    EXPECT_EQ((*later)->role(), Role::unguarded);
}

TEST_F(SingleInstanceTest, EveryDescriptorIsCloseOnExecAndTheFolderIsPrivate) {
    std::filesystem::create_directories(options().directory);
    std::filesystem::permissions(options().directory, std::filesystem::perms::all);
    auto primary = acquire();
    ASSERT_EQ(primary->role(), Role::primary);
    EXPECT_EQ(std::filesystem::status(options().directory).permissions(),
              std::filesystem::perms::owner_all);

    int found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(entry.path(), error).string();
        const int fd = std::stoi(entry.path().filename().string());
        const bool ours = target.find("instance.lock") != std::string::npos ||
                          (target.starts_with("socket:") && fd > 2);
        if (!ours) {
            continue;
        }
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags < 0) {
            continue;  // the directory iterator's own descriptor, closed meanwhile
        }
        EXPECT_TRUE(flags & FD_CLOEXEC) << target;
        ++found;
    }
    EXPECT_GE(found, 2);  // the lock and the listening socket
}

TEST(SecondLaunchCodecTest, RoundTripAndPartialAndOversizedMessages) {
    const SecondLaunch launch{{"prog", "tovrinvpn://import?url=x", "", std::string("\0z", 2)},
                              "/tmp"};
    const std::string bytes = encode_second_launch(launch);
    const auto whole = decode_second_launch(bytes + "trailing");
    ASSERT_EQ(whole.status, DecodedLaunch::Status::complete);
    EXPECT_EQ(whole.launch, launch);
    EXPECT_EQ(whole.used, bytes.size());
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        EXPECT_EQ(decode_second_launch(bytes.substr(0, cut)).status,
                  DecodedLaunch::Status::incomplete)
            << cut;
    }
    const std::string many("\xff\xff\x00\x00", 4);  // 65,535 arguments
    EXPECT_EQ(decode_second_launch(many).status, DecodedLaunch::Status::invalid);
    const std::string huge = std::string("\x01\x00\x00\x00\x00\x00\x20\x00", 8);  // 2 MiB
    EXPECT_EQ(decode_second_launch(huge).status, DecodedLaunch::Status::invalid);
}

}  // namespace
}  // namespace tovrin::shell::gtk
