/*
 * Splits a command-line text into arguments, keeping a quoted flag and counting runs of
 * backslashes as it scans.
 */
#include <cstddef>

#include "platform/platform.hpp"

namespace tovrin::platform {

std::vector<std::string> split_command_line(std::string_view text) {
    std::vector<std::string> arguments;
    std::size_t pos = 0;
    const auto is_blank = [](char c) { return c == ' ' || c == '\t'; };

    for (;;) {
        // Blanks between arguments are skipped; trailing blanks end the list without an empty
        // argument.
        while (pos < text.size() && is_blank(text[pos])) {
            ++pos;
        }
        if (pos >= text.size()) {
            return arguments;
        }

        // The argument is pushed even when empty, so a lone "" yields one empty argument.
        std::string argument;
        bool quoted = false;
        while (pos < text.size()) {
            const char c = text[pos];
            if (c == '\\') {
                // Three backslashes before a quote give one backslash and a literal quote; two
                // give one backslash and leave the quote to toggle quoting.
                std::size_t backslashes = 0;
                while (pos < text.size() && text[pos] == '\\') {
                    ++backslashes;
                    ++pos;
                }
                if (pos < text.size() && text[pos] == '"') {
                    argument.append(backslashes / 2, '\\');
                    if (backslashes % 2 == 1) {
                        argument.push_back('"');
                        ++pos;
                    }
                    // An even run leaves the quote to the branch below.
                } else {
                    argument.append(backslashes, '\\');
                }
                continue;
            }
            if (c == '"') {
                // Inside a quoted part a doubled quote adds one quote, and the part stays quoted.
                if (quoted && pos + 1 < text.size() && text[pos + 1] == '"') {
                    argument.push_back('"');
                    pos += 2;
                } else {
                    quoted = !quoted;
                    ++pos;
                }
                continue;
            }
            if (!quoted && is_blank(c)) {
                break;
            }
            argument.push_back(c);
            ++pos;
        }
        arguments.push_back(std::move(argument));
    }
}

}  // namespace tovrin::platform
