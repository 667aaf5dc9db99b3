#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

namespace tovrin::shell {

const AssetEntry* EmbeddedAssets::find(std::string_view path) const {
    const auto at = std::lower_bound(
        entries_.begin(), entries_.end(), path,
        [](const AssetEntry& entry, std::string_view wanted) { return entry.path < wanted; });
    if (at == entries_.end() || at->path != path) {
        return nullptr;
    }
    return &*at;
}

std::optional<std::string> EmbeddedAssets::get(std::string_view path) const {
    const AssetEntry* entry = find(path);
    if (entry == nullptr) {
        return std::nullopt;
    }
    return brotli_decode(stored(*entry), entry->length);
}

std::optional<std::string> brotli_decode(std::span<const unsigned char> stream,
                                         std::size_t first_size) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) {
        return std::nullopt;
    }
    std::string out(std::max<std::size_t>(first_size, 64), '\0');
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    std::size_t produced = 0;
    std::optional<std::string> result;
    for (;;) {
        std::size_t available_out = out.size() - produced;
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + produced);
        const BrotliDecoderResult step = BrotliDecoderDecompressStream(
            state, &available_in, &next_in, &available_out, &next_out, nullptr);
        produced = out.size() - available_out;
        if (step == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes after the end of the stream make it something other than one whole stream.
            if (available_in == 0) {
                out.resize(produced);
                result = std::move(out);
            }
            break;
        }
        if (step == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            out.resize(out.size() * 2);
            continue;
        }
        break;  // an error, or input that ends before the stream does
    }
    BrotliDecoderDestroyInstance(state);
    return result;
}

std::string_view content_type_for(std::string_view path) {
    struct Kind {
        std::string_view ending;
        std::string_view type;
    };
    static constexpr std::array<Kind, 7> KINDS{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".css", "text/css"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
    }};
    for (const Kind& kind : KINDS) {
        if (path.ends_with(kind.ending)) {
            return kind.type;
        }
    }
    return "application/octet-stream";
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

std::optional<ServedAsset> resolve_asset(const EmbeddedAssets& assets, std::string_view raw_path) {
    if (raw_path.ends_with('/')) {
        raw_path.remove_suffix(1);
    }
    std::string path = percent_decode(raw_path);
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    const std::array<std::string, 4> candidates{
        "/" + path,
        "/" + path + ".html",
        "/" + path + "/index.html",
        "/index.html",
    };
    for (const std::string& candidate : candidates) {
        if (auto bytes = assets.get(candidate)) {
            return ServedAsset{candidate, *std::move(bytes), content_type_for(candidate)};
        }
    }
    return std::nullopt;
}

}  // namespace tovrin::shell
