// Any bytes as an update manifest: no crash, and what is read holds together: the version reads
// back from its text, the package URL is a URL that reads back as itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "shell/updater/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace updater = tovrin::shell::updater;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto manifest = updater::read_manifest(input, "windows-x86_64");
    if (manifest) {
        const auto again = updater::parse_manifest_version(manifest->version_text);
        TOVRIN_FUZZ_CHECK(again.has_value() && *again == manifest->version);
        TOVRIN_FUZZ_CHECK(again->to_string() == manifest->version.to_string());
        TOVRIN_FUZZ_CHECK(!manifest->version_text.starts_with('v'));
        const std::string href = manifest->url.href();
        TOVRIN_FUZZ_CHECK(tovrin::text::is_valid_utf8(href));
        const auto url = tovrin::url::parse(href);
        TOVRIN_FUZZ_CHECK(url.has_value() && url->href() == href);
        TOVRIN_FUZZ_CHECK(tovrin::text::is_valid_utf8(manifest->signature));
        if (manifest->notes) {
            TOVRIN_FUZZ_CHECK(tovrin::text::is_valid_utf8(*manifest->notes));
        }
    }
    return 0;
}
