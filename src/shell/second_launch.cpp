/*
 * A later launch's message is written here and read back: a 32-bit argument count, then each
 * argument and finally the working directory, each as a 32-bit length followed by its bytes.
 * Decoding makes two passes: a copy-free scan first decides whether the buffer holds a whole
 * message within the limits, and only then a second pass copies the strings. Reader walks a
 * borrowed byte view with a single offset. For example, arguments {"ab"} with directory "/" encode
 * to 01 00 00 00, 02 00 00 00, a, b, 01 00 00 00, / (15 bytes).
 */
#include "shell/second_launch.hpp"

#include <cstdint>

namespace tovrin::shell {

namespace {

// Least significant byte first: 0x01020304 is written as 04 03 02 01, whatever the host byte
// order.
void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    }
}

void put_text(std::string& out, std::string_view text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    std::optional<std::uint32_t> u32() {
        // Comparing the bytes left, rather than computing at_ + 4, cannot wrap, since at_ never
        // passes the end.
        if (bytes_.size() - at_ < 4) {
            return std::nullopt;
        }
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            // Going through unsigned char keeps a byte such as 0xff from sign-extending into the
            // upper bits.
            value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[at_ + i]))
                     << (8 * i);
        }
        at_ += 4;
        return value;
    }
    // Moves past `length` bytes, copying them into `into` unless it is null; false when fewer
    // are left.
    bool skip(std::uint32_t length, std::string* into) {
        if (bytes_.size() - at_ < length) {
            return false;
        }
        if (into != nullptr) {
            into->assign(bytes_.substr(at_, length));
        }
        at_ += length;
        return true;
    }
    std::size_t at() const { return at_; }

  private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

}  // namespace

std::string encode_second_launch(const SecondLaunch& launch) {
    std::string out;
    put_u32(out, static_cast<std::uint32_t>(launch.arguments.size()));
    for (const std::string& argument : launch.arguments) {
        put_text(out, argument);
    }
    put_text(out, launch.working_directory);
    return out;
}

namespace {

// Reads the message; with `keep` false it only finds out whether the bytes hold all of it,
// copying nothing, so that a message arriving in many small pieces costs little per piece.
DecodedLaunch read_launch(std::string_view bytes, bool keep) {
    using Status = DecodedLaunch::Status;
    DecodedLaunch result;
    Reader reader(bytes);
    const auto count = reader.u32();
    if (!count) {
        // With fewer than four bytes the default-constructed result is returned unchanged.
        return result;
    }
    if (*count > MAX_SECOND_LAUNCH_ARGUMENTS) {
        result.status = Status::invalid;
        return result;
    }
    // total counts the count field, every length prefix and every string. It is checked before
    // skipping, so a declared length over the limit is invalid even before its bytes arrive: in
    // the example, 4 + (4 + 2) + (4 + 1) = 15.
    std::size_t total = 4;
    const auto take = [&](std::string* into) -> Status {
        const auto length = reader.u32();
        if (!length) {
            return Status::incomplete;
        }
        // Widening to std::size_t keeps 4 + length from overflowing 32 bits.
        total += 4 + std::size_t{*length};
        if (total > MAX_SECOND_LAUNCH_BYTES) {
            return Status::invalid;
        }
        if (!reader.skip(*length, into)) {
            return Status::incomplete;
        }
        return Status::complete;
    };
    for (std::uint32_t i = 0; i < *count; ++i) {
        std::string argument;
        if (const Status status = take(keep ? &argument : nullptr); status != Status::complete) {
            result.status = status;
            // Arguments copied before the failure are discarded, so the caller never sees a
            // partial launch.
            result.launch = {};
            return result;
        }
        if (keep) {
            result.launch.arguments.push_back(std::move(argument));
        }
    }
    if (const Status status = take(keep ? &result.launch.working_directory : nullptr);
        status != Status::complete) {
        result.status = status;
        result.launch = {};
        return result;
    }
    result.status = Status::complete;
    // used is the number of bytes the message took (15 in the example); any bytes after it are not
    // read.
    result.used = reader.at();
    return result;
}

}  // namespace

DecodedLaunch decode_second_launch(std::string_view bytes) {
    DecodedLaunch scanned = read_launch(bytes, false);
    if (scanned.status != DecodedLaunch::Status::complete) {
        return scanned;
    }
    // This copying pass runs only after the scan found a complete message, so it reads the same
    // bytes to the same end.
    return read_launch(bytes, true);
}

}  // namespace tovrin::shell
