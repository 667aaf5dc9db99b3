// Time to read a full subscription body, timed the way tools/reader_peer times its Node reader
// (scripts/bench reader runs both side by side on the same files):
//
//   tovrin_bench_reader bodies DIR [MULTIPLE...]   write body-<m>x.txt for each multiple (1 4 16)
//   tovrin_bench_reader time FILE [SECONDS]         the median milliseconds of one read
//   tovrin_bench_reader dump FILE                   the servers read, as canonical JSON
//
// A body of multiple m holds 128 * m links mixing VLESS Reality TCP, VLESS XHTTP (Reality and
// TLS) and Hysteria2, base64-encoded and wrapped in lines of 76 characters. Past the first 128
// servers every link is still parsed, then counted as skipped.
#include <sodium.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "subscription/subscription_body.hpp"

namespace {

using tovrin::subscription::parse_subscription_body;

constexpr int SERVERS_PER_MULTIPLE = 128;

std::string link_of(int i) {
    const std::string uuid = "7f0c8c5e-3b9a-4d2e-9c1f-2a6b8d4e0f13";
    const std::string n = std::to_string(i);
    switch (i % 4) {
        case 0:
            return "vless://" + uuid + "@r" + n +
                   ".example.com:443?encryption=none&security=reality&type=tcp"
                   "&flow=xtls-rprx-vision&sni=www.example.org&fp=chrome"
                   "&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179e30d4fc2"
                   "#%D0%A1%D0%B5%D1%80%D0%B2%D0%B5%D1%80%20Reality%20" +
                   n;
        case 1:
            return "vless://" + uuid + "@x" + n +
                   ".example.com:443?security=reality&type=xhttp&sni=www.example.org"
                   "&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=ab&mode=auto"
                   "&path=%2Fxhttp%2F" +
                   n +
                   "&host=cdn.example.org"
                   "&extra=%7B%22scMaxEachPostBytes%22%3A1000000%7D#XHTTP%20Reality%20" +
                   n;
        case 2:
            return "vless://" + uuid + "@t" + n +
                   ".example.com:8443?security=tls&type=xhttp&sni=t.example.org"
                   "&alpn=h2,http/1.1&mode=packet-up&path=%2Fp#XHTTP%20TLS%20" +
                   n;
        default:
            return "hysteria2://long-password-" + n + "@h" + n +
                   ".example.com:8443/?sni=h.example.org&obfs=salamander"
                   "&obfs-password=obfs-secret&insecure=0#Hysteria2%20" +
                   n;
    }
}

std::string body_of(int multiple) {
    std::string plain;
    for (int i = 0; i < SERVERS_PER_MULTIPLE * multiple; ++i) {
        plain += link_of(i) + "\r\n";
    }
    std::string encoded(sodium_base64_encoded_len(plain.size(), sodium_base64_VARIANT_ORIGINAL),
                        '\0');
    sodium_bin2base64(encoded.data(), encoded.size(),
                      reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.pop_back();  // the terminating NUL
    std::string wrapped;
    for (std::size_t at = 0; at < encoded.size(); at += 76) {
        wrapped += encoded.substr(at, 76) + "\n";
    }
    return wrapped;
}

bool read_file(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    std::ostringstream content;
    content << in.rdbuf();
    out = content.str();
    return static_cast<bool>(in) || in.eof();
}

int write_bodies(const std::string& directory, const std::vector<int>& multiples) {
    for (const int multiple : multiples) {
        const std::string path = directory + "/body-" + std::to_string(multiple) + "x.txt";
        std::ofstream out(path, std::ios::binary);
        out << body_of(multiple);
        if (!out) {
            std::cerr << "cannot write " << path << "\n";
            return 1;
        }
    }
    return 0;
}

// Reads the body and checks the result, so that a reader that stops early is not timed as fast.
bool read_once(const std::string& body) {
    const auto result = parse_subscription_body(body);
    return result && result->servers.size() == static_cast<std::size_t>(SERVERS_PER_MULTIPLE);
}

// The CPU time of the whole process, every thread included: other load on the machine does not
// count, while anything this process runs beside the read does.
double cpu_milliseconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Warm-up for a quarter of the time, then one sample (the CPU time of one read) per read until
// the time is spent (at least 20 samples); the figure is the median sample.
int time_body(const std::string& body, double seconds) {
    using Clock = std::chrono::steady_clock;
    const auto spend = [](double s) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
    };
    const auto warm_until = Clock::now() + spend(seconds / 4);
    while (Clock::now() < warm_until) {
        if (!read_once(body)) {
            std::cerr << "the body did not give " << SERVERS_PER_MULTIPLE << " servers\n";
            return 1;
        }
    }
    std::vector<double> samples;
    const auto until = Clock::now() + spend(seconds);
    while (Clock::now() < until || samples.size() < 20) {
        const double start = cpu_milliseconds();
        const bool ok = read_once(body);
        const double stop = cpu_milliseconds();
        if (!ok) {
            std::cerr << "the body did not give " << SERVERS_PER_MULTIPLE << " servers\n";
            return 1;
        }
        samples.push_back(stop - start);
    }
    std::nth_element(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 2),
                     samples.end());
    std::printf("%.4f %zu\n", samples[samples.size() / 2], samples.size());
    return 0;
}

int dump_body(const std::string& body) {
    const auto result = parse_subscription_body(body);
    if (!result) {
        std::cerr << result.error().message << "\n";
        return 1;
    }
    tovrin::json::Value servers = tovrin::json::Value::array();
    for (const auto& server : result->servers) {
        servers.push_back({{"id", server.id},
                           {"name", server.name},
                           {"protocol", server.protocol},
                           {"outbound", server.outbound}});
    }
    const tovrin::json::Value all = {{"servers", std::move(servers)}, {"skipped", result->skipped}};
    std::cout << tovrin::json::to_text(all) << "\n";
    return 0;
}

int usage() {
    std::cerr << "usage: tovrin_bench_reader bodies DIR [MULTIPLE...] | time FILE [SECONDS] | "
                 "dump FILE\n";
    return 2;
}

}  // namespace

// Run by hand or by a script: an exception that escapes ends it with an abort and its message.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2 || sodium_init() < 0) {
        return usage();
    }
    if (args[0] == "bodies") {
        std::vector<int> multiples;
        for (std::size_t i = 2; i < args.size(); ++i) {
            multiples.push_back(std::atoi(args[i].c_str()));
        }
        if (multiples.empty()) {
            multiples = {1, 4, 16};
        }
        return write_bodies(args[1], multiples);
    }
    std::string body;
    if (!read_file(args[1], body)) {
        std::cerr << "cannot read " << args[1] << "\n";
        return 1;
    }
    if (args[0] == "time") {
        const double seconds = args.size() > 2 ? std::atof(args[2].c_str()) : 2.0;
        return time_body(body, seconds > 0 ? seconds : 2.0);
    }
    if (args[0] == "dump") {
        return dump_body(body);
    }
    return usage();
}
