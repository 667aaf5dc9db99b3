#pragma once

// The page's files, compiled into the executable: each file is one Brotli stream, found by its
// path ("/index.html", "/assets/...") matched byte for byte. Nothing is cached: every read decodes
// the stored stream anew.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovrin::shell {

struct AssetEntry {
    std::string_view path;   // with a leading "/"
    std::size_t offset = 0;  // of the stored stream in the blob
    std::size_t length = 0;  // of the stored stream
};

class EmbeddedAssets {
  public:
    EmbeddedAssets() = default;
    // `entries` sorted by path bytes, each naming a range of `blob`.
    EmbeddedAssets(std::span<const AssetEntry> entries, std::span<const unsigned char> blob)
        : entries_(entries), blob_(blob) {}

    std::span<const AssetEntry> entries() const { return entries_; }
    std::span<const unsigned char> stored(const AssetEntry& entry) const {
        return blob_.subspan(entry.offset, entry.length);
    }
    const AssetEntry* find(std::string_view path) const;
    // The decoded file, or nothing when the path is not held or its stream does not decode.
    std::optional<std::string> get(std::string_view path) const;

  private:
    std::span<const AssetEntry> entries_;
    std::span<const unsigned char> blob_;
};

// Decodes one whole Brotli stream into a buffer first sized `first_size` bytes and grown as
// needed; nothing when the stream is broken or incomplete.
std::optional<std::string> brotli_decode(std::span<const unsigned char> stream,
                                         std::size_t first_size);

// The content type that a file ending names: HTML page, script, style sheet, SVG, PNG or JPEG.
std::string_view content_type_for(std::string_view path);

struct ServedAsset {
    std::string path;  // the table path that was served
    std::string bytes;
    std::string_view content_type;
};

// What the page gets for a request path (as the address carries it, escapes kept): one trailing
// "/" dropped and escapes decoded, "" meaning the entry page; then the path, the path with
// ".html", the path with "/index.html", and the entry page, the first that is held and decodes.
// Nothing only when the entry page itself is missing.
std::optional<ServedAsset> resolve_asset(const EmbeddedAssets& assets, std::string_view raw_path);

}  // namespace tovrin::shell
