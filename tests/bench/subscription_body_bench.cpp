// Time to read a full subscription: servers mixing VLESS Reality TCP, VLESS XHTTP (Reality
// and TLS) and Hysteria2 links, base64-encoded and wrapped in lines of 76 characters.
//
// Built with the tests; for figures use an optimised build, e.g.
//   cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOVRIN_TESTS=ON
//   cmake --build build/bench --target tovrin_bench_subscription_body
//   build/bench/tests/bench/tovrin_bench_subscription_body
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include "subscription/subscription_body.hpp"

namespace {

// `count` links, base64-encoded; past 128 they are still parsed but only counted as skipped.
std::string body_of(int count) {
    const std::string uuid = "7f0c8c5e-3b9a-4d2e-9c1f-2a6b8d4e0f13";
    std::string plain;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 4) {
            case 0:
                plain += "vless://" + uuid + "@r" + n +
                         ".example.com:443?encryption=none&security=reality&type=tcp"
                         "&flow=xtls-rprx-vision&sni=www.example.org&fp=chrome"
                         "&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179e30d4fc2"
                         "#%D0%A1%D0%B5%D1%80%D0%B2%D0%B5%D1%80%20Reality%20" +
                         n;
                break;
            case 1:
                plain += "vless://" + uuid + "@x" + n +
                         ".example.com:443?security=reality&type=xhttp&sni=www.example.org"
                         "&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=ab&mode=auto"
                         "&path=%2Fxhttp%2F" +
                         n +
                         "&host=cdn.example.org"
                         "&extra=%7B%22scMaxEachPostBytes%22%3A1000000%7D#XHTTP%20Reality%20" +
                         n;
                break;
            case 2:
                plain += "vless://" + uuid + "@t" + n +
                         ".example.com:8443?security=tls&type=xhttp&sni=t.example.org"
                         "&alpn=h2,http/1.1&mode=packet-up&path=%2Fp#XHTTP%20TLS%20" +
                         n;
                break;
            default:
                plain += "hysteria2://long-password-" + n + "@h" + n +
                         ".example.com:8443/?sni=h.example.org&obfs=salamander"
                         "&obfs-password=obfs-secret&insecure=0#Hysteria2%20" +
                         n;
                break;
        }
        plain += "\r\n";
    }
    std::string encoded(sodium_base64_encoded_len(plain.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
    sodium_bin2base64(encoded.data(), encoded.size(),
                      reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.pop_back();
    std::string wrapped;
    for (std::size_t at = 0; at < encoded.size(); at += 76) {
        wrapped += encoded.substr(at, 76) + "\n";
    }
    return wrapped;
}

void BM_ParseSubscriptionBody(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string body = body_of(count);
    const auto skipped = static_cast<std::uint64_t>(count > 128 ? count - 128 : 0);
    for (auto _ : state) {
        auto result = tovrin::subscription::parse_subscription_body(body);
        if (!result || result->servers.size() != 128 || result->skipped != skipped) {
            state.SkipWithError("the body did not give 128 servers");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
    state.counters["body_bytes"] = static_cast<double>(body.size());
}
// 128 servers; then bodies near the largest download (1 MiB), to show the time grows with the
// body and no faster.
BENCHMARK(BM_ParseSubscriptionBody)->Arg(128)->Arg(1536)->Arg(3072)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
