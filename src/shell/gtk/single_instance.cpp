/*
 * Keeps one running instance per user and identifier, using a locked file and a Unix socket in a
 * private folder. acquire loops on the lock. The holder becomes primary and listens. Otherwise it
 * connects to the running instance, sends the encoded launch and waits for a one-byte
 * acknowledgement (handed_over). When nobody listens, it retries until connect_window passes and
 * then runs unguarded. On the GLib main loop, serve watches the listening socket, and accept_all
 * takes up to max_connections connections, each with a read watch and a receive timeout. finish
 * delivers a complete launch, acknowledges it, frees the slot and resumes listening; release tears
 * everything down.
 */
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
#include "shell/messages.hpp"

namespace tovrin::shell::gtk {

namespace {

// The guard's deadlines bound waits on sockets and on another process, which poll() and the
// kernel measure in real time; an injected clock could not shorten them.
using SteadyClock = std::chrono::steady_clock;

std::string system_text(int error) {
    return std::generic_category().message(error);
}

// Resetting to -1 keeps a later call from closing a descriptor number the system has reused.
void close_fd(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// The folder exists, is a real folder of this user and is open to nobody else.
Result<> prepare_directory(const std::filesystem::path& directory) {
    // EEXIST is accepted: the checks below decide whether an existing path may be used.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot create " + directory.string() + ": " + system_text(errno));
    }
    struct stat info {};
    // lstat reports a symlink itself, so a link at this path fails the folder check instead of
    // being followed.
    if (::lstat(directory.c_str(), &info) != 0) {
        return fail("cannot read " + directory.string() + ": " + system_text(errno));
    }
    // A path of another owner is refused, not repaired.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        return fail(directory.string() + " is not a folder of this user");
    }
    // Any group or other bits are cleared: mode 0755 gives 0755 & 077 = 055, nonzero, so it is
    // changed to 0700.
    if ((info.st_mode & 077) != 0 && ::chmod(directory.c_str(), 0700) != 0) {
        return fail("cannot restrict " + directory.string() + ": " + system_text(errno));
    }
    return {};
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    // sun_path must also hold the terminating NUL, so a path exactly as long as sun_path already
    // fails.
    if (text.size() >= sizeof address.sun_path) {
        return fail("the socket path " + text + " is too long");
    }
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// LOCK_NB returns at once when another process holds the lock, leaving errno at EWOULDBLOCK for
// acquire to check; EINTR is retried.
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
        // The time left is recomputed each turn, so EINTR retries never extend the total wait.
        // Under one millisecond left truncates to 0 and counts as expired.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        // poll also reports POLLERR and POLLHUP as ready, leaving the caller's send or recv to see
        // the failure.
        if (ready > 0) {
            return true;
        }
        // A zero result is a timeout; the next turn finds no time left.
        if (ready < 0 && errno != EINTR) {
            return false;
        }
    }
}

// Sends the message and waits for the acknowledgement byte; the error says why none came.
Result<> hand_over(int fd, const std::string& message, SteadyClock::time_point deadline) {
    const auto closed = [] {
        return fail(messages::second_launch_not_taken(messages::CONNECTION_CLOSED));
    };
    const auto late = [] {
        return fail(messages::second_launch_not_taken(messages::NO_ACKNOWLEDGEMENT));
    };
    std::size_t sent = 0;
    while (sent < message.size()) {
        if (!wait_ready(fd, POLLOUT, deadline)) {
            return late();
        }
        // MSG_NOSIGNAL keeps SIGPIPE from ending this process if the instance has gone.
        // MSG_DONTWAIT, with the wait above, keeps each send within the deadline.
        const ssize_t n =
            ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            return closed();
        }
        sent += static_cast<std::size_t>(n);
    }
    char ack = 0;
    // Any single byte counts as the acknowledgement; its value is not checked. A recv of 0 means
    // the instance closed without one.
    while (wait_ready(fd, POLLIN, deadline)) {
        const ssize_t n = ::recv(fd, &ack, 1, MSG_DONTWAIT);
        if (n == 1) {
            return {};
        }
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
            return closed();
        }
    }
    return late();
}

