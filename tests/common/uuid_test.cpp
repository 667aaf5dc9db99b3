/*
 * Tests parse and new_v4 from the uuid module. The table shows which spellings parse: hyphenated
 * text in either case, 32 bare hex digits, hyphenated text in braces, and hyphenated text after a
 * lower-case "urn:uuid:" prefix. Every other spelling is rejected. New identifiers must round-trip
 * through parse and to_text unchanged.
 */
#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tovrin::uuid {
namespace {

TEST(Uuid, ParsesTheFourUsualForms) {
    // Every valid case must decode to these same 16 bytes, so all accepted spellings name one
    // identifier.
    const Bytes expected = {0x7f, 0x0c, 0x8c, 0x5e, 0x3b, 0x9a, 0x4d, 0x2e,
                            0x9c, 0x1f, 0x2a, 0x6b, 0x8d, 0x4e, 0x0f, 0x13};
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"7f0c8c5e-3b9a-4d2e-9c1f-2a6b8d4e0f13", true},
        {"7F0C8C5E-3B9A-4D2E-9C1F-2A6B8D4E0F13", true},
        {"7f0c8c5e3b9a4d2e9c1f2a6b8d4e0f13", true},
        {"{7f0c8c5e-3b9a-4d2e-9c1f-2a6b8d4e0f13}", true},
        {"urn:uuid:7f0c8c5e-3b9a-4D2E-9c1f-2a6b8d4e0f13", true},
        {"", false},
        {"7f0c8c5e-3b9a-4d2e-9c1f-2a6b8d4e0f1", false},    // a digit short
        {"7f0c8c5e-3b9a-4d2e-9c1f-2a6b8d4e0f133", false},  // a digit over
        {"7f0c8c5e3b9a-4d2e-9c1f-2a6b8d4e0f13-", false},   // hyphens out of place
        {"7f0c8c5e-3b9a-4d2e-9c1f-2a6b8d4e0f1g", false},
        {"{7f0c8c5e3b9a4d2e9c1f2a6b8d4e0f13}", false},  // braces need the hyphens
        {"{7f0c8c5e-3b9a-4d2e-9c1f-2a6b8d4e0f13", false},
        {"urn:uuid:7f0c8c5e3b9a4d2e9c1f2a6b8d4e0f13", false},
        {"URN:UUID:7f0c8c5e-3b9a-4d2e-9c1f-2a6b8d4e0f13", false},
        {" 7f0c8c5e-3b9a-4d2e-9c1f-2a6b8d4e0f13", false},
        {"7f0c8c5e+3b9a+4d2e+9c1f+2a6b8d4e0f13", false},
    };
    for (const Case& c : cases) {
        const auto bytes = parse(c.text);
        EXPECT_EQ(bytes.has_value(), c.valid) << c.text;
        // Testing bytes as well as valid keeps a case whose parse wrongly failed from being
        // dereferenced.
        if (c.valid && bytes) {
            EXPECT_EQ(*bytes, expected) << c.text;
        }
    }
}

TEST(Uuid, NewIdentifiersAreRandomVersionFour) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        const std::string id = new_v4();
        ASSERT_EQ(id.size(), 36u);
        const auto bytes = parse(id);
        ASSERT_TRUE(bytes.has_value()) << id;
        EXPECT_EQ(to_text(*bytes), id);  // lower case, hyphenated
        // Index 14 is the version digit. Index 19 is the variant digit, whose top bits 10 allow
        // only 8, 9, a or b.
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        seen.insert(id);
    }
    // A repeated identifier would leave the set smaller than 200.
    EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace tovrin::uuid
