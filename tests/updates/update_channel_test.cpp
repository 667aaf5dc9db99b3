/*
 * Tests that check update signatures (files made by the minisign tool and variants from the test
 * signer), parse public keys, judge endpoint URLs and read the "updater" configuration entry. Each
 * test runs a table of cases through one function and compares a single string or flag per case.
 * `outcome` and `describe` turn a Result into one string, either "ok" or a summary of the value,
 * or else the error message, so one expectation covers both success and failure.
 */
#include "updates/update_channel.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/minisign_signer.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::updates {
namespace {

using test_support::base64_encode;
using test_support::read_bytes;
using test_support::TestSigner;

// Ends with a slash, so `fixture` can append a bare file name.
const std::string FIXTURES = std::string(TOVRIN_FIXTURES_DIR) + "/updates/";

std::string fixture(const char* name) {
    return read_bytes(FIXTURES + name);
}

// Success becomes "ok" and a failure becomes its message, so the expected values below can be
// either the word "ok" or one of the user-facing messages.
std::string outcome(const Result<>& result) {
    return result ? "ok" : result.error().message;
}

// Replaces every LF by CRLF.
std::string crlf(std::string_view text) {
    // Worked example: "a\nb\n" becomes "a\r\nb\r\n". A CR that is already there is kept, so "\r\n"
    // becomes "\r\r\n".
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += '\r';
        }
        out += c;
    }
    return out;
}

// MISMATCH is the verdict for signature text that parses but does not verify. BAD_TEXT is for text
// that cannot be read as a signature file at all, and BAD_KEY is for a key that cannot be parsed.
constexpr const char* MISMATCH = "Подпись обновления недействительна. Установка отменена.";
constexpr const char* BAD_TEXT = "Подпись обновления недействительна";
constexpr const char* BAD_KEY = "Некорректный ключ обновлений";

// Signatures made by the minisign tool (see tests/fixtures/updates/README.md) hold against the
// key it made, in both forms, and nothing else does.
TEST(UpdateSignature, FilesMadeByMinisign) {
    const std::string package = fixture("package.bin");
    const std::string key = base64_encode(fixture("test.pub"));
    const std::string prehashed = fixture("package.bin.minisig");
    const std::string legacy = fixture("package.bin.legacy.minisig");
    // This length ties the fixture key to the "key: 152" expectations in the configuration test.
    ASSERT_EQ(key.size(), 152u);

    EXPECT_EQ(outcome(verify_update_signature(package, base64_encode(prehashed), key)), "ok");
    EXPECT_EQ(outcome(verify_update_signature(package, base64_encode(legacy), key)), "ok");

    std::string flipped = package;
    // Flipping the lowest bit of byte 100 changes exactly one byte, which needs a package longer
    // than 100 bytes.
    flipped[100] = static_cast<char>(flipped[100] ^ 0x01);
    // One extra byte at the end must also fail; verification must cover the full length and not
    // only a prefix.
    std::string longer = package + "\n";
    const TestSigner other;
    for (const std::string& signature : {prehashed, legacy}) {
        EXPECT_EQ(outcome(verify_update_signature(flipped, base64_encode(signature), key)),
                  MISMATCH);
        EXPECT_EQ(outcome(verify_update_signature(longer, base64_encode(signature), key)),
                  MISMATCH);
        EXPECT_EQ(
            outcome(verify_update_signature(package, base64_encode(signature), other.pubkey())),
            MISMATCH);
        // Lines ended by CRLF, and a last line without its feed, read the same.
        EXPECT_EQ(outcome(verify_update_signature(package, base64_encode(crlf(signature)), key)),
                  "ok");
        // Drops the last character, which is the final line feed.
        EXPECT_EQ(outcome(verify_update_signature(
                      package, base64_encode(signature.substr(0, signature.size() - 1)), key)),
                  "ok");
    }
    // The trusted comment is covered by the global signature.
    std::string retold = prehashed;
    // Replaces the 9 characters of "prehashed" with 9 others and keeps the newline, so the file
    // keeps its shape. The result must be MISMATCH, not BAD_TEXT.
    retold.replace(retold.find("prehashed\n"), 9, "tampered!");
    EXPECT_EQ(outcome(verify_update_signature(package, base64_encode(retold), key)), MISMATCH);
}

