#pragma once

// The elevation prompt's answer for whole-program tests. Linux has no elevation prompt, so an
// elevated launch simply starts the program; this runner lets a file beside the program fix the
// answer the prompt would give instead. The file is named like the program with ".elevation"
// appended and holds one word: "cancel" (the user refused), "nohandle" (started, but the system
// gave no handle; nothing is started) or a decimal error code. Without the file, or with any
// other word, the launch goes to the runner underneath.

#include "controller/dependencies.hpp"

namespace tovrin::test_hooks {

class ElevationAnswers final : public controller::ProcessRunner {
  public:
    explicit ElevationAnswers(controller::ProcessRunner& inner) : inner_(inner) {}

    Result<platform::Finished> run_to_end(const platform::Command& command) override {
        return inner_.run_to_end(command);
    }
    std::expected<std::optional<platform::Process>, std::uint32_t> launch_elevated(
        const std::filesystem::path& program, std::string_view parameters) override;
    bool is_process_alive(std::uint32_t process_id) override {
        return inner_.is_process_alive(process_id);
    }
    std::uint32_t current_process_id() override { return inner_.current_process_id(); }

  private:
    controller::ProcessRunner& inner_;
};

}  // namespace tovrin::test_hooks
