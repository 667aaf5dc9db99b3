/*
 * Tests the stored subscription file under a temporary data directory. Saving must give the golden
 * fixture byte for byte, with owner-only permissions and no leftover temporary file. Loading must
 * round-trip, and it sorts bad files into corrupt and unsupported by their content. A file over
 * MAX_STORED_SUBSCRIPTION_BYTES is refused by its size before any byte is read. A FileOps subclass
 * makes each numbered step of a save fail or end the process, to show that the old file stays
 * whole until the rename.
 */
#include "subscription/stored_subscription.hpp"
#include "subscription/subscription_body.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "subscription/messages.hpp"
#include "support/temp_dir.hpp"

namespace tovrin::subscription {
namespace {

using test_support::read_bytes;
using test_support::TempDir;
using test_support::write_bytes;

// The name mixes a line feed, quotes, a backslash, a tab and control bytes, and the outbound has
// out-of-order keys including a non-ASCII one, so the golden fixture pins escaping and key order.
StoredSubscription golden_record() {
    json::Value vless = json::Value::parse(R"({
        "zé": 1, "type": "vless", "tls": {"server_name": "x", "reality": {"short_id": "ab",
        "public_key": "k"}, "enabled": true}, "tag": "selected-app-vpn", "server_port": 443,
        "server": "1.2.3.4", "z": 2})");
    return StoredSubscription{
        .version = 1,
        .subscription_url = "https://example.com/sub?token=a/b",
        .skipped_servers = 2,
        .selected_server_id = "server-2",
        .servers =
            {
                {"server-1", "Офис\n\"A\"\\é\t\x01\x1F", "VLESS Reality", vless},
                {"server-2", "Hy", "Hysteria2", {{"type", "hysteria2"}, {"password", "p/w"}}},
            },
    };
}

std::string golden_text() {
    // The directory macro and the literal join into one path at compile time.
    return read_bytes(TOVRIN_FIXTURES_DIR "/subscription/golden.json");
}

class StoredSubscriptionTest : public ::testing::Test {
  protected:
    // Must match where paths_under puts the roaming folder for this app id, since the tests write
    // and inspect these paths directly.
    std::filesystem::path data_dir() const { return dir_ / "roaming" / "com.quelmora.vpn"; }
    std::filesystem::path file() const { return data_dir() / "subscription.json"; }
    // Includes this process's id so it names the same temporary file the save uses.
    std::filesystem::path temporary() const {
        return data_dir() / ("subscription." + std::to_string(::getpid()) + ".tmp");
    }

