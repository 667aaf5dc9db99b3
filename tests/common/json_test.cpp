#include "common/json.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovrin::json {
namespace {

std::string nested(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(StrictJson, RefusesWhatPlainParsingLetsThrough) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {"{}", true},
        {" \t\r\n{} \t\r\n", true},
        {"\xEF\xBB\xBF{}", false},  // byte-order mark
        {"{} x", false},
        {"{}\v", false},  // vertical tab is not JSON white space
        {"{\"a\":1,}", false},
        {"{\"a\":1} {}", false},
        {"/*c*/{}", false},
        {"{\"a\":\"\xC3\"}", false},  // not UTF-8 inside a text
        // A NUL byte is no end of the text: what follows it is read, and the byte itself is no
        // JSON, inside a text value or outside one.
        {std::string("{}\0x", 4), false},
        {std::string("{}\0", 3), false},
        {std::string("{\"a\":\"\0\"}", 9), false},
        {R"({"a":"\u0000"})", true},
        {"", false},
        {nested(127), true},
        {nested(128), false},
        {"[" + nested(126) + "," + nested(126) + "]", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_strict(c.text).has_value(), c.ok) << c.text.substr(0, 40);
    }
}

TEST(StrictJson, ReportsEveryObjectThatRepeatsAKey) {
    auto document =
        parse_strict(R"({"a":1,"s":[{"x":1},{"x":1,"x":2}],"o":{"k/~":{"y":1,"y":3}},"a":2})");
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->objects_with_repeated_keys,
              (std::vector<std::string>{"/s/1", "/o/k~1~0", ""}));
    EXPECT_EQ(document->value["a"], 2);  // the last value stands
    EXPECT_EQ(document->value["s"][1]["x"], 2);
}

TEST(StrictJson, UnsignedIntegersAsWritten) {
    struct Case {
        std::string text;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"0", 0},
        {"-0", 0},
        {"255", 255},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},  // 2^64
        {"-1", std::nullopt},
        {"1.0", std::nullopt},
        {"1e0", std::nullopt},
        {"\"1\"", std::nullopt},
        {"true", std::nullopt},
    };
    for (const Case& c : cases) {
        auto document = parse_strict(c.text);
        ASSERT_TRUE(document.has_value()) << c.text;
        EXPECT_EQ(as_unsigned(document->value), c.value) << c.text;
    }
}

TEST(JsonText, CompactWithTheFileEscapes) {
    Value value = Value::object();
    value["z"] = "a\"b\\c/d\b\t\n\f\r\x01\x1F\x7F\xC3\xA9";
    value["\xC3\xA9"] = 1;  // é sorts after z by bytes
    value["A"] = Value::array({1, nullptr, true});
    EXPECT_EQ(
        to_text(value),
        "{\"A\":[1,null,true],\"z\":\"a\\\"b\\\\c/d\\b\\t\\n\\f\\r\\u0001\\u001f\x7F\xC3\xA9\","
        "\"\xC3\xA9\":1}");

    Record record;
    record["z"] = 1;
    record["a"] = value["A"];
    EXPECT_EQ(to_text(record), "{\"z\":1,\"a\":[1,null,true]}");

    EXPECT_EQ(to_text(Value("\xFF")), "\"\xEF\xBF\xBD\"");  // never throws
}

TEST(JsonPointer, FindsWhatThePathLeadsToAndNothingElse) {
    const Value document =
        Value::parse(R"({"a":{"b":[10,{"c":true}]},"x/y":1,"m~n":2,"":3,"s":"text","n":null})");
    struct Case {
        std::string pointer;
        std::optional<std::string> found;  // the value as compact text, or none
    };
    const Case cases[] = {
        {"", to_text(document)},
        {"/a/b/0", "10"},
        {"/a/b/1/c", "true"},
        {"/x~1y", "1"},
        {"/m~0n", "2"},
        {"/", "3"},
        {"/n", "null"},
        {"/a/b/2", std::nullopt},   // beyond the array
        {"/a/b/01", std::nullopt},  // a leading zero is no index
        {"/a/b/-", std::nullopt},
        {"/a/b/+1", std::nullopt},
        {"/a/b/99999999999999999999", std::nullopt},
        {"/a/c", std::nullopt},
        {"/s/0", std::nullopt},  // a scalar on the way
        {"/s/x", std::nullopt},
        {"/m~2n", std::nullopt},  // "~" must be "~0" or "~1"
        {"a", std::nullopt},      // a pointer starts with "/"
    };
    for (const Case& c : cases) {
        const Value* at = find(document, c.pointer);
        EXPECT_EQ(at ? std::optional<std::string>(to_text(*at)) : std::nullopt, c.found)
            << c.pointer;
    }

    Value changed = document;
    *find(changed, "/a/b/1/c") = false;
    EXPECT_EQ(changed["a"]["b"][1]["c"], false);
}

}  // namespace
}  // namespace tovrin::json
