/*
 * Checks the page assets packed into the program as Brotli streams against the fixture page
 * directory they came from. EmbeddedAssets holds a sorted entry table over one blob: stored gives
 * an entry's compressed bytes, and get and brotli_decode give the original ones. resolve_asset
 * maps a request path to a served file with fallbacks and a content type. Every decoded result is
 * compared with the file read from TOVRIN_FIXTURE_PAGE_DIR.
 */
#include "shell/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <vector>

#include "shell/packed_assets.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::shell {
namespace {

const std::filesystem::path PAGE_DIR = TOVRIN_FIXTURE_PAGE_DIR;

// Lists every regular file under the fixture directory as a slash-rooted generic path, the form
// the entry table uses; assets/page.css becomes /assets/page.css.
std::set<std::string> page_files() {
    std::set<std::string> paths;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(PAGE_DIR)) {
        if (entry.is_regular_file()) {
            paths.insert("/" + entry.path().lexically_relative(PAGE_DIR).generic_string());
        }
    }
    return paths;
}

TEST(PackedAssetsTest, TableHoldsExactlyThePagesFilesSortedByPath) {
    const EmbeddedAssets assets = packed_page_assets();
    std::set<std::string> packed;
    std::string previous;
    for (const AssetEntry& entry : assets.entries()) {
        // previous starts empty, so the first path passes. Strict less-than afterwards rules out
        // both disorder and duplicates.
        EXPECT_LT(previous, entry.path) << "entries out of order";
        previous = std::string(entry.path);
        packed.insert(previous);
    }
    EXPECT_EQ(packed, page_files());
}

TEST(PackedAssetsTest, EveryEntryDecodesToItsFileAndDeclaresA22BitWindow) {
    const EmbeddedAssets assets = packed_page_assets();
    ASSERT_FALSE(assets.entries().empty());
    for (const AssetEntry& entry : assets.entries()) {
        SCOPED_TRACE(std::string(entry.path));
        const auto stored = assets.stored(entry);
        ASSERT_FALSE(stored.empty());
        // The stream header: a set first bit and 5 in the next three give 17 + 5 = 22 bits.
        EXPECT_EQ(stored[0] & 0x0f, 0x0b);
        const auto decoded = assets.get(entry.path);
        ASSERT_TRUE(decoded.has_value());
        // The path's leading '/' is dropped so it joins onto the directory.
        EXPECT_EQ(*decoded, test_support::read_bytes(PAGE_DIR / std::string(entry.path.substr(1))));
    }
}

TEST(PackedAssetsTest, IncompressibleFileComesBackUnchangedFromALargerStream) {
    const EmbeddedAssets assets = packed_page_assets();
    const AssetEntry* noise = assets.find("/assets/noise.bin");
    ASSERT_NE(noise, nullptr);
    const std::string original = test_support::read_bytes(PAGE_DIR / "assets/noise.bin");
    // Data that does not shrink still gains the stream's framing, so its stored length exceeds the
    // original.
    EXPECT_GT(noise->length, original.size());
    EXPECT_EQ(assets.get("/assets/noise.bin"), original);
}

TEST(ResolveAssetTest, FallbacksAndContentTypes) {
    const EmbeddedAssets assets = packed_page_assets();
    struct Case {
        const char* request;
        const char* served;
        const char* type;
    };
    // Requests that match no file, including a directory with no index behind it, fall back to
    // /index.html.
    const std::vector<Case> cases{
        {"", "/index.html", "text/html"},
        {"/", "/index.html", "text/html"},
        {"/index.html", "/index.html", "text/html"},
        {"/index", "/index.html", "text/html"},       // the ".html" rule
        {"/docs", "/docs/index.html", "text/html"},   // the "/index.html" rule
        {"/docs/", "/docs/index.html", "text/html"},  // one trailing "/" dropped
        {"/assets/", "/index.html", "text/html"},
        {"/assets/missing.js", "/index.html", "text/html"},
        {"/Assets/page.css", "/index.html", "text/html"},  // letter case matters
        {"/assets/page.css", "/assets/page.css", "text/css"},
        {"/assets/selftest.js", "/assets/selftest.js", "text/javascript"},
        {"/assets/a%2Db.js", "/assets/a-b.js", "text/javascript"},  // escapes decoded first
        {"/assets/a%2db.js", "/assets/a-b.js", "text/javascript"},
        {"/assets/a%2", "/index.html", "text/html"},  // a broken escape stays as it is
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const auto served = resolve_asset(assets, c.request);
        ASSERT_TRUE(served.has_value());
        EXPECT_EQ(served->path, c.served);
        EXPECT_EQ(served->content_type, c.type);
        // c.served + 1 skips the leading slash of the served path.
        EXPECT_EQ(served->bytes, test_support::read_bytes(PAGE_DIR / std::string(c.served + 1)));
    }
}

TEST(ResolveAssetTest, AStreamThatDoesNotDecodeCountsAsMissing) {
    // A table over the real blob whose script entry points at a cut-off stream.
    const EmbeddedAssets packed = packed_page_assets();
    // The entry table is copied so it can be edited while the blob stays shared.
    std::vector<AssetEntry> entries(packed.entries().begin(), packed.entries().end());
    std::size_t blob_size = 0;
    for (const AssetEntry& entry : entries) {
        blob_size = std::max(blob_size, entry.offset + entry.length);
    }
    // The first entry's stored bytes lie at its offset in the blob, so stepping back by that
    // offset finds the blob's start. blob_size is the furthest end of any entry.
    const auto* blob_start = packed.stored(entries.front()).data() - entries.front().offset;
    for (AssetEntry& entry : entries) {
        if (entry.path == "/assets/page.css") {
            // Halving the length cuts the stream off part way, so decoding fails.
            entry.length /= 2;
        }
    }
    const EmbeddedAssets broken(entries, std::span<const unsigned char>(blob_start, blob_size));
    EXPECT_FALSE(broken.get("/assets/page.css").has_value());
    // A failed decode is treated like a missing file, so the request falls back to the index page.
    const auto served = resolve_asset(broken, "/assets/page.css");
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->path, "/index.html");
    EXPECT_EQ(served->content_type, "text/html");
}

TEST(BrotliDecodeTest, GrowsPastTheFirstSizeAndRefusesTrailingBytes) {
    const EmbeddedAssets assets = packed_page_assets();
    const AssetEntry* index = assets.find("/index.html");
    ASSERT_NE(index, nullptr);
    const auto stream = assets.stored(*index);
    // A first size of 1 forces the decoder to grow its output to hold the whole page.
    const auto decoded = brotli_decode(stream, 1);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, test_support::read_bytes(PAGE_DIR / "index.html"));

    std::vector<unsigned char> longer(stream.begin(), stream.end());
    // One extra byte after a complete stream must make decoding fail, and so must empty input.
    longer.push_back(0);
    EXPECT_FALSE(brotli_decode(longer, longer.size()).has_value());
    EXPECT_FALSE(brotli_decode({}, 16).has_value());
}

TEST(ContentTypeTest, ByFileEnding) {
    EXPECT_EQ(content_type_for("/a.svg"), "image/svg+xml");
    EXPECT_EQ(content_type_for("/a.png"), "image/png");
    EXPECT_EQ(content_type_for("/a.jpg"), "image/jpeg");
    EXPECT_EQ(content_type_for("/a.jpeg"), "image/jpeg");
    EXPECT_EQ(content_type_for("/a.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace tovrin::shell
