/*
 * Parses minisign public-key and signature files and checks data against them with libsodium.
 * Parsing splits the text with next_line, decodes each base64 line to an exact byte count and
 * copies fixed slices into the arrays of PublicKey and Signature. verify compares key ids first,
 * then checks the signature over the data or its BLAKE2b-512 digest, and last the global signature
 * over the signature bytes followed by the trusted comment. A failed libsodium initialisation
 * reads as a bad signature.
 */
#include "updates/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "common/base64.hpp"
#include "common/sodium.hpp"

namespace tovrin::updates::minisign {

namespace {

// The comment line must begin with this exact text, including the single space; it is cut off
// before the rest is kept as the trusted comment.
constexpr std::string_view TRUSTED_COMMENT_PREFIX = "trusted comment: ";

// Takes the next line off `rest`: up to the next line feed (dropped, with one carriage return
// before it), or the rest when no feed follows. Nothing when `rest` is used up.
std::optional<std::string_view> next_line(std::string_view& rest) {
    // A final line feed does not make an extra empty line: "a\n" gives "a" and then nothing, while
    // "a\n\n" gives "a", then "", then nothing.
    if (rest.empty()) {
        return std::nullopt;
    }
    std::string_view line = rest;
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos) {
        rest = {};
    } else {
        line = rest.substr(0, end);
        rest.remove_prefix(end + 1);
    }
    // Only one carriage return is dropped: "x\r\r\n" gives "x\r".
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    return line;
}

// The bytes of a standard base64 line of exactly `size` decoded bytes.
std::optional<std::string> decode_exact(std::string_view line, std::size_t size) {
    auto bytes = base64::decode(line, base64::Variant::standard);
    // A decoded length one byte short or long is rejected, so the fixed offsets that callers slice
    // at are always in range.
    if (!bytes || bytes->size() != size) {
        return std::nullopt;
    }
    return bytes;
}

template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, std::string_view bytes) {
    // Copies exactly N bytes, so `bytes` must hold at least N; the callers pass slices whose
    // length decode_exact and substr already fix.
    std::memcpy(out.data(), bytes.data(), N);
}

bool verify_detached(const unsigned char* signature, const unsigned char* message,
                     std::size_t length, const PublicKey& key) {
    // libsodium returns 0 only when the signature holds.
    return crypto_sign_verify_detached(signature, message, length, key.key.data()) == 0;
}

}  // namespace

std::optional<PublicKey> parse_public_key(std::string_view text) {
    std::string_view rest = text;
    if (!next_line(rest)) {  // the untrusted comment
        return std::nullopt;
    }
    const auto line = next_line(rest);
    if (!line) {
        return std::nullopt;
    }
    // 42 bytes: the tag at 0 and 1, the key id at 2 to 9, the key at 10 to 41. A key file only
    // accepts the tag "Ed".
    const auto bytes = decode_exact(*line, 2 + 8 + 32);
    if (!bytes || bytes->substr(0, 2) != "Ed") {
        return std::nullopt;
    }
    PublicKey key;
    copy_into(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

std::optional<Signature> parse_signature(std::string_view text) {
    std::string_view rest = text;
    if (!next_line(rest)) {  // the untrusted comment
        return std::nullopt;
    }
    const auto signature_line = next_line(rest);
    // All three lines are taken before any is checked; text after the global signature line is
    // never read.
    const auto comment_line = next_line(rest);
    const auto global_line = next_line(rest);
    if (!signature_line || !comment_line || !global_line ||
        !comment_line->starts_with(TRUSTED_COMMENT_PREFIX)) {
        return std::nullopt;
    }
    const auto bytes = decode_exact(*signature_line, 2 + 8 + 64);
    const auto global = decode_exact(*global_line, 64);
    if (!bytes || !global) {
        return std::nullopt;
    }
    Signature signature;
    const std::string_view tag = std::string_view(*bytes).substr(0, 2);
    // The tag comparison is case-sensitive: "ED" is prehashed, "Ed" is legacy, and any other pair
    // fails the parse.
    if (tag == "ED") {
        signature.algorithm = Algorithm::prehashed;
    } else if (tag == "Ed") {
        signature.algorithm = Algorithm::legacy;
    } else {
        return std::nullopt;
    }
    copy_into(signature.key_id, std::string_view(*bytes).substr(2, 8));
    copy_into(signature.signature, std::string_view(*bytes).substr(10, 64));
    signature.trusted_comment = comment_line->substr(TRUSTED_COMMENT_PREFIX.size());
    copy_into(signature.global_signature, *global);
    return signature;
}

Verdict verify(const PublicKey& key, const Signature& signature, std::string_view data) {
    if (!sodium::ensure_initialized()) {
        return Verdict::bad_signature;
    }
    // The key ids are compared before any cryptography, so a signature by another key is other_key
    // even when its bytes would not hold either.
    if (key.key_id != signature.key_id) {
        return Verdict::other_key;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    bool valid = false;
    if (signature.algorithm == Algorithm::prehashed) {
        // Unkeyed BLAKE2b with a 64-byte output (null key, length 0); these 64 bytes, not the
        // data, are what the prehashed signature covers.
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
        static_assert(crypto_generichash_BYTES_MAX == 64);
        crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0);
        valid = verify_detached(signature.signature.data(), digest.data(), digest.size(), key);
    } else {
        valid = verify_detached(signature.signature.data(), bytes, data.size(), key);
    }
    if (!valid) {
        return Verdict::bad_signature;
    }
    // The global signature covers the 64 signature bytes followed by the comment text: for the
    // comment "abc" that is 67 bytes. It is only checked once the data signature holds.
    std::string signed_comment(signature.signature.begin(), signature.signature.end());
    signed_comment += signature.trusted_comment;
    if (!verify_detached(signature.global_signature.data(),
                         reinterpret_cast<const unsigned char*>(signed_comment.data()),
                         signed_comment.size(), key)) {
        return Verdict::bad_global_signature;
    }
    return Verdict::valid;
}

}  // namespace tovrin::updates::minisign
