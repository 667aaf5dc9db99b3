// tovrin-demo-opener SOCKET
//
// Opens web pages for the demo's program as the user's desktop would open them for any program:
// in the user's own browser, with the user's own environment. It listens on the Unix socket
// SOCKET; a test build of the program that is given the socket (TOVRIN_TEST_URL_OPENER) sends
// each address it opens there as one line, and gets "ok" or "error <why>" back.
//
// scripts/demo starts it before it changes anything of the environment for the program (the
// profile, the runtime and temporary folders it gives the program are the demo's; the browser
// gets none of them) and outside the launcher, so that nothing of the program's reaches the
// browser. Each address is handed to xdg-open, looked up on this process's PATH, in a session of
// its own, with nothing open but /dev/null and every signal as a new program gets it: the
// browser it starts belongs to the user, outlives the demo, and the demo neither waits for it
// nor signals it.
//
// Only http and https addresses are opened, of printable ASCII without blanks (what the program's
// own URL parser gives), and only for a peer of this user. It runs until its standard input ends
// (scripts/demo holds the other end, so it ends with the script however the script ends) or
// SIGTERM (SIGINT and SIGHUP too, unless they were ignored when it started), and then removes
// SOCKET.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t MAX_ADDRESS = 8192;
constexpr int READ_LIMIT_MS = 2000;

bool acceptable(std::string_view address) {
    const bool web = (address.starts_with("http://") && address.size() > 7) ||
                     (address.starts_with("https://") && address.size() > 8);
    if (!web || address.size() > MAX_ADDRESS) {
        return false;
    }
    for (const char c : address) {
        if (c <= ' ' || c >= 0x7f) {
            return false;
        }
    }
    return true;
}

// Starts xdg-open for `address`, detached; "" once it runs, else why not.
std::string open_address(const std::string& address) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return std::strerror(errno);
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::strerror(error);
    }
    if (child == 0) {
        // A session of its own, and a parent that ends at once: what xdg-open starts belongs to
        // no process of the demo's.
        ::setsid();
        const pid_t opener = ::fork();
        if (opener != 0) {
            ::_exit(opener < 0 ? 1 : 0);
        }
        for (int number = 1; number < NSIG; ++number) {
            ::signal(number, SIG_DFL);
        }
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int null = ::open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) {
            ::dup2(null, fd);
        }
        ::close_range(3, UINT_MAX, CLOSE_RANGE_CLOEXEC);
        const char* argv[] = {"xdg-open", address.c_str(), nullptr};
        ::execvp(argv[0], const_cast<char* const*>(argv));
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t n = 0;
    do {
        n = ::read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    return n == static_cast<ssize_t>(sizeof error)
               ? std::string("xdg-open: ") + std::strerror(error)
               : std::string();
}

// One request: an address line from a peer of this user, answered.
void serve(int connection) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.uid != ::geteuid()) {
        return;
    }
    std::string line;
    while (line.find('\n') == std::string::npos && line.size() <= MAX_ADDRESS) {
        pollfd ready{connection, POLLIN, 0};
        if (::poll(&ready, 1, READ_LIMIT_MS) <= 0) {
            return;
        }
        char buffer[1024];
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        line.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string address = line.substr(0, line.find('\n'));
    std::string answer;
    if (!acceptable(address)) {
        answer = "error not an address to open\n";
    } else if (const std::string failed = open_address(address); !failed.empty()) {
        answer = "error " + failed + "\n";
    } else {
        answer = "ok\n";
    }
    (void)::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: tovrin-demo-opener SOCKET\n", stderr);
        return 2;
    }
    const std::string path = argv[1];
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "tovrin-demo-opener: the socket path %s is too long\n", path.c_str());
        return 1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0) {
        std::fprintf(stderr, "tovrin-demo-opener: cannot listen on %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    // The ending signals, taken through a descriptor beside the others.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    for (const int number : {SIGINT, SIGHUP}) {
        struct sigaction current {};
        if (::sigaction(number, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) {
            sigaddset(&ending, number);
        }
    }
    sigprocmask(SIG_BLOCK, &ending, nullptr);
    const int signals = ::signalfd(-1, &ending, SFD_CLOEXEC);
    for (;;) {
        pollfd fds[3] = {{0, POLLIN, 0}, {listener, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(fds, signals >= 0 ? 3 : 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (fds[0].revents != 0) {
            char buffer[256];
            const ssize_t n = ::read(0, buffer, sizeof buffer);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
                break;  // the script has gone
            }
        }
        if (signals >= 0 && fds[2].revents != 0) {
            break;
        }
        if (fds[1].revents != 0) {
            const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                serve(connection);
                ::close(connection);
            }
        }
    }
    ::unlink(path.c_str());
    return 0;
}
