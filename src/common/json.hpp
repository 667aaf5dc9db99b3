#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tovrin::json {

// A generic JSON value: objects keep their keys in ascending byte order at every level, and that
// is the order in which they are written.
using Value = nlohmann::json;

// A record with a fixed field list: its keys are written in the order they were set.
using Record = nlohmann::ordered_json;

// Compact JSON text: no white space between tokens. Text values get the escapes for quotation
// mark, backslash and U+0000 to U+001F (\b \t \n \f \r, otherwise \u00 and two lower-case hex
// digits); everything else, "/" and non-ASCII included, is written as it is. Never throws: bytes
// that are not UTF-8 are written as U+FFFD.
std::string to_text(const Value& value);
std::string to_text(const Record& record);

inline constexpr std::size_t MAX_NESTING = 127;

// clang-tidy 16 takes the implicit default constructor for noexcept; json::Value's constructor
// may throw, and so may this one.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct StrictDocument {
    Value value;
    // JSON Pointers of the objects that gave a key more than once; the value keeps the last one.
    std::vector<std::string> objects_with_repeated_keys;
};

// Reads one JSON text by RFC 8259, the whole of `text` by its length: no byte-order mark, only
// space, tab, CR and LF around the value (a NUL byte anywhere is an error), at most
// `max_nesting` arrays and objects inside one another. The error carries the
// reader's own detail in English; callers show their own message instead.
Result<StrictDocument> parse_strict(std::string_view text, std::size_t max_nesting = MAX_NESTING);

// The value of a JSON integer that is not negative, as the text wrote it: a number with a
// fraction or an exponent (1.0, 1e0) or one beyond 64 bits is not such an integer.
std::optional<std::uint64_t> as_unsigned(const Value& value);

// The value that a JSON Pointer (RFC 6901: "/a/b/0", "~1" for "/" and "~0" for "~" in a name)
// leads to, or null when there is none on that path: a member that is missing, an index that is
// not a plain decimal number within the array, or a scalar on the way. Never throws.
const Value* find(const Value& value, std::string_view pointer);
Value* find(Value& value, std::string_view pointer);

}  // namespace tovrin::json
