// Two figures of the update package's road, printed by one command:
//
//   tovrin_bench_updates
//
// 1. Verifying a package of 256 MiB with a prehashed signature, beside a bare BLAKE2b-512 of the
//    same bytes (best of three each): the check reads the package once, so the two should lie
//    within 10 % of each other.
// 2. The peak memory of downloading a package of 64 MiB from a local HTTPS server, measured in a
//    child process (this program again, started with --download) as the growth of its peak
//    resident set (VmHWM, reset before the download) across the download, verification
//    included; with the length announced, and without it (chunked).
//
// Built with the tests; for figures use an optimised build, e.g.
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVRIN_TESTS=ON
//   cmake --build build/bench --target tovrin_bench_updates
//   build/bench/tests/bench/tovrin_bench_updates
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/platform.hpp"
#include "support/https_server.hpp"
#include "support/minisign_signer.hpp"
#include "updates/update_download.hpp"

namespace {

using namespace tovrin;
using Clock = std::chrono::steady_clock;

constexpr std::size_t VERIFY_BYTES = 256u << 20;
constexpr std::size_t DOWNLOAD_BYTES = 64u << 20;

std::string make_bytes(std::size_t size) {
    std::string bytes(size, '\0');
    randombytes_buf_deterministic(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(),
                                  std::array<unsigned char, randombytes_SEEDBYTES>{}.data());
    return bytes;
}

template <class Work>
double best_of_three_ms(Work work) {
    double best = 1e300;
    for (int i = 0; i < 3; ++i) {
        const auto start = Clock::now();
        work();
        best =
            std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return best;
}

// The peak resident set of this process in KiB (VmHWM), and its reset to the present size. A
// started process would otherwise carry the peak of the one that started it.
long peak_kib() {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    long kib = -1;
    char line[256];
    while (status != nullptr && std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) {
            break;
        }
    }
    if (status != nullptr) {
        std::fclose(status);
    }
    return kib;
}

void reset_peak() {
    if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "we")) {
        std::fputs("5", clear);
        std::fclose(clear);
    }
}

// The child: downloads `url` through the program's download command and reports the growth of
// its peak resident set.
int download_child(const std::string& url, const std::string& ca_file, const std::string& key,
                   const std::string& signature) {
    updates::UpdateContext context;
    context.plugins = {{"updater", {{"endpoints", {url}}, {"pubkey", key}}}};
    context.extra_ca_file = std::filesystem::path(ca_file);
    updates::Updates state;
    updates::UpdateRecord record;
    record.version = "9.9.9";
    record.download_url = url;
    record.signature = signature;
    state.set_checking();
    state.record_check_result(std::optional(record));
    // Everything the download needs set up once before the baseline.
    (void)http::get(url + "?warm-up", updates::download_client(context));

    reset_peak();
    const long before = peak_kib();
    const auto result = updates::download_update(context, state);
    const long after = peak_kib();
    if (!result || result->phase != updates::UpdatePhase::ready) {
        std::printf("download failed: %s\n",
                    result ? result->error.value_or("?").c_str() : result.error().message.c_str());
        return 1;
    }
    std::printf("%ld %ld\n", before, after);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) {
        return 1;
    }
    if (argc == 6 && std::strcmp(argv[1], "--download") == 0) {
        return download_child(argv[2], argv[3], argv[4], argv[5]);
    }

    const test_support::TestSigner signer;

    // 1. Verification against a bare hash.
    {
        const std::string package = make_bytes(VERIFY_BYTES);
        const std::string signature = signer.signature(package);
        const std::string key = signer.pubkey();
        std::array<unsigned char, 64> digest{};
        const double hash_ms = best_of_three_ms([&] {
            crypto_generichash(digest.data(), digest.size(),
                               reinterpret_cast<const unsigned char*>(package.data()),
                               package.size(), nullptr, 0);
        });
        bool verified = true;
        const double verify_ms = best_of_three_ms([&] {
            verified = verified && updates::verify_update_signature(package, signature, key);
        });
        std::printf(
            "256 MiB: BLAKE2b-512 %.1f ms, prehashed signature check %.1f ms, ratio %.3f%s\n",
            hash_ms, verify_ms, verify_ms / hash_ms, verified ? "" : " (NOT VERIFIED)");
        if (!verified) {
            return 1;
        }
    }

    // 2. Peak memory of a download.
    const std::string package = make_bytes(DOWNLOAD_BYTES);
    test_support::HttpsServer server;
    server.server().Get("/package", [&](const auto& req, auto& res) {
        if (req.has_param("warm-up")) {
            res.set_content("x", "application/octet-stream");
            return;
        }
        res.set_content_provider(package.size(), "application/octet-stream",
                                 [&](std::size_t offset, std::size_t length, auto& sink) {
                                     sink.write(package.data() + offset,
                                                std::min<std::size_t>(length, 65536));
                                     return true;
                                 });
    });
    server.server().Get("/chunked", [&](const auto& req, auto& res) {
        if (req.has_param("warm-up")) {
            res.set_content("x", "application/octet-stream");
            return;
        }
        res.set_chunked_content_provider(
            "application/octet-stream", [&](std::size_t offset, auto& sink) {
                const std::size_t piece = std::min<std::size_t>(65536, package.size() - offset);
                sink.write(package.data() + offset, piece);
                if (offset + piece == package.size()) {
                    sink.done();
                }
                return true;
            });
    });
    server.start();
    const auto self = platform::own_executable_path();
    if (!self) {
        return 1;
    }
    for (const char* path : {"/package", "/chunked"}) {
        platform::Command child;
        child.program = *self;
        child.arguments = {"--download", server.url(path),
                           test_support::TestAuthority::get().ca_file().string(), signer.pubkey(),
                           signer.signature(package)};
        child.output = platform::Stdio::pipe;
        auto finished = platform::run_to_end(child);
        long before = 0;
        long after = 0;
        if (!finished || finished->exit_code != 0 ||
            std::sscanf(finished->output.c_str(), "%ld %ld", &before, &after) != 2) {
            std::printf("%s: the download child failed: %s\n", path,
                        finished ? finished->output.c_str() : finished.error().message.c_str());
            return 1;
        }
        std::printf(
            "64 MiB download (%s): peak resident set %.1f MiB before, %.1f MiB after, "
            "grew by %.1f MiB\n",
            std::strcmp(path, "/package") == 0 ? "length announced" : "chunked",
            static_cast<double>(before) / 1024, static_cast<double>(after) / 1024,
            static_cast<double>(after - before) / 1024);
    }
    return 0;
}
