/*
 * Lets tests fix the elevation prompt's outcome through a file beside the program, and otherwise
 * passes the launch to the wrapped runner. The file is read again on every launch, so a test can
 * change the answer between launches.
 */
#include "test_hooks/elevation_answers.hpp"

#include "base/numbers.hpp"
#include "platform/platform.hpp"

namespace tovrin::test_hooks {

namespace {

// The answer's one word, without surrounding blanks.
std::string_view answer_word(std::string_view text) {
    // Only space, tab, CR and LF count as blanks, so a trailing newline in the file is ignored.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

std::expected<std::optional<platform::Process>, std::uint32_t> ElevationAnswers::launch_elevated(
    const std::filesystem::path& program, std::string_view parameters) {
    std::filesystem::path answer_file = program;
    answer_file += ".elevation";
    // If read_file fails, for example because the file is missing, the launch goes to the inner
    // runner.
    if (auto answer = platform::read_file(answer_file)) {
        const std::string_view word = answer_word(*answer);
        if (word == "cancel") {
            return std::unexpected(platform::ELEVATION_CANCELLED);
        }
        if (word == "nohandle") {
            return std::optional<platform::Process>();
        }
        // A word that is neither "cancel", "nohandle" nor a decimal number falls through to the
        // inner runner.
        if (auto code = parse_u32_decimal(word)) {
            return std::unexpected(*code);
        }
    }
    return inner_.launch_elevated(program, parameters);
}

}  // namespace tovrin::test_hooks
