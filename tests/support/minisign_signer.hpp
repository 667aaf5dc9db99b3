#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin::test_support {

// Base64, standard alphabet with padding.
std::string base64_encode(std::string_view bytes);

// A minisign signing key for tests only, made from a seed byte: the same key on every run. It
// writes public-key and signature files in minisign's formats, so tests can sign packages they
// make on the fly (the formats themselves are checked against files made by the minisign tool).
class TestSigner {
  public:
    using KeyId = std::array<unsigned char, 8>;

    explicit TestSigner(unsigned char seed = 1);
    // A key made afresh from the system's random source, with a random key id.
    static TestSigner generate();

    const KeyId& key_id() const { return key_id_; }

    // The text of the public-key file, and its base64: the form of the configuration's "pubkey".
    std::string public_key_file() const;
    std::string pubkey() const { return base64_encode(public_key_file()); }

    struct Options {
        bool prehashed = true;
        std::string trusted_comment = "timestamp:1700000000\tfile:package";
        // Written into the signature line instead of the true ones, signed all the same.
        std::optional<std::string> algorithm_tag;
        std::optional<KeyId> key_id;
    };
    // The text of a signature file of `data`, and its base64: the form of a manifest's
    // "signature".
    std::string signature_file(std::string_view data, const Options& options) const;
    std::string signature_file(std::string_view data) const { return signature_file(data, {}); }
    std::string signature(std::string_view data, const Options& options) const {
        return base64_encode(signature_file(data, options));
    }
    std::string signature(std::string_view data) const { return signature(data, {}); }

  private:
    using Seed = std::array<unsigned char, 32>;
    TestSigner(const Seed& seed, const KeyId& key_id);

    KeyId key_id_{};
    std::array<unsigned char, 32> public_key_{};
    std::array<unsigned char, 64> secret_key_{};
};

}  // namespace tovrin::test_support
