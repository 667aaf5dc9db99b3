#pragma once

#include <string>
#include <string_view>

// The shell's own rejections of page calls. They name the command (and the argument) concerned.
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

inline constexpr std::string_view INVALID_MESSAGE = "invalid message from the page";

}  // namespace tovrin::shell::messages