enum class Reach { connected, nobody_listening, busy, failed };

// Connects without blocking: a running instance whose queue of waiting launches is full refuses
// at once (EAGAIN) instead of holding this launch without a limit.
Reach connect_to(int fd, const sockaddr_un& address, SteadyClock::time_point deadline) {
    for (;;) {
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            return Reach::connected;
        }
        switch (errno) {
            case EINTR:
                continue;
            case EISCONN:  // an interrupted attempt went through meanwhile
                return Reach::connected;
            case ECONNREFUSED:
            // ENOENT means no socket file; ECONNREFUSED means a file with no listener, as a dead
            // instance leaves. Either way nobody is listening.
            case ENOENT:
                return Reach::nobody_listening;
            // With the queue full, a non-blocking connect returns EAGAIN; acquire retries it as
            // busy until its deadline.
            case EAGAIN:
                return Reach::busy;
            case EINPROGRESS: {
                if (!wait_ready(fd, POLLOUT, deadline)) {
                    // The deadline passing while connecting counts as busy, so the caller treats
                    // it like a full queue.
                    return Reach::busy;
                }
                int error = 0;
                socklen_t length = sizeof error;
                // SO_ERROR holds the outcome of the connect that was in progress.
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                    return Reach::failed;
                }
                if (error == 0) {
                    return Reach::connected;
                }
                return error == ECONNREFUSED || error == ENOENT ? Reach::nobody_listening
                                                                : Reach::failed;
            }
            default:
                return Reach::failed;
        }
    }
}

}  // namespace

// Per-connection state. `received` gathers bytes across reads until they decode. The two GLib
// source ids are removed together in finish or release.
struct SingleInstanceGuard::Connection {
    SingleInstanceGuard* guard = nullptr;
    int fd = -1;
    std::string received;
    unsigned io_source = 0;
    unsigned timeout_source = 0;
};

