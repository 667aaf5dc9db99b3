/*
 * Serves the page's embedded, Brotli-compressed files. find does a binary search over entries
 * sorted by path, and get decompresses the stored bytes. resolve_asset maps a request path to
 * candidate paths, falling back to the index page, and content_type_for picks a type by the file's
 * ending.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>

#include "common/url.hpp"

namespace tovrin::shell {

const AssetEntry* EmbeddedAssets::find(std::string_view path) const {
    // lower_bound requires entries_ sorted by path in ascending order, and the exact-match test
    // after it rejects a nearest neighbour.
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
    // Starts at no less than 64 bytes, so doubling never starts from zero: a first_size of 0 gives
    // 64, then 128 and 256 as needed.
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
        // Output written so far is the buffer size minus the space the decoder left unused.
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
        // NEEDS_MORE_INPUT also lands here, because the whole stream was given at once; the result
        // stays empty.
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
    // Endings are matched case-sensitively, so "logo.PNG" gets application/octet-stream.
    for (const Kind& kind : KINDS) {
        if (path.ends_with(kind.ending)) {
            return kind.type;
        }
    }
    return "application/octet-stream";
}

std::optional<ServedAsset> resolve_asset(const EmbeddedAssets& assets, std::string_view raw_path) {
    // One trailing slash is dropped before decoding: "docs/" becomes "docs" and tries "/docs",
    // then "/docs.html", then "/docs/index.html".
    if (raw_path.ends_with('/')) {
        raw_path.remove_suffix(1);
    }
    std::string path = url::percent_decode(raw_path);
    // An empty request or "/" maps to index.html.
    if (path.empty()) {
        path = "index.html";
    } else if (path.front() == '/') {
        path.erase(0, 1);
    }
    // The last candidate sends any unknown path to the index page. A candidate that fails to
    // decode also falls through to the next one, so the result is empty only when "/index.html" is
    // missing or fails to decode.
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
