// Any bytes as a minisign signature file and as a public-key file: no crash, and no package is
// accepted whose signature does not hold. The key is a fixed one made for this target (the
// test signer's seed 7), the package a fixed text; seeds of the corpus are real signatures of
// it, so the fuzzer starts from files that verify.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "updates/minisign.hpp"
#include "updates/update_channel.hpp"

namespace {

constexpr std::string_view PACKAGE = "Tovrin VPN fuzz package\n";

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

struct Key {
    std::array<unsigned char, 32> public_key{};
    std::string text;  // base64 of the public-key file
};

const Key& fixed_key() {
    static const Key key = [] {
        Key made;
        if (sodium_init() < 0) {
            std::abort();
        }
        std::array<unsigned char, 32> seed{};
        seed.fill(7);
        std::array<unsigned char, 64> secret{};
        crypto_sign_seed_keypair(made.public_key.data(), secret.data(), seed.data());
        std::string line = "Ed";
        for (unsigned char i = 0; i < 8; ++i) {
            line += static_cast<char>(7 * 16 + i + 1);
        }
        line.append(reinterpret_cast<const char*>(made.public_key.data()), 32);
        made.text = base64("untrusted comment: fuzz key\n" + base64(line) + "\n");
        return made;
    }();
    return key;
}

bool holds(const unsigned char* signature, std::string_view message) {
    return crypto_sign_verify_detached(signature,
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       message.size(), fixed_key().public_key.data()) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace updates = tovrin::updates;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Key& key = fixed_key();

    // As a public-key file.
    (void)updates::minisign::parse_public_key(input);
    (void)updates::parse_update_public_key(base64(input));

    // As a signature file of the package, and of the package with one byte changed.
    const std::string text = base64(input);
    const bool accepted = updates::verify_update_signature(PACKAGE, text, key.text).has_value();
    if (accepted) {
        const auto signature = updates::minisign::parse_signature(input);
        TOVRIN_FUZZ_CHECK(signature.has_value());
        std::array<unsigned char, 64> digest{};
        crypto_generichash(digest.data(), digest.size(),
                           reinterpret_cast<const unsigned char*>(PACKAGE.data()), PACKAGE.size(),
                           nullptr, 0);
        const std::string_view signed_data =
            signature->algorithm == updates::minisign::Algorithm::prehashed
                ? std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())
                : PACKAGE;
        TOVRIN_FUZZ_CHECK(holds(signature->signature.data(), signed_data));
        std::string comment(signature->signature.begin(), signature->signature.end());
        comment += signature->trusted_comment;
        TOVRIN_FUZZ_CHECK(holds(signature->global_signature.data(), comment));
    }
    std::string changed(PACKAGE);
    changed[size % changed.size()] ^= static_cast<char>(1 + (size % 255));
    TOVRIN_FUZZ_CHECK(!updates::verify_update_signature(changed, text, key.text).has_value());
    return 0;
}
