// Three lines of any bytes as update versions: no crash, and the order is an order: reversed
// it turns round, it is transitive, a version equals itself and its written form, and build
// metadata plays no part in it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "shell/updater/manifest.hpp"

namespace {

using tovrin::shell::SemanticVersion;

std::vector<std::optional<SemanticVersion>> versions_in(std::string_view input) {
    std::vector<std::optional<SemanticVersion>> versions;
    for (int i = 0; i < 3; ++i) {
        const std::size_t end = input.find('\n');
        auto parsed = tovrin::shell::updater::parse_manifest_version(input.substr(0, end));
        versions.push_back(parsed ? std::optional(*parsed) : std::nullopt);
        if (end == std::string_view::npos) {
            break;
        }
        input.remove_prefix(end + 1);
    }
    return versions;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto versions = versions_in(input);
    for (const auto& v : versions) {
        if (!v) {
            continue;
        }
        TOVRIN_FUZZ_CHECK(std::is_eq(*v <=> *v));
        const auto written = SemanticVersion::parse(v->to_string());
        TOVRIN_FUZZ_CHECK(written.has_value() && *written == *v);
        TOVRIN_FUZZ_CHECK(written->to_string() == v->to_string());
        SemanticVersion bare = *v;
        bare.build.clear();
        TOVRIN_FUZZ_CHECK(bare == *v);
    }
    for (const auto& a : versions) {
        for (const auto& b : versions) {
            if (!a || !b) {
                continue;
            }
            TOVRIN_FUZZ_CHECK(std::is_lt(*a <=> *b) == std::is_gt(*b <=> *a) &&
                              std::is_eq(*a <=> *b) == std::is_eq(*b <=> *a));
            for (const auto& c : versions) {
                if (c && *a <= *b && *b <= *c) {
                    TOVRIN_FUZZ_CHECK(*a <= *c);
                }
            }
        }
    }
    return 0;
}
