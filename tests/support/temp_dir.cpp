/*
 * Provides temporary directories for tests, file helpers that report failures through GoogleTest,
 * and application paths rooted in a test folder.
 */
#include "support/temp_dir.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tovrin::test_support {

TempDir::TempDir() : owner_(::getpid()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovrin-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside pattern itself; on failure the failure is recorded and
    // construction still goes on.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "cannot create a temporary directory";
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // A forked child that exits runs the destructors of static objects too; the directory is
    // the parent's to remove.
    if (::getpid() != owner_) {
        return;
    }
    std::error_code ignored;
    // The error_code form does not throw, so a directory that is already gone, fully or in part,
    // leaves the destructor quietly.
    std::filesystem::remove_all(path_, ignored);
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // ASSERT_TRUE returns only from this function, not from the calling test.
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

AppPaths paths_under(const std::filesystem::path& root) {
    return AppPaths(
        "com.quelmora.vpn",
        [root](platform::KnownFolder folder) {
            return Result<std::filesystem::path>(
                root / (folder == platform::KnownFolder::roaming_app_data ? "roaming" : "local"));
        },
        [root] { return Result<std::filesystem::path>(root / "app"); });
}

}  // namespace tovrin::test_support
