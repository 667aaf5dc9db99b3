#include "test_hooks/elevation_answers.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tovrin::test_hooks {
namespace {

// A runner underneath that records the launches it gets and answers each with code 77.
class Underneath final : public controller::ProcessRunner {
  public:
    std::expected<std::optional<platform::Process>, std::uint32_t> launch_elevated(
        const std::filesystem::path& program, std::string_view parameters) override {
        launched.push_back(program.filename().string() + " " + std::string(parameters));
        return std::unexpected(77u);
    }
    std::vector<std::string> launched;
};

TEST(ElevationAnswers, TheAnswerBesideTheProgramStandsForThePrompt) {
    test_support::TempDir dir;
    struct Case {
        const char* answer;  // the file's content, or null for no file
        std::optional<std::uint32_t> error;
        bool passed_on;  // the launch went to the runner underneath
    };
    const Case cases[] = {
        {"cancel\n", platform::ELEVATION_CANCELLED, false},
        {" 5 ", 5u, false},
        {"nohandle", std::nullopt, false},
        {"accept", 77u, true},  // no answer the prompt knows
        {"", 77u, true},
        {nullptr, 77u, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer == nullptr ? "(no file)" : c.answer);
        std::filesystem::remove(dir / "prog.elevation");
        if (c.answer != nullptr) {
            test_support::write_bytes(dir / "prog.elevation", c.answer);
        }
        Underneath underneath;
        ElevationAnswers answers(underneath);
        auto launched = answers.launch_elevated(dir / "prog", "-File x");
        ASSERT_EQ(launched.has_value(), !c.error.has_value());
        if (c.error) {
            EXPECT_EQ(launched.error(), *c.error);
        } else {
            EXPECT_FALSE(launched->has_value());  // started, but no handle
        }
        EXPECT_EQ(underneath.launched, c.passed_on ? std::vector<std::string>{"prog -File x"}
                                                   : std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace tovrin::test_hooks
