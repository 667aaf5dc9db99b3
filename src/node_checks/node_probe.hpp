#pragma once

// Node-probe mode: the child side of a probe process. The desktop program starts a second copy
// of its own executable as
//
//     <program> --tovrin-node-probe <xray|sing-box> <full path of the core>
//
// and writes one line to its standard input: the core's profile as compact JSON, then a line
// feed. The probe process starts the core, hands it the profile on the core's standard input,
// and stops it at the first of: its own input ending (the desktop side closed the pipe, or
// died), the core exiting, or the core's time limit. The profile holds server credentials: it
// is never written anywhere but to the core's input.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/clock.hpp"
#include "node_checks/timings.hpp"
#include "platform/platform.hpp"

namespace tovrin::node_checks {

inline constexpr std::string_view NODE_PROBE_SWITCH = "--tovrin-node-probe";
// The reader gives up once it holds this many bytes without a line feed.
inline constexpr std::size_t PROFILE_LINE_CAP = 65536;

// Carries the profile line from the input reader to the probe's main thread: at most one
// message, then closed once the reader has ended.
class ProfileChannel {
  public:
    // The reader's side. Only the first line is kept; a later one is dropped.
    void send(std::string line);
    void close();

    // The main thread's side. The first line, waiting at most `limit`; nothing when the channel
    // closed without one or the limit passed.
    std::optional<std::string> receive(std::chrono::milliseconds limit);
    bool closed() const;
    // Waits at most `limit`, ending early when the channel closes.
    void wait_closed(std::chrono::milliseconds limit);

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> line_;
    bool sent_ = false;
    bool closed_ = false;
};

// The sending end: closes the channel when it goes.
class ProfileSender {
  public:
    explicit ProfileSender(std::shared_ptr<ProfileChannel> channel)
        : channel_(std::move(channel)) {}
    ProfileSender(ProfileSender&&) noexcept = default;
    ProfileSender& operator=(ProfileSender&&) = delete;
    ProfileSender(const ProfileSender&) = delete;
    ProfileSender& operator=(const ProfileSender&) = delete;
    ~ProfileSender() {
        if (channel_) {
            channel_->close();
        }
    }
    void send(std::string line) { channel_->send(std::move(line)); }

  private:
    std::shared_ptr<ProfileChannel> channel_;
};

// The input reader: reads until the first line feed and sends the bytes before it; at the end of
// input, a read error or PROFILE_LINE_CAP bytes without a line feed it sends nothing. After the
// line it waits once more for input (which only the pipe closing ends, as nothing else is ever
// written) and then returns, closing the channel as the sender goes.
void read_probe_profile_line(platform::PipeReader& input, ProfileSender sender);

// Writes all the bytes to the core's input and closes it, whatever happened; true when every
// byte was written.
bool write_profile_to_core(std::string_view bytes, platform::Process& core);

struct NodeProbeContext {
    ProbeHelperTimings timings{};
    const Clock* clock = &Clock::system();
    std::function<Result<platform::Process>(const platform::Command&)> start_core =
        platform::Process::start;
};

// Whether a command line (program path first) asks for node-probe mode: its first argument
// after the program path is exactly the switch.
bool is_node_probe_command_line(const std::vector<std::string>& arguments);

// The work of node-probe mode for a command line that asked for it, reading the profile from
// `input`. Every failure ends it quietly: a wrong argument count, a core name other than "xray"
// or "sing-box", a core path whose file name is not that name with ".exe" or that names no
// regular file, no profile line in time, a core that cannot be started.
void run_node_probe(const std::vector<std::string>& arguments, platform::PipeReader input,
                    const NodeProbeContext& context = {});

// Called by the program's entry point before anything else. False, having done nothing (not
// even reading the input), for a command line that is not the node-probe form; otherwise runs
// node-probe mode on the standard input and returns true.
bool probe_helper_main();

}  // namespace tovrin::node_checks
