/*
 * Builds minisign public-key and signature files from a libsodium Ed25519 key pair. Both
 * constructors derive the pair from a 32-byte seed with crypto_sign_seed_keypair. The public
 * constructor also derives the key id from the seed byte, while generate() draws both seed and id
 * at random. public_key_file() and signature_file() join raw byte lines (tag, key id, key or
 * signature) and base64 them. The signature file adds a second signature over the first signature
 * plus the trusted comment.
 */
#include "support/minisign_signer.hpp"

#include <sodium.h>

#include <cstdio>
#include <ranges>
#include <stdexcept>

namespace tovrin::test_support {

std::string base64_encode(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    // sodium_base64_encoded_len counts the NUL that sodium_bin2base64 writes, so the string is one
    // byte too long until trimmed: 3 input bytes give a length of 5, and 4 characters remain.
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

namespace {

template <std::size_t N>
std::string_view as_text(const std::array<unsigned char, N>& bytes) {
    // A view of the array's bytes with no copy; it is valid only while the array lives.
    return {reinterpret_cast<const char*>(bytes.data()), N};
}

}  // namespace

namespace {

void initialise_sodium() {
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium cannot be initialised");
    }
}

}  // namespace

TestSigner::TestSigner(unsigned char seed) {
    initialise_sodium();
    Seed seed_bytes{};
    seed_bytes.fill(seed);
    crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed_bytes.data());
    for (std::size_t i = 0; i < key_id_.size(); ++i) {
        // The id follows from the seed byte, wrapping modulo 256: seed 1 gives bytes 17 to 24, and
        // seed 16 gives 1 to 8, the same as seed 0.
        key_id_[i] = static_cast<unsigned char>(static_cast<std::size_t>(seed) * 16 + i + 1);
    }
}

// Does not call sodium_init itself; generate() calls it before constructing.
TestSigner::TestSigner(const Seed& seed, const KeyId& key_id) : key_id_(key_id) {
    crypto_sign_seed_keypair(public_key_.data(), secret_key_.data(), seed.data());
}

TestSigner TestSigner::generate() {
    initialise_sodium();
    Seed seed{};
    KeyId key_id{};
    randombytes_buf(seed.data(), seed.size());
    randombytes_buf(key_id.data(), key_id.size());
    TestSigner signer(seed, key_id);
    // The seed is wiped once the pair is made; the secret key itself stays in the signer.
    sodium_memzero(seed.data(), seed.size());
    return signer;
}

std::string TestSigner::public_key_file() const {
    std::string id_hex;
    // The key id is printed in reverse byte order: bytes 0x11 to 0x18 print as 1817161514131211.
    for (const unsigned char byte : std::views::reverse(key_id_)) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", byte);
        id_hex += digits;
    }
    std::string key = "Ed";
    key += as_text(key_id_);
    key += as_text(public_key_);
    return "untrusted comment: minisign public key " + id_hex + "\n" + base64_encode(key) + "\n";
}

std::string TestSigner::signature_file(std::string_view data, const Options& options) const {
    std::array<unsigned char, 64> signature{};
    // Prehashed signing signs a 64-byte BLAKE2b digest of the data (crypto_generichash) rather
    // than the data itself, and the tag then defaults to "ED" rather than "Ed".
    if (options.prehashed) {
        std::array<unsigned char, 64> digest{};
        crypto_generichash(digest.data(), digest.size(),
                           reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                           nullptr, 0);
        crypto_sign_detached(signature.data(), nullptr, digest.data(), digest.size(),
                             secret_key_.data());
    } else {
        crypto_sign_detached(signature.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                             secret_key_.data());
    }
    // An overriding tag or key id changes only the bytes written, not what was signed, so the file
    // can carry an id or tag that does not match the key.
    std::string line = options.algorithm_tag.value_or(options.prehashed ? "ED" : "Ed");
    line += as_text(options.key_id.value_or(key_id_));
    line += as_text(signature);

    // The global signature covers the 64 signature bytes followed by the trusted comment, which
    // binds the comment to that signature.
    std::string comment_signed(as_text(signature));
    comment_signed += options.trusted_comment;
    std::array<unsigned char, 64> global{};
    crypto_sign_detached(global.data(), nullptr,
                         reinterpret_cast<const unsigned char*>(comment_signed.data()),
                         comment_signed.size(), secret_key_.data());
    return "untrusted comment: signature from a test key\n" + base64_encode(line) + "\n" +
           "trusted comment: " + options.trusted_comment + "\n" + base64_encode(as_text(global)) +
           "\n";
}

}  // namespace tovrin::test_support
