#include "shell/gtk/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/platform.hpp"

namespace tovrin::shell::gtk {

namespace {

// The guard's deadlines bound waits on sockets and on another process, which poll() and the
// kernel measure in real time; an injected clock could not shorten them.
using SteadyClock = std::chrono::steady_clock;

std::string system_text(int error) {
    return std::generic_category().message(error);
}

void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// The folder exists, is a real folder of this user and is open to nobody else.
Result<> prepare_directory(const std::filesystem::path& directory) {
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot create " + directory.string() + ": " + system_text(errno));
    }
    struct stat info {};
    if (::lstat(directory.c_str(), &info) != 0) {
        return fail("cannot read " + directory.string() + ": " + system_text(errno));
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return fail(directory.string() + " is not a folder of this user");
    }
    if ((info.st_mode & 077) != 0 && ::chmod(directory.c_str(), 0700) != 0) {
        return fail("cannot restrict " + directory.string() + ": " + system_text(errno));
    }
    return {};
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path) {
        return fail("the socket path " + text + " is too long");
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

bool try_lock(int fd) {
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// Waits until `fd` is ready for `events` or the deadline has passed.
bool wait_ready(int fd, short events, SteadyClock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) {
            return true;
        }
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Sends the message and waits for the acknowledgement byte.
bool hand_over(int fd, const std::string& message, std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    std::size_t sent = 0;
    while (sent < message.size()) {
        if (!wait_ready(fd, POLLOUT, deadline)) {
            return false;
        }
        const ssize_t n =
            ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    char ack = 0;
    while (wait_ready(fd, POLLIN, deadline)) {
        const ssize_t n = ::recv(fd, &ack, 1, MSG_DONTWAIT);
        if (n == 1) {
            return true;
        }
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            return false;
        }
    }
    return false;
}

}  // namespace

struct SingleInstanceGuard::Connection {
    SingleInstanceGuard* guard = nullptr;
    int fd = -1;
    std::string received;
    unsigned io_source = 0;
    unsigned timeout_source = 0;
};

std::filesystem::path default_instance_directory(const std::string& identifier) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime != nullptr && runtime[0] == '/') {
        return std::filesystem::path(runtime) / identifier;
    }
    return std::filesystem::path("/tmp") / (identifier + "-" + std::to_string(::geteuid()));
}

SingleInstanceGuard::SingleInstanceGuard(Role role, SingleInstanceOptions options, int lock_fd,
                                         int listen_fd)
    : role_(role), options_(std::move(options)), lock_fd_(lock_fd), listen_fd_(listen_fd) {}

SingleInstanceGuard::~SingleInstanceGuard() {
    release();
}

