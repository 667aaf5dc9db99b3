#pragma once

// The message a later launch hands to the running instance: its argument list (program path
// first) and its working directory, every text as raw bytes.
//
// Wire form, integers as 4 bytes little-endian: the number of arguments, then each argument as
// its length and its bytes, then the working directory as its length and its bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::shell {

struct SecondLaunch {
    std::vector<std::string> arguments;
    std::string working_directory;

    friend bool operator==(const SecondLaunch&, const SecondLaunch&) = default;
};

inline constexpr std::size_t MAX_SECOND_LAUNCH_BYTES = std::size_t{1024} * 1024;
inline constexpr std::size_t MAX_SECOND_LAUNCH_ARGUMENTS = 4096;

std::string encode_second_launch(const SecondLaunch& launch);

struct DecodedLaunch {
    enum class Status { incomplete, complete, invalid } status = Status::incomplete;
    SecondLaunch launch;   // when complete
    std::size_t used = 0;  // bytes of the message, when complete
};

// Reads a message from the start of `bytes`, which may hold only a part of it so far. A message
// beyond the limits above is invalid.
DecodedLaunch decode_second_launch(std::string_view bytes);

}  // namespace tovrin::shell