TEST(UpdateSignature, Variants) {
    const TestSigner signer;
    const std::string key = signer.pubkey();
    using namespace std::string_literals;
    // The `s` suffix keeps the embedded NUL; building from a plain char pointer would stop at
    // "\x00" and sign a shorter package.
    const std::string package = "installer bytes\r\n\x00\xff tail"s;

    TestSigner::Options other_id;
    // Eight nines make a key id that differs from the signer's, so the verdict is a mismatch
    // rather than a parse error.
    other_id.key_id = TestSigner::KeyId{9, 9, 9, 9, 9, 9, 9, 9};
    TestSigner::Options unknown_tag;
    unknown_tag.algorithm_tag = "EX";
    TestSigner::Options legacy;
    legacy.prehashed = false;
    TestSigner::Options prehashed_tag_on_legacy;  // signs the data itself, names the digest form
    prehashed_tag_on_legacy.prehashed = false;
    prehashed_tag_on_legacy.algorithm_tag = "ED";
    // `signature_file` gives the raw file text, which the cases encode themselves; `signature`
    // already gives the base64 form.
    const std::string good = signer.signature_file(package);

    struct Case {
        const char* name;
        std::string signature_text;  // base64 of a signature file
        std::string key_text;
        std::string expected;
    };
    // In "three lines", rfind starts before the final line feed and finds the one ending the third
    // line, so the cut drops the last line. The 18 characters replaced in "no trusted comment
    // prefix" are the line feed plus "trusted comment: ". The last two cases fix the order: the
    // signature text is judged before the key.
    const std::vector<Case> cases{
        {"prehashed", base64_encode(good), key, "ok"},
        {"legacy", signer.signature(package, legacy), key, "ok"},
        {"another key id", signer.signature(package, other_id), key, MISMATCH},
        {"unknown algorithm", signer.signature(package, unknown_tag), key, BAD_TEXT},
        {"algorithm that does not match", signer.signature(package, prehashed_tag_on_legacy), key,
         MISMATCH},
        {"signed by another key", TestSigner(2).signature(package), key, MISMATCH},
        {"CRLF lines", base64_encode(crlf(good)), key, "ok"},
        {"no trusted comment prefix",
         base64_encode(
             std::string(good).replace(good.find("\ntrusted comment: "), 18, "\ncomment: ")),
         key, BAD_TEXT},
        {"three lines", base64_encode(good.substr(0, good.rfind('\n', good.size() - 2) + 1)), key,
         BAD_TEXT},
        {"garbage in base64", base64_encode("not a signature file"), key, BAD_TEXT},
        {"not base64", "%%%", key, BAD_TEXT},
        {"not UTF-8", base64_encode(good + "\xff"), key, BAD_TEXT},
        {"a bad key is reported after a good signature text", base64_encode(good), "%%%", BAD_KEY},
        {"a bad signature text is reported before a bad key", "%%%", "%%%", BAD_TEXT},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(outcome(verify_update_signature(package, c.signature_text, c.key_text)),
                  c.expected)
            << c.name;
    }
}

TEST(UpdatePublicKey, Forms) {
    const std::string file = fixture("test.pub");
    // The key comes from the base64 of the whole key file, comment line included.
    const auto key = parse_update_public_key(base64_encode(file));
    ASSERT_TRUE(key);
    // The id as minisign writes it in the comment, "8CA731DE4F9B4346", is the little-endian
    // number of the bytes.
    EXPECT_EQ(key->key_id, (minisign::KeyId{0x46, 0x43, 0x9b, 0x4f, 0xde, 0x31, 0xa7, 0x8c}));

    // The key line is 56 characters, the base64 of 42 bytes; the cases below build 42-byte lines
    // from "Ed" plus 40 bytes, and vary the tag or the length by one.
    const std::string line = file.substr(file.find('\n') + 1, 56);
    struct Case {
        const char* name;
        std::string key_text;
        bool valid;
    };
    // "padding missing" keeps 151 of the 152 characters. "line break inside the base64" breaks the
    // outer encoding, not the key line.
    const std::vector<Case> cases{
        {"CRLF lines", base64_encode(crlf(file)), true},
        {"no final line feed", base64_encode(file.substr(0, file.size() - 1)), true},
        {"comment only", base64_encode(file.substr(0, file.find('\n') + 1)), false},
        {"key line of another algorithm",
         base64_encode("c\n" + base64_encode("Ex" + std::string(40, 'k')) + "\n"), false},
        {"key line too short", base64_encode("c\n" + base64_encode("Ed" + std::string(39, 'k'))),
         false},
        {"key line too long", base64_encode("c\n" + base64_encode("Ed" + std::string(41, 'k'))),
         false},
        {"blank before the key line", base64_encode("c\n " + line + "\n"), false},
        {"line break inside the base64", base64_encode(file).insert(40, "\n"), false},
        {"padding missing", base64_encode(file).substr(0, 151), false},
        {"not UTF-8", base64_encode("c\xff\n" + line + "\n"), false},
        {"empty", "", false},
    };
    // Every rejected form must carry the same BAD_KEY message, whatever made it fail.
    for (const Case& c : cases) {
        const auto parsed = parse_update_public_key(c.key_text);
        EXPECT_EQ(parsed.has_value(), c.valid) << c.name;
        if (!parsed) {
            EXPECT_EQ(parsed.error().message, BAD_KEY) << c.name;
        }
    }
}

TEST(UpdateUrl, SafeUrls) {
    // Each text must parse as a URL, so only `is_safe_update_url` decides the outcome. Scheme and
    // host compare without case. Any user info is refused, even with an empty user name, and so is
    // any fragment, even an empty "#".
    const std::vector<std::pair<const char*, bool>> cases{
        {"https://updates.example/desktop/stable/latest.json", true},
        {"https://updates.example:8443/latest.json?channel=stable", true},
        {"HTTPS://Updates.EXAMPLE/x", true},
        {"https://127.0.0.1/x", true},
        {"http://updates.example/x", false},
        {"https://user@updates.example/x", false},
        {"https://:secret@updates.example/x", false},
        {"https://updates.example/x#", false},
        {"https://updates.example/x#part", false},
        {"ftp://updates.example/x", false},
        {"file:///etc/passwd", false},
    };
    for (const auto& [text, safe] : cases) {
        const auto parsed = url::parse(text);
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(is_safe_update_url(*parsed), safe) << text;
    }
}

