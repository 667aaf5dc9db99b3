// Any bytes as the content of the stored subscription file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "subscription/stored_subscription.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto record = tovrin::subscription::parse_subscription_file(input);
    if (record) {
        // JSON text holds no NUL byte and no byte-order mark; whatever follows the object is
        // white space.
        TOVRIN_FUZZ_CHECK(input.find('\0') == std::string_view::npos);
        TOVRIN_FUZZ_CHECK(!input.starts_with("\xEF\xBB\xBF"));
        const auto end = input.find_last_not_of(" \t\r\n");
        TOVRIN_FUZZ_CHECK(end != std::string_view::npos && input[end] == '}');
        // What is saved reads back as the same record, in one line.
        const std::string text = tovrin::subscription::subscription_file_text(*record);
        TOVRIN_FUZZ_CHECK(text.find('\n') == text.size() - 1);
        const auto again = tovrin::subscription::parse_subscription_file(text);
        TOVRIN_FUZZ_CHECK(again.has_value() && *again == *record);
    }
    return 0;
}
