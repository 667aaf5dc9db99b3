#pragma once

#include <string>
#include <string_view>

// The shell's own messages: rejections of page calls, which name the command (and the argument)
// concerned, the failures of a later launch and the shell's own start-up failures.
namespace tovrin::shell::messages {

inline std::string command_not_found(std::string_view command) {
    return "Command " + std::string(command) + " not found";
}

inline std::string command_not_allowed(std::string_view command) {
    return "Command " + std::string(command) + " not allowed";
}

// A granted shell command that this shell does not carry out.
inline std::string command_not_available(std::string_view command) {
    return "Command " + std::string(command) + " is not available in this shell";
}

// A shell command that failed unexpectedly, with the cause.
inline std::string command_failed(std::string_view command, std::string_view cause) {
    return "Command " + std::string(command) + " failed: " + std::string(cause);
}

inline std::string invalid_argument(std::string_view command, std::string_view key,
                                    std::string_view problem) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
           "`: " + std::string(problem);
}

inline std::string state_not_managed(std::string_view command) {
    return "state not managed for field `state` on command `" + std::string(command) +
           "`; register it with the application builder";
}

// The cause given for a failure that carried no text of its own.
inline constexpr std::string_view UNEXPECTED_FAILURE = "unexpected failure";

inline constexpr std::string_view INVALID_MESSAGE = "invalid message from the page";

// A later launch that reached the running instance but could not hand its arguments over.
inline std::string second_launch_not_taken(std::string_view reason) {
    return "Tovrin VPN is already running but did not take this launch's arguments (" +
           std::string(reason) + "); no second instance is started";
}
inline constexpr std::string_view NO_ACKNOWLEDGEMENT = "no answer in time";
inline constexpr std::string_view CONNECTION_CLOSED = "the running instance closed the connection";
inline constexpr std::string_view TOO_MANY_ARGUMENTS =
    "more than 4096 arguments or more than 1 MiB in all";

// Start-up failures of the shell, written to the error stream.
inline constexpr std::string_view RANDOM_SOURCE_UNAVAILABLE =
    "the system's random source cannot be started";

}  // namespace tovrin::shell::messages