    TempDir dir_;
    // Declared after dir_, so dir_ already exists when this initializer calls dir_.path().
    AppPaths paths_ = test_support::paths_under(dir_.path());
};

TEST_F(StoredSubscriptionTest, SavesTheGoldenFileByteForByte) {
    ASSERT_TRUE(save_subscription(paths_, golden_record()).has_value());
    const std::string text = read_bytes(file());
    EXPECT_EQ(text, golden_text());
    // The record is written on one line with a single trailing line feed.
    EXPECT_EQ(std::ranges::count(text, '\n'), 1);
    EXPECT_FALSE(std::filesystem::exists(temporary()));
    // The link and the servers' credentials are for the user alone.
    EXPECT_EQ(std::filesystem::status(file()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(StoredSubscriptionTest, LoadsWhatItSaved) {
    ASSERT_TRUE(save_subscription(paths_, golden_record()).has_value());
    auto loaded = load_subscription(paths_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    ASSERT_TRUE(loaded->has_value());
    // The record compares equal after the round trip, so every escape in the names and the
    // outbound decodes back exactly.
    EXPECT_EQ(**loaded, golden_record());

    // Saving again over an existing file replaces it.
    StoredSubscription changed = golden_record();
    changed.selected_server_id = "server-1";
    ASSERT_TRUE(save_subscription(paths_, changed).has_value());
    // load returns a Result holding an optional, so value() reaches the record itself.
    EXPECT_EQ(load_subscription(paths_)->value(), changed);
}

TEST_F(StoredSubscriptionTest, NoFileMeansNoSubscription) {
    // A missing file is a success holding no record, not an error.
    auto loaded = load_subscription(paths_);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_FALSE(loaded->has_value());
}

// The golden file with one piece of text replaced.
std::string golden_with(std::string_view from, std::string_view to) {
    std::string text = golden_text();
    const auto at = text.find(from);
    // EXPECT rather than ASSERT, since a fatal assertion cannot return a string from this
    // function.
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST_F(StoredSubscriptionTest, LoadCases) {
    const std::string corrupt(messages::CORRUPT);
    const std::string unsupported(messages::UNSUPPORTED_FORMAT);
    const std::string ok;
    struct Case {
        const char* what;
        std::string content;
        std::string message;  // empty: loads
    };
    // Broken syntax, wrong types, a version outside 0–255 or not an integer, duplicate keys at the
    // top or server level, a byte-order mark, trailing bytes and nesting deeper than 127 are
    // corrupt. A well-formed version other than 1, an empty server list, or a selection not
    // matching any id exactly is unsupported. Nesting counts the top object, servers array and
    // server object, so 124 brackets make 127 levels (accepted) and 125 make 128 (refused). Keys
    // repeated inside an outbound are accepted.
    const Case cases[] = {
        {"golden", golden_text(), ok},
        {"no final line feed", golden_text().substr(0, golden_text().size() - 1), ok},
        {"white space around", " \t\r\n" + golden_text() + "\r\n\t ", ok},
        {"extra keys ignored", golden_with("{\"version\":1,", "{\"note\":[1],\"version\":1,"), ok},
        {"extra server key", golden_with("{\"id\":\"server-2\",", "{\"x\":0,\"id\":\"server-2\","),
         ok},
        {"keys in any order",
         R"({"servers":[{"outbound":null,"protocol":"p","name":"n","id":"a"}],"selected_server_id":"a","skipped_servers":0,"subscription_url":"u","version":1})",
         ok},
        {"outbound repeats a key",
         golden_with("\"type\":\"hysteria2\"", "\"type\":\"x\",\"type\":\"y\""), ok},
        {"skipped at 2^64-1",
         golden_with("\"skipped_servers\":2", "\"skipped_servers\":18446744073709551615"), ok},
        {"version 2", golden_with("\"version\":1", "\"version\":2"), unsupported},
        {"version 0", golden_with("\"version\":1", "\"version\":0"), unsupported},
        {"version 255", golden_with("\"version\":1", "\"version\":255"), unsupported},
        {"no servers",
         R"({"version":1,"subscription_url":"u","skipped_servers":0,"selected_server_id":"a","servers":[]})",
         unsupported},
        {"selection matches no id",
         golden_with("\"selected_server_id\":\"server-2\"", "\"selected_server_id\":\"server-3\""),
         unsupported},
        {"selection differs in case",
         golden_with("\"selected_server_id\":\"server-2\"", "\"selected_server_id\":\"Server-2\""),
         unsupported},
        {"version 256", golden_with("\"version\":1", "\"version\":256"), corrupt},
        {"version -1", golden_with("\"version\":1", "\"version\":-1"), corrupt},
        {"version 1.0", golden_with("\"version\":1", "\"version\":1.0"), corrupt},
        {"version as text", golden_with("\"version\":1", "\"version\":\"1\""), corrupt},
        {"skipped at 2^64",
         golden_with("\"skipped_servers\":2", "\"skipped_servers\":18446744073709551616"), corrupt},
        {"skipped negative", golden_with("\"skipped_servers\":2", "\"skipped_servers\":-2"),
         corrupt},
        {"empty", "", corrupt},
        {"truncated", golden_text().substr(0, 100), corrupt},
        {"byte-order mark", "\xEF\xBB\xBF" + golden_text(), corrupt},
        {"text after the object", golden_text() + "x", corrupt},
        {"NUL byte after the object", golden_text() + std::string("\0garbage", 8), corrupt},
        {"second object", golden_text() + "{}", corrupt},
        {"not UTF-8", golden_with("Hy", "H\xFF"), corrupt},
        {"top-level key twice",
         golden_with("\"skipped_servers\":2", "\"skipped_servers\":2,\"skipped_servers\":2"),
         corrupt},
        {"server key twice", golden_with("\"name\":\"Hy\"", "\"name\":\"Hy\",\"name\":\"Hy\""),
         corrupt},
        {"missing key",
         R"({"version":1,"subscription_url":"u","skipped_servers":0,"selected_server_id":"a"})",
         corrupt},
        {"server without outbound",
         R"({"version":1,"subscription_url":"u","skipped_servers":0,"selected_server_id":"a","servers":[{"id":"a","name":"n","protocol":"p"}]})",
         corrupt},
        {"server not an object",
         R"({"version":1,"subscription_url":"u","skipped_servers":0,"selected_server_id":"a","servers":[1]})",
         corrupt},
        {"id not text",
         R"({"version":1,"subscription_url":"u","skipped_servers":0,"selected_server_id":"a","servers":[{"id":1,"name":"n","protocol":"p","outbound":1}]})",
         corrupt},
        {"array at the top", "[" + golden_text() + "]", corrupt},
        {"nesting of exactly 127",
         R"({"version":1,"subscription_url":"u","skipped_servers":0,"selected_server_id":"a","servers":[{"id":"a","name":"n","protocol":"p","outbound":)" +
             std::string(124, '[') + std::string(124, ']') + "}]}",
         ok},
        {"nesting of 128",
         R"({"version":1,"subscription_url":"u","skipped_servers":0,"selected_server_id":"a","servers":[{"id":"a","name":"n","protocol":"p","outbound":)" +
             std::string(125, '[') + std::string(125, ']') + "}]}",
         corrupt},
        {"deep nesting", std::string(100000, '[') + std::string(100000, ']'), corrupt},
    };
    // Each case overwrites the same file and loads it afresh.
    for (const Case& c : cases) {
        write_bytes(file(), c.content);
        auto loaded = load_subscription(paths_);
        if (c.message.empty()) {
            EXPECT_TRUE(loaded.has_value() && loaded->has_value())
                << c.what << ": " << (loaded ? "" : loaded.error().message);
        } else {
            ASSERT_FALSE(loaded.has_value()) << c.what;
            EXPECT_EQ(loaded.error().message, c.message) << c.what;
            // The error kind must agree with the message, corrupt or unsupported.
            EXPECT_EQ(loaded.error().kind,
                      c.message == corrupt ? ErrorKind::corrupt : ErrorKind::unsupported)
                << c.what;
        }
    }
}

// Unknown keys survive loading but are not kept, so the next save writes exactly the golden text.
TEST_F(StoredSubscriptionTest, ExtraKeysDisappearAtTheNextSave) {
    write_bytes(file(), golden_with("{\"version\":1,", "{\"note\":\"x\",\"version\":1,"));
    auto loaded = load_subscription(paths_);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    ASSERT_TRUE(save_subscription(paths_, **loaded).has_value());
    EXPECT_EQ(read_bytes(file()), golden_text());
}

TEST_F(StoredSubscriptionTest, TheReadBoundClearsTheLargestRecordADownloadStoresAndNoMore) {
    // A body of the largest size, whose first server's name for TLS is a run of control
    // characters (each stored as six bytes, \u0001), and whose other lines fill the 128 servers.
    std::string rest;
    for (int i = 1; i < 128; ++i) {
        rest += "hysteria2://p@h" + std::to_string(i) + ".example:443/?sni=s#n\n";
    }
    const std::string head = "hysteria2://p@h.example:443/?sni=";
    const std::string tail = "#n\n";
    // The first line's control run fills the body to exactly 1,048,576 bytes after the other 127
    // lines are counted, making 128 servers in all.
    const std::string body =
        head + std::string(1'048'576 - head.size() - tail.size() - rest.size(), '\x01') + tail +
        rest;
    ASSERT_EQ(body.size(), 1'048'576u);
    auto parsed = parse_subscription_body(body);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    ASSERT_EQ(parsed->servers.size(), MAX_SERVERS);
    // A 4096-byte URL and the escaped control run make this the largest record a download can
    // store.
    StoredSubscription largest{.version = 1,
                               .subscription_url = std::string(4096, 'u'),
                               .skipped_servers = parsed->skipped,
                               .selected_server_id = "server-1",
                               .servers = std::move(parsed->servers)};
    ASSERT_TRUE(save_subscription(paths_, largest).has_value());
    // Each \x01 grows to six bytes when stored, so the file is well above 6 MiB (6 << 20) though
    // the body was 1 MiB.
    EXPECT_GT(std::filesystem::file_size(file()), std::uintmax_t{6} << 20);
    // The read bound stays more than five times the largest file a save produces.
    EXPECT_LT(std::filesystem::file_size(file()) * 5, MAX_STORED_SUBSCRIPTION_BYTES);
    const auto loaded = load_subscription(paths_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    EXPECT_TRUE(*loaded == largest);

    // One byte past the bound is no file of the program's, whatever it holds.
    std::filesystem::resize_file(file(), MAX_STORED_SUBSCRIPTION_BYTES + 1);
    const auto past = load_subscription(paths_);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error(), (Error{std::string(messages::CORRUPT), ErrorKind::corrupt}));
}

// The bytes this thread has read through the system so far, as the system counts them.
std::uint64_t bytes_read_by_this_thread() {
    // On Linux each line reads "key: value"; rchar counts bytes that this thread's read calls
    // returned, whether or not they came from disk.
    std::ifstream io("/proc/thread-self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    // A non-void function cannot use a fatal assertion, so the failure is recorded and 0 is
    // returned.
    ADD_FAILURE() << "the system does not count this thread's reads";
    return 0;
}

TEST_F(StoredSubscriptionTest, AFilePastTheBoundIsRefusedByItsSizeBeforeAByteIsRead) {
    // A sparse file one byte past the bound: its size costs nothing to make, and reading it
    // would cost the whole bound.
    write_bytes(file(), "");
    // Resizing an empty file leaves it sparse, so it reads as zeros without taking space on disk.
    std::filesystem::resize_file(file(), MAX_STORED_SUBSCRIPTION_BYTES + 1);
    const std::uint64_t before = bytes_read_by_this_thread();
    const auto loaded = load_subscription(paths_);
    const std::uint64_t read = bytes_read_by_this_thread() - before;
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), (Error{std::string(messages::CORRUPT), ErrorKind::corrupt}));
    // What reading the count itself takes, and nothing of the file.
    EXPECT_LT(read, std::uint64_t{4096});
}

TEST_F(StoredSubscriptionTest, ReadAndPathFailures) {
    // Opening a directory as the file fails, and the message is READ_FAILED followed by ": " and
    // the cause.
    std::filesystem::create_directories(file());  // a directory where the file should be
    auto loaded = load_subscription(paths_);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().message.starts_with(std::string(messages::READ_FAILED) + ": "))
        << loaded.error().message;

    // The folder lookup fails, so both load and save report NO_DATA_DIR followed by the lookup's
    // own message.
    const AppPaths no_folder("com.quelmora.vpn", [](platform::KnownFolder) {
        return Result<std::filesystem::path>(fail("no home"));
    });
    const std::string no_dir = std::string(messages::NO_DATA_DIR) + ": no home";
    EXPECT_EQ(load_subscription(no_folder).error().message, no_dir);
    EXPECT_EQ(save_subscription(no_folder, golden_record()).error().message, no_dir);
    EXPECT_EQ(subscription_path(paths_), file());
}

TEST_F(StoredSubscriptionTest, SaveFailuresWithRealFiles) {
    // A file where the data directory should be.
    write_bytes(data_dir(), "not a directory");
    auto saved = save_subscription(paths_, golden_record());
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().message.starts_with(std::string(messages::CREATE_DIR_FAILED) + ": "))
        << saved.error().message;
    // Removed so that the second half can create the directory.
    std::filesystem::remove(data_dir());

    // A directory at the temporary name; the stored file stays as it was.
    write_bytes(file(), "previous");
    // A directory at the temporary name makes creating the temporary file fail before the stored
    // file is touched.
    std::filesystem::create_directories(temporary());
    saved = save_subscription(paths_, golden_record());
    ASSERT_FALSE(saved.has_value());
    EXPECT_TRUE(saved.error().message.starts_with(std::string(messages::CREATE_FILE_FAILED) + ": "))
        << saved.error().message;
    EXPECT_EQ(read_bytes(file()), "previous");
}

TEST_F(StoredSubscriptionTest, ActivationWithoutATemporaryFileLeavesTheTargetAlone) {
    write_bytes(file(), "previous");
    // Activation renames the temporary file over the target, so with no temporary file it fails
    // and the target keeps its content.
    auto activated = activate_subscription_file(temporary(), file());
    ASSERT_FALSE(activated.has_value());
    EXPECT_TRUE(
        activated.error().message.starts_with(std::string(messages::ACTIVATE_FAILED) + ": "))
        << activated.error().message;
    EXPECT_EQ(read_bytes(file()), "previous");
}

// File operations that fail, or cut the process off, at one numbered step of a save:
// 0 create, 1 write the record, 2 write the line feed, 3 flush, 4 rename, 5 just after it.
class BrokenOps final : public files::FileOps {
  public:
    enum class Mode { fail, cut_off };
    // step picks which numbered step breaks, and mode says whether that step returns an error or
    // ends the process.
    BrokenOps(int step, Mode mode) : step_(step), mode_(mode) {}

    Result<platform::WritableFile> create(const std::filesystem::path& path) override {
        if (auto broken = at(0))
            return std::unexpected(*broken);
        return FileOps::create(path);
    }
    Result<> write(platform::WritableFile& file, std::string_view bytes) override {
        // The first write call counts as step 1 (the record) and every later call as step 2 (the
        // line feed).
        if (auto broken = at(writes_++ == 0 ? 1 : 2))
            return std::unexpected(*broken);
        return FileOps::write(file, bytes);
    }
    Result<> sync(platform::WritableFile& file) override {
        if (auto broken = at(3))
            return std::unexpected(*broken);
        return FileOps::sync(file);
    }
    Result<> rename_replacing(const std::filesystem::path& from,
                              const std::filesystem::path& to) override {
        if (auto broken = at(4))
            return std::unexpected(*broken);
        auto renamed = FileOps::rename_replacing(from, to);
        // Step 5 comes after a finished rename. In fail mode its error is dropped, so only cut_off
        // has an effect here.
        at(5);
        return renamed;
    }

  private:
    std::optional<Error> at(int step) {
        if (step != step_)
            return std::nullopt;
        if (mode_ == Mode::cut_off)
            ::_exit(0);
        return Error{"injected"};
    }
    int step_;
    Mode mode_;
    int writes_ = 0;
};

TEST_F(StoredSubscriptionTest, WriteAndFlushFailuresLeaveTheTemporaryFileBesideTheOldOne) {
    const std::string previous = "previous content";
    struct Case {
        int step;
        std::string_view message;
    };
    const Case cases[] = {
        {0, messages::CREATE_FILE_FAILED}, {1, messages::WRITE_FAILED},
        {2, messages::FINISH_FAILED},      {3, messages::SYNC_FAILED},
        {4, messages::ACTIVATE_FAILED},
    };
    for (const Case& c : cases) {
        write_bytes(file(), previous);
        // Each case starts with no temporary file, so its presence afterwards shows what the save
        // left.
        std::filesystem::remove(temporary());
        BrokenOps ops(c.step, BrokenOps::Mode::fail);
        auto saved = save_subscription(paths_, golden_record(), ops);
        ASSERT_FALSE(saved.has_value()) << c.step;
        EXPECT_EQ(saved.error().message, std::string(c.message) + ": injected");
        EXPECT_EQ(read_bytes(file()), previous) << c.step;
        // Once creation has succeeded (step > 0), a failure leaves the temporary file in place,
        // even when the rename fails.
        EXPECT_EQ(std::filesystem::exists(temporary()), c.step > 0) << c.step;
    }
}

TEST_F(StoredSubscriptionTest, AnInterruptionAtAnyStepLeavesAWholeFile) {
    // Differs from the golden text only in its selection, so it loads and can be told apart from
    // the new file.
    const std::string previous =
        golden_with("\"selected_server_id\":\"server-2\"", "\"selected_server_id\":\"server-1\"");
    for (int step = 0; step <= 5; ++step) {
        write_bytes(file(), previous);
        // The block runs in a child process. Exit code 0 comes only from the cut-off step, while
        // reaching the end gives 1 and fails the check.
        EXPECT_EXIT(
            {
                BrokenOps ops(step, BrokenOps::Mode::cut_off);
                (void)save_subscription(paths_, golden_record(), ops);
                ::_exit(1);  // not reached when the step was cut off
            },
            ::testing::ExitedWithCode(0), "")
            << step;
        // Up to the rename (steps 0–4) the old file is intact; at step 5 the rename has landed and
        // the file is the new golden one.
        EXPECT_EQ(read_bytes(file()), step <= 4 ? previous : golden_text()) << step;
        auto loaded = load_subscription(paths_);
        EXPECT_TRUE(loaded.has_value() && loaded->has_value()) << step;
    }
}

TEST(FindSelectedServer, FirstExactMatch) {
    StoredSubscription record;
    // The outbounds are plain numbers, since only ids and names matter here. Two servers share id
    // "b".
    record.servers = {{"a", "first", "p", 1}, {"b", "second", "p", 2}, {"b", "third", "p", 3}};
    record.selected_server_id = "b";
    // The first exact match wins, so "b" gives "second", not "third", and "B" matches nothing.
    EXPECT_EQ(find_selected_server(record)->name, "second");
    record.selected_server_id = "B";
    EXPECT_FALSE(find_selected_server(record).has_value());
}

}  // namespace
}  // namespace tovrin::subscription
