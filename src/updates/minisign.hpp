#pragma once

// The minisign file formats and signature check, over Ed25519 and BLAKE2b-512 (libsodium).
//
// A public-key file has an untrusted comment line and a key line, the base64 of 42 bytes: the
// algorithm tag "Ed", an 8-byte key id and the 32-byte Ed25519 key. A signature file has an
// untrusted comment line; a signature line, the base64 of 74 bytes: the algorithm tag ("ED" for
// a signature over the BLAKE2b-512 digest of the data, "Ed" for the legacy one over the data
// itself), the signer's key id and the 64-byte signature; a line "trusted comment: " and its
// text; and the base64 of the 64-byte global signature over the signature and that text. Lines
// end with a line feed; a carriage return before it is dropped; a last line may lack its feed.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin::updates::minisign {

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<unsigned char, 32> key{};
};

enum class Algorithm {
    legacy,     // "Ed": the data itself is signed
    prehashed,  // "ED": its BLAKE2b-512 digest is signed
};

struct Signature {
    Algorithm algorithm = Algorithm::prehashed;
    KeyId key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;  // after "trusted comment: ", without the line end
    std::array<unsigned char, 64> global_signature{};
};

// The text of a public-key file (already decoded from any outer encoding), or nothing when it
// is not one.
std::optional<PublicKey> parse_public_key(std::string_view text);

// The text of a signature file, or nothing when it is not one.
std::optional<Signature> parse_signature(std::string_view text);

enum class Verdict {
    valid,
    other_key,             // the signature names another key id
    bad_signature,         // the signature over the data does not hold
    bad_global_signature,  // the one over the signature and the trusted comment does not
};

// Checks `data` against the signature and the key. The data is read once.
Verdict verify(const PublicKey& key, const Signature& signature, std::string_view data);

}  // namespace tovrin::updates::minisign
