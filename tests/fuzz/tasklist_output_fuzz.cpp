// Any bytes as the output of the process list.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/text.hpp"
#include "controller/windows/running_apps.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovrin;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto apps = controller::parse_running_apps(input);

    std::set<std::string> keys;
    std::string previous;
    json::Record list = json::Record::array();
    for (const controller::RunningApp& app : apps) {
        TOVRIN_FUZZ_CHECK(controller::is_selectable_app(app.path));
        TOVRIN_FUZZ_CHECK(controller::validate_app_name(app.path).has_value());
        TOVRIN_FUZZ_CHECK(text::is_valid_utf8(app.path) && text::is_valid_utf8(app.name));
        TOVRIN_FUZZ_CHECK(app.process_count >= 1);
        // One entry per executable, ASCII case ignored; the Codex host never under its own name.
        TOVRIN_FUZZ_CHECK(keys.insert(text::ascii_lower(app.path)).second);
        TOVRIN_FUZZ_CHECK(!text::equals_ignoring_ascii_case(app.path, "codex-code-mode-host.exe"));
        // In ascending order of the lower-cased friendly names.
        const std::string lowered = text::to_lower(app.name);
        TOVRIN_FUZZ_CHECK(previous <= lowered);
        previous = lowered;
        list.push_back(app);
    }
    const std::string written = json::to_text(list);
    TOVRIN_FUZZ_CHECK(json::parse_strict(written).has_value());
    return 0;
}