// The channel as read from the entry "updater": what `describe` prints for each outcome.
std::string describe(const Result<std::optional<UpdaterConfig>>& read) {
    // A failed read shows its message, and an absent channel shows "nothing".
    if (!read) {
        return "error: " + read.error().message;
    }
    if (!read->has_value()) {
        return "nothing";
    }
    std::string text = "endpoints:";
    for (const url::Url& endpoint : (*read)->endpoints) {
        text += " " + endpoint.href();
    }
    // The size is that of the stored key text. The cases with line breaks or a no-break space
    // around the key still give 152, so that padding is not part of the stored text.
    return text + " key: " + std::to_string((*read)->pubkey.size());
}

TEST(UpdaterConfig, ReadingTheEntry) {
    const std::string key = base64_encode(fixture("test.pub"));
    // Wraps any value as the "updater" entry and does not check its type, so non-object entries
    // can be tested.
    const auto entry = [](json::Value value) { return PluginSettings{{"updater", value}}; };
    // A discarded value leaves that member out, so a missing member can be told apart from an
    // empty or wrongly typed one.
    const auto with = [&](json::Value endpoints, json::Value pubkey) {
        json::Value updater = json::Value::object();
        if (!endpoints.is_discarded()) {
            updater["endpoints"] = std::move(endpoints);
        }
        if (!pubkey.is_discarded()) {
            updater["pubkey"] = std::move(pubkey);
        }
        return entry(updater);
    };
    // A marker for "leave this member out", never stored in an entry.
    const json::Value none(json::Value::value_t::discarded);
    const json::Value two = json::Value::array(
        {"https://a.example/desktop/stable/latest.json", "https://b.example:8443/l.json?x=1"});
    const json::Value one = json::Value::array({"https://a.example/l.json"});

    struct Case {
        const char* name;
        PluginSettings plugins;
        std::string expected;
    };
    // The expected results fall into four groups. An absent, non-object or empty entry, or a
    // whitespace-only key without endpoints, reads as no channel. If only one half is usable, the
    // channel is unavailable. A bad endpoint is reported even when no key is given. A key that is
    // present but does not decode gets the key error.
    const std::vector<Case> cases{
        {"no plugin settings", {}, "nothing"},
        {"another plugin only", {{"opener", json::Value::object()}}, "nothing"},
        {"an entry without either key", entry(json::Value::object()), "nothing"},
        {"an entry that is not an object", entry("updater"), "nothing"},
        {"a key of white space only", with(none, " \n\t"), "nothing"},
        {"both given", with(two, key),
         "endpoints: https://a.example/desktop/stable/latest.json https://b.example:8443/"
         "l.json?x=1 key: 152"},
        {"key with line breaks around it", with(one, "\n" + key + "\r\n"),
         "endpoints: https://a.example/l.json key: 152"},
        {"key with a no-break space around it", with(one, "\xC2\xA0" + key),
         "endpoints: https://a.example/l.json key: 152"},
        {"endpoints but no key", with(two, none), "error: Канал обновлений пока недоступен"},
        {"endpoints and an empty key", with(two, ""), "error: Канал обновлений пока недоступен"},
        {"a key that is not a string", with(two, 5), "error: Канал обновлений пока недоступен"},
        {"key but no endpoints", with(none, key), "error: Канал обновлений пока недоступен"},
        {"key and an empty list", with(json::Value::array(), key),
         "error: Канал обновлений пока недоступен"},
        {"endpoints as one string", with("https://a.example/l.json", key),
         "error: Канал обновлений пока недоступен"},
        {"a number among the endpoints", with(json::Value::array({"https://a.example/", 7}), key),
         "error: Некорректный адрес обновлений"},
        {"an http endpoint, even without a key",
         with(json::Value::array({"http://a.example/"}), none),
         "error: Некорректный адрес обновлений"},
        {"an endpoint with a user name", with(json::Value::array({"https://u@a.example/"}), key),
         "error: Некорректный адрес обновлений"},
        {"an endpoint with a fragment", with(json::Value::array({"https://a.example/#f"}), key),
         "error: Некорректный адрес обновлений"},
        {"an endpoint that does not parse", with(json::Value::array({"https://"}), key),
         "error: Некорректный адрес обновлений"},
        {"a key that does not decode", with(two, "bm90IGEga2V5"),
         "error: Некорректный ключ обновлений"},
        {"a key with a line break inside", with(two, key.substr(0, 50) + "\n" + key.substr(50)),
         "error: Некорректный ключ обновлений"},
    };
    // Each case reads its own plugin settings.
    for (const Case& c : cases) {
        EXPECT_EQ(describe(read_updater_config(c.plugins)), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace tovrin::updates