std::filesystem::path default_instance_directory(const std::string& identifier) {
    // XDG_RUNTIME_DIR is used only when absolute. Otherwise the folder goes under /tmp with the
    // effective uid: identifier "app" and uid 1000 give /tmp/app-1000.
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
    // O_NOFOLLOW refuses a symlink as the lock file. O_CLOEXEC keeps children from inheriting the
    // descriptor, since flock belongs to the open file and an inherited copy would hold the lock.
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) {
        return fail("cannot open " + lock_path.string() + ": " + system_text(errno));
    }

    // The message is encoded once and reused by every attempt.
    const std::string message = encode_second_launch(launch);
    // give_up_at bounds the whole wait for a lock holder that has not started listening.
    const auto give_up_at = SteadyClock::now() + options.connect_window;
    for (;;) {
        if (try_lock(lock_fd)) {
            // The running instance: a socket left by one that died goes first.
            ::unlink(socket_path.c_str());
            // The lock holder is the only process meant to listen here, and bind fails on an
            // existing path, so a leftover file has to go first.
            int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (listen_fd < 0 ||
                ::bind(listen_fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) !=
                    0 ||
                ::listen(listen_fd, 16) != 0) {
                // errno is saved because the close calls below may change it.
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
        // Only EWOULDBLOCK means another process holds the lock; any other failure ends acquire.
        if (errno != EWOULDBLOCK) {
            const int error = errno;
            ::close(lock_fd);
            return fail("cannot lock " + lock_path.string() + ": " + system_text(error));
        }

        // Each round gets a fresh deadline that bounds both the connection retries and the
        // handover.
        const auto answer_by = SteadyClock::now() + options.acknowledgement_timeout;
        int fd = -1;
        Reach reach = Reach::busy;
        // A running instance busy with other launches takes this one when it can.
        for (bool first = true; reach == Reach::busy && (first || SteadyClock::now() < answer_by);
             first = false) {
            if (!first) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            close_fd(fd);
            fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) {
                const int error = errno;
                ::close(lock_fd);
                return fail("cannot create a socket: " + system_text(error));
            }
            reach = connect_to(fd, *address, answer_by);
        }
        // Still busy after the deadline is reported as no acknowledgement, and nothing is sent.
        if (reach == Reach::connected || reach == Reach::busy) {
            Result<> taken = fail(messages::second_launch_not_taken(messages::NO_ACKNOWLEDGEMENT));
            if (reach == Reach::connected) {
                // An oversized launch is refused here before anything is sent. For example, one
                // with more than MAX_SECOND_LAUNCH_ARGUMENTS arguments is refused, as is an
                // encoding over MAX_SECOND_LAUNCH_BYTES.
                taken = launch.arguments.size() > MAX_SECOND_LAUNCH_ARGUMENTS ||
                                message.size() > MAX_SECOND_LAUNCH_BYTES
                            ? fail(messages::second_launch_not_taken(messages::TOO_MANY_ARGUMENTS))
                            : hand_over(fd, message, answer_by);
            }
            close_fd(fd);
            ::close(lock_fd);
            if (!taken) {
                return std::unexpected(taken.error());
            }
            // A handed-over guard keeps no descriptors: the lock is closed and the running
            // instance has the launch.
            return std::unique_ptr<SingleInstanceGuard>(
                new SingleInstanceGuard(Role::handed_over, options, -1, -1));
        }
        close_fd(fd);
        // The running instance may sit between taking the lock and listening.
        if (reach != Reach::nobody_listening || SteadyClock::now() >= give_up_at) {
            ::close(lock_fd);
            return std::unique_ptr<SingleInstanceGuard>(
                new SingleInstanceGuard(Role::unguarded, options, -1, -1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void SingleInstanceGuard::serve(std::function<void(SecondLaunch)> on_second_launch) {
    // serve works only for a guard with a listening socket, which only the primary has; a second
    // call is ignored.
    if (listen_fd_ < 0 || serving_) {
        return;
    }
    serving_ = true;
    on_second_launch_ = std::move(on_second_launch);
    listen_for_launches();
}

void SingleInstanceGuard::listen_for_launches() {
    // No watch is added while one exists, during a backoff or with every slot taken. finish calls
    // this again each time a connection ends.
    if (!serving_ || listen_fd_ < 0 || listen_source_ != 0 || backoff_source_ != 0 ||
        connections_.size() >= options_.max_connections) {
        return;
    }
    listen_source_ = g_unix_fd_add(
        listen_fd_, G_IO_IN,
        [](int, GIOCondition, gpointer data) -> gboolean {
            auto* guard = static_cast<SingleInstanceGuard*>(data);
            // true means the queue is drained with room left, so the watch stays. false means full
            // or backing off, so the watch is dropped and its id cleared.
            if (guard->accept_all()) {
                return G_SOURCE_CONTINUE;
            }
            guard->listen_source_ = 0;
            return G_SOURCE_REMOVE;
        },
        this);
}

bool SingleInstanceGuard::accept_all() {
    while (connections_.size() < options_.max_connections) {
        // Non-blocking accept lets the loop end with EAGAIN once the queue is empty.
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            // ECONNABORTED means a client left before being accepted; the next one is tried.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return true;  // nothing more waiting
            }
            // Out of descriptors or memory: the waiting launch stays queued, and the socket stays
            // readable, so watching it now would only spin. Look again a little later.
            backoff_source_ = g_timeout_add(
                static_cast<unsigned>(options_.accept_backoff.count()),
                [](gpointer data) -> gboolean {
                    auto* guard = static_cast<SingleInstanceGuard*>(data);
                    guard->backoff_source_ = 0;
                    guard->listen_for_launches();
                    return G_SOURCE_REMOVE;
                },
                this);
            return false;
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        // SO_PEERCRED admits only clients with this process's effective uid; others are closed
        // without an answer.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            peer.uid != ::geteuid()) {
            ::close(fd);
            continue;
        }
        auto owned = std::make_unique<Connection>();
        owned->guard = this;
        owned->fd = fd;
        Connection* raw = owned.get();
        owned->io_source = g_unix_fd_add(
            fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
            [](int, GIOCondition, gpointer data) -> gboolean {
                auto* connection = static_cast<Connection*>(data);
                char buffer[4096];
                for (;;) {
                    // The loop reads until the socket is drained, appending each chunk and
                    // decoding the whole text again.
                    const ssize_t n = ::recv(connection->fd, buffer, sizeof buffer, 0);
                    if (n > 0) {
                        connection->received.append(buffer, static_cast<std::size_t>(n));
                        const auto decoded = decode_second_launch(connection->received);
                        // A status that is neither complete nor invalid means a partial message,
                        // so reading goes on.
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
                    // A recv of 0 (closed) or any other error drops the connection without
                    // delivering.
                    connection->guard->finish(connection, false);  // closed before the end
                    return G_SOURCE_REMOVE;
                }
            },
            raw);
        // A client that never completes its message is dropped after receive_timeout, freeing its
        // slot.
        owned->timeout_source = g_timeout_add(
            static_cast<unsigned>(options_.receive_timeout.count()),
            [](gpointer data) -> gboolean {
                auto* connection = static_cast<Connection*>(data);
                connection->guard->finish(connection, false);
                return G_SOURCE_REMOVE;
            },
            raw);
        // The map owns each Connection, keyed by its raw pointer. finish erases it, so the
        // callbacks touch nothing after calling finish.
        connections_.emplace(raw, std::move(owned));
    }
    // Every connection is taken: further launches wait in the socket's queue until one ends.
    return false;
}

void SingleInstanceGuard::finish(Connection* connection, bool deliver) {
    std::optional<SecondLaunch> launch;
    if (deliver) {
        // The launch is copied out before the erase below, which destroys the Connection and its
        // text.
        launch = decode_second_launch(connection->received).launch;
        const char ack = 1;
        (void)::send(connection->fd, &ack, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    g_source_remove(connection->io_source);
    g_source_remove(connection->timeout_source);
    close_fd(connection->fd);
    connections_.erase(connection);
    // The slot just freed lets listening resume if it stopped for being full.
    listen_for_launches();
    // The callback runs last, after all of the connection's state is gone.
    if (launch && on_second_launch_) {
        on_second_launch_(*std::move(launch));
    }
}

// Every id and descriptor is reset, so a second release, as the destructor makes after shutdown,
// does nothing more.
void SingleInstanceGuard::release() {
    for (auto& [raw, connection] : connections_) {
        g_source_remove(connection->io_source);
        g_source_remove(connection->timeout_source);
        close_fd(connection->fd);
    }
    connections_.clear();
    serving_ = false;
    if (listen_source_ != 0) {
        g_source_remove(listen_source_);
        listen_source_ = 0;
    }
    if (backoff_source_ != 0) {
        g_source_remove(backoff_source_);
        backoff_source_ = 0;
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

    Result<bool> init(AppHandle& app) override {
        SingleInstanceOptions options;
        options.directory = default_instance_directory(app.config().identifier);
        SecondLaunch launch{platform::command_line(), {}};
        std::error_code ignored;
        // A failing current_path gives an empty path, so the launch then carries empty text as its
        // folder.
        launch.working_directory = std::filesystem::current_path(ignored).string();
        auto guard = SingleInstanceGuard::acquire(options, launch);
        if (!guard) {
            return std::unexpected(guard.error());
        }
        // false reports that this launch went to the running instance. unguarded returns true, so
        // the program runs without the guard.
        switch ((*guard)->role()) {
            case SingleInstanceGuard::Role::handed_over:
                return false;
            case SingleInstanceGuard::Role::unguarded:
                return true;
            case SingleInstanceGuard::Role::primary:
                break;
        }
        guard_ = *std::move(guard);
        // The callback holds a copy of the app handle and runs on the main loop for each delivered
        // launch.
        guard_->serve([app, callback = callback_](const SecondLaunch& later) {
            callback(app, later.arguments, later.working_directory);
        });
        return true;
    }

    // shutdown releases the sources, descriptors and files early; the guard object stays until the
    // plugin goes.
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
