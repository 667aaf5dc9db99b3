// The opener of web pages of a test build: the address goes to the socket's listener as a line,
// and its answer decides.
#include "test_hooks/url_opener.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/temp_dir.hpp"

namespace tovrin::test_hooks {
namespace {

using namespace std::chrono_literals;

// A listener on a Unix socket that takes one connection, reads what comes until a line ends, and
// answers it with `answer` (nothing at all when `answer` is null, after holding the connection
// for `hold`).
class OneAnswer {
  public:
    // bind and listen happen before the thread starts, so the socket is already listening when the
    // constructor returns and the opener's connect cannot come too early.
    OneAnswer(const std::filesystem::path& path, const char* answer,
              std::chrono::milliseconds hold = 0ms) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address),
                  0);
        // A backlog of one: each listener serves a single connection.
        EXPECT_EQ(::listen(listener_, 1), 0);
        // received_ is written only by this thread and read by received() after a join, so no lock
        // is needed.
        thread_ = std::thread([this, answer, hold] {
            const int connection = ::accept(listener_, nullptr, nullptr);
            if (connection < 0) {
                return;
            }
            char buffer[256];
            // recv may deliver the line in pieces, so reading repeats until a newline has arrived;
            // a closed connection or an error (n <= 0) stops it early.
            while (received_.find('\n') == std::string::npos) {
                const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
                if (n <= 0) {
                    break;
                }
                received_.append(buffer, static_cast<std::size_t>(n));
            }
            // The answer is sent exactly as given, with no newline added, so "o" stands for an
            // answer cut off before its line ends.
            if (answer != nullptr) {
                (void)::send(connection, answer, std::strlen(answer), MSG_NOSIGNAL);
            }
            // With no answer, holding the connection open makes the opener give up on its own time
            // limit instead of seeing the connection close.
            std::this_thread::sleep_for(hold);
            ::close(connection);
        });
    }
    // Joining first ensures the thread is done with listener_ and received_ before they are
    // destroyed.
    ~OneAnswer() {
        thread_.join();
        ::close(listener_);
    }
    OneAnswer(const OneAnswer&) = delete;
    OneAnswer& operator=(const OneAnswer&) = delete;

    // What came, once the connection has been answered.
    const std::string& received() {
        // After the join an empty thread takes its place, so the destructor still has a joinable
        // thread to join.
        thread_.join();
        thread_ = std::thread([] {});
        return received_;
    }

  private:
    int listener_ = -1;
    std::string received_;
    std::thread thread_;
};

// Only "ok\n" is success, and "error <text>\n" reports <text>. A cut-off answer, an answer of
// another kind, a close without an answer, or silence beyond the opener's 500 ms limit all report
// "the opener did not answer".
TEST(SocketUrlOpener, TheListenersAnswerDecides) {
    struct Case {
        const char* what;
        const char* answer;
        std::chrono::milliseconds hold;
        const char* failure;  // "" for success
    };
    const Case cases[] = {
        {"ok", "ok\n", 0ms, ""},
        {"an answer cut off", "o", 0ms, "the opener did not answer"},
        {"an error", "error xdg-open: No such file or directory\n", 0ms,
         "xdg-open: No such file or directory"},
        {"an answer of another kind", "yes\n", 0ms, "the opener did not answer"},
        {"the connection closed unanswered", nullptr, 0ms, "the opener did not answer"},
        {"no answer within the limit", nullptr, 1500ms, "the opener did not answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir;
        const auto socket = dir / "opener.sock";
        OneAnswer listener(socket, c.answer, c.hold);
        SocketUrlOpener opener(socket, 500ms);
        const auto started = std::chrono::steady_clock::now();
        auto opened = opener.open_url("http://127.0.0.1:9/buy");
        // The 1500 ms hold checks the limit: with a 500 ms opener the call must return well within
        // a second.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
        EXPECT_EQ(opened ? "" : opened.error().message, c.failure);
        // Whatever the answer, the address arrives as one line ending in a newline.
        EXPECT_EQ(listener.received(), "http://127.0.0.1:9/buy\n");
    }
}

// Nothing listens at the path, so the connection fails; only the start of the message is fixed,
// and the rest is not checked.
TEST(SocketUrlOpener, NoListenerIsAFailure) {
    test_support::TempDir dir;
    SocketUrlOpener opener(dir / "opener.sock");
    auto opened = opener.open_url("http://127.0.0.1:9/buy");
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().message.starts_with("the opener at ")) << opened.error().message;
}

}  // namespace
}  // namespace tovrin::test_hooks