Result<std::unique_ptr<SingleInstanceGuard>> SingleInstanceGuard::acquire(
    const SingleInstanceOptions& options, const SecondLaunch& launch) {
    if (auto ready = prepare_directory(options.directory); !ready) {
        return std::unexpected(ready.error());
    }
    const std::filesystem::path lock_path = options.directory / "instance.lock";
    const std::filesystem::path socket_path = options.directory / "instance.sock";
    auto address = socket_address(socket_path);
    if (!address) {
        return std::unexpected(address.error());
    }
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        return fail("cannot open " + lock_path.string() + ": " + system_text(errno));
    }

    const std::string message = encode_second_launch(launch);
    const auto give_up_at = SteadyClock::now() + options.connect_window;
    for (;;) {
        if (try_lock(lock_fd)) {
            // The running instance: a socket left by one that died goes first.
            ::unlink(socket_path.c_str());
            int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (listen_fd < 0 ||
                ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
                    0 ||
                ::listen(listen_fd, 16) != 0) {
                const int error = errno;
                if (listen_fd >= 0) {
                    ::close(listen_fd);
                }
                ::close(lock_fd);
                return fail("cannot listen on " + socket_path.string() + ": " + system_text(error));
            }
            return std::unique_ptr<SingleInstanceGuard>(
                new SingleInstanceGuard(Role::primary, options, lock_fd, listen_fd));
        }
        if (errno != EWOULDBLOCK) {
            const int error = errno;
            ::close(lock_fd);
            return fail("cannot lock " + lock_path.string() + ": " + system_text(error));
        }

        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            const int error = errno;
            ::close(lock_fd);
            return fail("cannot create a socket: " + system_text(error));
        }
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            const bool taken = hand_over(fd, message, options.acknowledgement_timeout);
            ::close(fd);
            ::close(lock_fd);
            return std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard(
                taken ? Role::handed_over : Role::unguarded, options, -1, -1));
        }
        const int error = errno;
        ::close(fd);
        // The running instance may sit between taking the lock and listening.
        const bool not_listening_yet = error == ECONNREFUSED || error == ENOENT || error == EINTR;
        if (!not_listening_yet || SteadyClock::now() >= give_up_at) {
            ::close(lock_fd);
            return std::unique_ptr<SingleInstanceGuard>(
                new SingleInstanceGuard(Role::unguarded, options, -1, -1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void SingleInstanceGuard::serve(std::function<void(SecondLaunch)> on_second_launch) {
    if (listen_fd_ < 0 || listen_source_ != 0) {
        return;
    }
    on_second_launch_ = std::move(on_second_launch);
    listen_source_ = g_unix_fd_add(
        listen_fd_, G_IO_IN,
        [](int, GIOCondition, gpointer data) -> gboolean {
            static_cast<SingleInstanceGuard*>(data)->accept_all();
            return G_SOURCE_CONTINUE;
        },
        this);
}

void SingleInstanceGuard::accept_all() {
    for (;;) {
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;  // EAGAIN: nothing more waiting
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.uid != ::geteuid()) {
            ::close(fd);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->guard = this;
        connection->fd = fd;
        Connection* raw = connection.get();
        connection->io_source = g_unix_fd_add(
            fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
            [](int, GIOCondition, gpointer data) -> gboolean {
                auto* connection = static_cast<Connection*>(data);
                char buffer[4096];
                for (;;) {
                    const ssize_t n = ::recv(connection->fd, buffer, sizeof buffer, 0);
                    if (n > 0) {
                        connection->received.append(buffer, static_cast<std::size_t>(n));
                        const auto decoded = decode_second_launch(connection->received);
                        if (decoded.status == DecodedLaunch::Status::complete) {
                            connection->guard->finish(connection, true);
                            return G_SOURCE_REMOVE;
                        }
                        if (decoded.status == DecodedLaunch::Status::invalid) {
                            connection->guard->finish(connection, false);
                            return G_SOURCE_REMOVE;
                        }
                        continue;
                    }
                    if (n < 0 && errno == EINTR) {
                        continue;
                    }
                    if (n < 0 && errno == EAGAIN) {
                        return G_SOURCE_CONTINUE;
                    }
                    connection->guard->finish(connection, false);  // closed before the end
                    return G_SOURCE_REMOVE;
                }
            },
            raw);
        connection->timeout_source = g_timeout_add(
            static_cast<unsigned>(options_.receive_timeout.count()),
            [](gpointer data) -> gboolean {
                auto* connection = static_cast<Connection*>(data);
                connection->guard->finish(connection, false);
                return G_SOURCE_REMOVE;
            },
            raw);
        connections_.push_back(std::move(connection));
    }
}

void SingleInstanceGuard::finish(Connection* connection, bool deliver) {
    std::optional<SecondLaunch> launch;
    if (deliver) {
        launch = decode_second_launch(connection->received).launch;
        const char ack = 1;
        (void)::send(connection->fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    g_source_remove(connection->io_source);
    g_source_remove(connection->timeout_source);
    close_fd(connection->fd);
    std::erase_if(connections_, [&](const auto& held) { return held.get() == connection; });
    if (launch && on_second_launch_) {
        on_second_launch_(*std::move(launch));
    }
}

void SingleInstanceGuard::release() {
    while (!connections_.empty()) {
        Connection& connection = *connections_.back();
        g_source_remove(connection.io_source);
        g_source_remove(connection.timeout_source);
        close_fd(connection.fd);
        connections_.pop_back();
    }
    if (listen_source_ != 0) {
        g_source_remove(listen_source_);
        listen_source_ = 0;
    }
    if (listen_fd_ >= 0) {
        close_fd(listen_fd_);
        ::unlink((options_.directory / "instance.sock").c_str());
    }
    close_fd(lock_fd_);
}

namespace {

class SingleInstancePlugin final : public Plugin {
  public:
    explicit SingleInstancePlugin(SecondInstanceCallback callback)
        : callback_(std::move(callback)) {}

    std::string_view name() const override { return "single-instance"; }

    Result<bool> init(const AppHandle& app) override {
        SingleInstanceOptions options;
        options.directory = default_instance_directory(app.config().identifier);
        SecondLaunch launch{platform::command_line(), {}};
        std::error_code ignored;
        launch.working_directory = std::filesystem::current_path(ignored).string();
        auto guard = SingleInstanceGuard::acquire(options, launch);
        if (!guard) {
            return std::unexpected(guard.error());
        }
        switch ((*guard)->role()) {
            case SingleInstanceGuard::Role::handed_over:
                return false;
            case SingleInstanceGuard::Role::unguarded:
                return true;
            case SingleInstanceGuard::Role::primary:
                break;
        }
        guard_ = *std::move(guard);
        guard_->serve([app, callback = callback_](SecondLaunch later) {
            callback(app, later.arguments, later.working_directory);
        });
        return true;
    }

    void shutdown() override {
        if (guard_) {
            guard_->release();
        }
    }

  private:
    SecondInstanceCallback callback_;
    std::unique_ptr<SingleInstanceGuard> guard_;
};

}  // namespace

std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback on_second_instance) {
    return std::make_unique<SingleInstancePlugin>(std::move(on_second_instance));
}

}  // namespace tovrin::shell::gtk
