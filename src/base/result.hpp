#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tovrin {

// Where a caller must react to one failure differently from the others, the failure carries a
// kind; everything else is `other`.
enum class ErrorKind {
    other,
    not_found,    // a file or a directory on its path does not exist
    corrupt,      // stored data cannot be read
    unsupported,  // stored data can be read but is of a format this version does not handle
    timed_out,    // a wait reached its limit
    // What stands at a name in the program's own folders is not a file the program could have
    // written there: a symbolic link, a FIFO, a device or a socket, or a file past the bound of
    // what the program writes at that name.
    foreign_file,
};

// A failure: the finished, user-facing message, and its kind.
struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::other;

    friend bool operator==(const Error&, const Error&) = default;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
    return std::unexpected(Error{std::move(message), kind});
}

// "message: cause", the form in which a message carries the text of what went wrong below it.
inline std::string with_cause(std::string_view message, std::string_view cause) {
    std::string text;
    text.reserve(message.size() + 2 + cause.size());
    text.append(message).append(": ").append(cause);
    return text;
}

}  // namespace tovrin
