#pragma once

// One running instance per user and application identifier. The first instance holds an
// exclusive lock on <dir>/instance.lock and listens on the Unix socket <dir>/instance.sock, where
// <dir> is $XDG_RUNTIME_DIR/<identifier> (else /tmp/<identifier>-<uid>), a folder of mode 0700.
// A later launch finds the lock taken, connects, sends its argument list and working directory
// and waits for a one-byte acknowledgement; the running instance checks that the peer is the
// same user and hands the message to its callback on the main thread (the GLib main context).
// A later launch starts on its own only when nobody listens on the socket; once it has reached
// the running instance it never does, and a hand-over that fails is an error.
// Every descriptor is close-on-exec, so no child process can keep the instance alive.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "shell/gtk/application.hpp"
#include "shell/second_launch.hpp"

namespace tovrin::shell::gtk {

struct SingleInstanceOptions {
    std::filesystem::path directory;
    // How long a later launch waits for the running instance to take its message.
    std::chrono::milliseconds acknowledgement_timeout{5000};
    // How long a later launch keeps trying to connect while the running instance is between
    // taking the lock and listening.
    std::chrono::milliseconds connect_window{2000};
    // How long the running instance waits for a connected launch to send its whole message.
    std::chrono::milliseconds receive_timeout{5000};
    // How many launches the running instance reads from at once; more wait to be accepted.
    std::size_t max_connections = 64;
    // How long the running instance stops accepting after the system refused it a descriptor.
    std::chrono::milliseconds accept_backoff{250};
};

// The folder for `identifier`: under $XDG_RUNTIME_DIR when that is an absolute path, else under
// /tmp, named with the user id.
std::filesystem::path default_instance_directory(const std::string& identifier);

class SingleInstanceGuard {
  public:
    enum class Role {
        primary,      // this process is the running instance
        handed_over,  // the running instance took this launch's message
        unguarded,    // an instance holds the lock but nobody listens: start without guard
    };

    // Takes the lock, or hands `launch` to the instance that holds it. An instance that was
    // reached but did not take the message (no acknowledgement in time, a message beyond the
    // limits of second_launch.hpp) makes this an error: this launch must not start a second
    // instance on the same data.
    static Result<std::unique_ptr<SingleInstanceGuard>> acquire(
        const SingleInstanceOptions& options, const SecondLaunch& launch);
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    Role role() const { return role_; }

    // The running instance starts taking messages on the default GLib main context.
    void serve(std::function<void(SecondLaunch)> on_second_launch);
    // Stops listening, removes the socket and gives the lock up.
    void release();

    struct Connection;

  private:
    SingleInstanceGuard(Role role, SingleInstanceOptions options, int lock_fd, int listen_fd);

    void listen_for_launches();
    // Accepts what is waiting; false when listening must pause (all connections taken, or the
    // system out of descriptors).
    bool accept_all();
    void finish(Connection* connection, bool deliver);

    Role role_;
    SingleInstanceOptions options_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    unsigned listen_source_ = 0;
    unsigned backoff_source_ = 0;
    bool serving_ = false;
    std::function<void(SecondLaunch)> on_second_launch_;
    std::unordered_map<Connection*, std::unique_ptr<Connection>> connections_;
};

// The guard as the first plugin of the application: a later launch ends the build (exit status
// 0) after handing over; the running instance calls `on_second_instance` for each later launch
// and gives the guard up when the event loop has finished.
using SecondInstanceCallback =
    std::function<void(const AppHandle&, const std::vector<std::string>&, const std::string&)>;
std::unique_ptr<Plugin> single_instance_plugin(SecondInstanceCallback on_second_instance);

}  // namespace tovrin::shell::gtk
