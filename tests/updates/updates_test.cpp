/*
 * Tests the Updates state machine through its public calls and checks each result as the JSON that
 * serialize_update_status produces. It also tests the cancel channel, the single-permit operation
 * lock and the guard that repairs state when a task unwinds. The helpers check and download replay
 * the usual call sequences. The first is set_checking then record_check_result. The second is
 * begin_download, a progress report, an optional cancel, then finish_download. Each table case
 * starts from a fresh Updates, so cases share no state.
 */
#include "updates/updates.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/minisign_signer.hpp"

namespace tovrin::updates {
namespace {

using namespace std::chrono_literals;

// Comparing the whole status at once also pins down fields a case does not mention, such as
// received and total.
std::string json_of(const Updates& updates) {
    return json::to_text(serialize_update_status(updates.current_status()));
}

// Every field but version and notes is fixed, and the version feeds the download URL, so two
// records built here compare equal exactly when version and notes match.
UpdateRecord record(std::string version, std::optional<std::string> notes = "Исправления") {
    UpdateRecord found;
    found.current_version = "0.2.16";
    found.version = std::move(version);
    found.notes = std::move(notes);
    found.download_url = "https://updates.example/tovrin-" + found.version + ".exe";
    found.signature = "c2lnbmF0dXJl";
    found.target = "windows-x86_64";
    return found;
}

// Settings that update_status accepts as a usable channel: an https endpoint and the public key of
// a default TestSigner.
PluginSettings valid_channel() {
    return {{"updater",
             {{"endpoints", {"https://updates.example/latest.json"}},
              {"pubkey", test_support::TestSigner().pubkey()}}}};
}

// A download that got `received` of `total` bytes, then ended with `outcome`.
void download(Updates& updates, DownloadOutcome outcome, bool cancel = false) {
    // The receiver is dropped when this returns. Progress is always 40 of 100, which is why every
    // case using download expects received 40 and total 100.
    auto [sender, receiver] = cancel_channel();
    updates.begin_download(std::move(sender));
    updates.record_progress(40, 100);
    // Cancelling before finish_download tests that a cancel overrides whatever outcome arrives
    // after it.
    if (cancel) {
        updates.signal_cancel();
    }
    updates.finish_download(std::move(outcome));
}

void check(Updates& updates, CheckOutcome outcome) {
    updates.set_checking();
    updates.record_check_result(std::move(outcome));
}

TEST(UpdateState, Transitions) {
    // The error an operation leaves when it ends without recording an outcome.
    const std::string interrupted = "Операция обновления прервана. Попробуйте ещё раз.";
    struct Case {
        const char* name;
        std::function<void(Updates&)> steps;
        std::string expected;
    };
    // enabled is false only before anything happens and after a poll finds no usable channel; the
    // first check turns it on.
    const std::vector<Case> cases{
        {"fresh", [](Updates&) {},
         R"({"enabled":false,"phase":"idle","version":null,"notes":null,"received":0,"total":null,"error":null})"},
        {"checking", [](Updates& u) { u.set_checking(); },
         R"({"enabled":true,"phase":"checking","version":null,"notes":null,"received":0,"total":null,"error":null})"},
        {"found", [](Updates& u) { check(u, record("0.3.0")); },
         R"({"enabled":true,"phase":"available","version":"0.3.0","notes":"Исправления","received":0,"total":null,"error":null})"},
        {"found without notes", [](Updates& u) { check(u, record("0.3.0", std::nullopt)); },
         R"({"enabled":true,"phase":"available","version":"0.3.0","notes":null,"received":0,"total":null,"error":null})"},
        {"nothing newer", [](Updates& u) { check(u, std::optional<UpdateRecord>()); },
         R"({"enabled":true,"phase":"current","version":null,"notes":null,"received":0,"total":null,"error":null})"},
        {"failed check with nothing on record", [](Updates& u) { check(u, fail("сбой")); },
         R"({"enabled":true,"phase":"idle","version":null,"notes":null,"received":0,"total":null,"error":"сбой"})"},
        {"failed check keeps the earlier update",
         [](Updates& u) {
             // A failed check keeps the earlier record and phase and only adds the error.
             check(u, record("0.3.0"));
             check(u, fail("сбой"));
         },
         R"({"enabled":true,"phase":"available","version":"0.3.0","notes":"Исправления","received":0,"total":null,"error":"сбой"})"},
        {"nothing newer forgets the earlier update",
         [](Updates& u) {
             // A check that finds nothing newer drops the earlier record and moves to current.
             check(u, record("0.3.0"));
             check(u, std::optional<UpdateRecord>());
         },
         R"({"enabled":true,"phase":"current","version":null,"notes":null,"received":0,"total":null,"error":null})"},
        {"a check that did not record leaves idle",
         [](Updates& u) {
             // end_operation stands for the guard at the end of a task. With no outcome recorded,
             // it sets the interrupted error and falls back to idle, or to available when a record
             // is held.
             u.set_checking();
             u.end_operation();
         },
         R"({"enabled":true,"phase":"idle","version":null,"notes":null,"received":0,"total":null,"error":")" +
             interrupted + R"("})"},
        {"a check that did not record keeps an earlier update",
         [](Updates& u) {
             check(u, record("0.3.0"));
             u.set_checking();
             u.end_operation();
         },
         R"({"enabled":true,"phase":"available","version":"0.3.0","notes":"Исправления","received":0,"total":null,"error":")" +
             interrupted + R"("})"},
        {"downloading",
         [](Updates& u) {
             check(u, record("0.3.0"));
             u.begin_download(cancel_channel().first);
             // A null total serializes as null while received is still reported.
             u.record_progress(10, std::nullopt);
         },
         R"({"enabled":true,"phase":"downloading","version":"0.3.0","notes":"Исправления","received":10,"total":null,"error":null})"},
        {"downloaded",
         [](Updates& u) {
             check(u, record("0.3.0"));
             download(u, PackageBytes::copy_of("bytes"));
         },
         R"({"enabled":true,"phase":"ready","version":"0.3.0","notes":"Исправления","received":40,"total":100,"error":null})"},
        {"failed download",
         [](Updates& u) {
             check(u, record("0.3.0"));
             download(u, fail("Загрузка прервалась. Попробуйте ещё раз."));
         },
         R"({"enabled":true,"phase":"available","version":"0.3.0","notes":"Исправления","received":40,"total":100,"error":"Загрузка прервалась. Попробуйте ещё раз."})"},
        {"cancelled download shows no message, whatever the outcome",
         [](Updates& u) {
             check(u, record("0.3.0"));
             download(u, fail("hidden"), true);
         },
         R"({"enabled":true,"phase":"available","version":"0.3.0","notes":"Исправления","received":40,"total":100,"error":null})"},
        {"a cancel that arrives as the transfer completes still wins",
         [](Updates& u) {
             check(u, record("0.3.0"));
             // The transfer succeeded, yet the earlier cancel sends the state back to available
             // with no package and no error.
             download(u, PackageBytes::copy_of("bytes"), true);
         },
         R"({"enabled":true,"phase":"available","version":"0.3.0","notes":"Исправления","received":40,"total":100,"error":null})"},
        {"a download that did not record",
         [](Updates& u) {
             check(u, record("0.3.0"));
             u.begin_download(cancel_channel().first);
             // Progress reached before the interruption stays visible.
             u.record_progress(7, 9);
             u.end_operation();
         },
         R"({"enabled":true,"phase":"available","version":"0.3.0","notes":"Исправления","received":7,"total":9,"error":")" +
             interrupted + R"("})"},
        {"the guard does nothing once the outcome is recorded",
         [](Updates& u) {
             check(u, record("0.3.0"));
             // After a recorded outcome, the guard leaves both state and error as they are.
             u.end_operation();
         },
         R"({"enabled":true,"phase":"available","version":"0.3.0","notes":"Исправления","received":0,"total":null,"error":null})"},
        {"installing",
         [](Updates& u) {
             check(u, record("0.3.0"));
             download(u, PackageBytes::copy_of("bytes"));
             // set_installing clears the error left by this set_ready_with_message, as the null
             // error in the expected status shows.
             u.set_ready_with_message("прежняя");
             u.set_installing();
         },
         R"({"enabled":true,"phase":"installing","version":"0.3.0","notes":"Исправления","received":40,"total":100,"error":null})"},
        {"failed install",
         [](Updates& u) {
             check(u, record("0.3.0"));
             download(u, PackageBytes::copy_of("bytes"));
             u.set_installing();
             // A failed install returns to ready with the message as the error and keeps progress
             // and record.
             u.set_ready_with_message("Не удалось установить обновление. Попробуйте ещё раз.");
         },
         R"({"enabled":true,"phase":"ready","version":"0.3.0","notes":"Исправления","received":40,"total":100,"error":"Не удалось установить обновление. Попробуйте ещё раз."})"},
        {"a check while a package is held is not made",
         [](Updates& u) {
             check(u, record("0.3.0"));
             download(u, PackageBytes::copy_of("bytes"));
             // While a package is held, status_if_package_held returns a status, which signals
             // that the check is skipped; the state stays unchanged.
             ASSERT_TRUE(u.status_if_package_held());
         },
         R"({"enabled":true,"phase":"ready","version":"0.3.0","notes":"Исправления","received":40,"total":100,"error":null})"},
        {"a poll with a valid channel keeps a download's progress",
         [](Updates& u) {
             check(u, record("0.3.0"));
             u.begin_download(cancel_channel().first);
             u.record_progress(10, 20);
             // A poll with a usable channel leaves an operation in progress untouched.
             update_status(valid_channel(), u);
         },
         R"({"enabled":true,"phase":"downloading","version":"0.3.0","notes":"Исправления","received":10,"total":20,"error":null})"},
        {"a poll without a channel disables and keeps the error",
         [](Updates& u) {
             check(u, fail("сбой"));
             // With no channel, the poll switches to disabled and clears the version, yet the
             // earlier error survives.
             update_status({}, u);
         },
         R"({"enabled":false,"phase":"disabled","version":null,"notes":null,"received":0,"total":null,"error":"сбой"})"},
        {"a poll with an invalid channel shows its message",
         [](Updates& u) {
             // An http endpoint is rejected, and its message becomes the error.
             update_status({{"updater", {{"endpoints", {"http://x.example/"}}}}}, u);
         },
         R"({"enabled":false,"phase":"disabled","version":null,"notes":null,"received":0,"total":null,"error":"Некорректный адрес обновлений"})"},
        {"a cancel without a download changes nothing",
         [](Updates& u) {
             check(u, record("0.3.0"));
             // With no download running, cancel_update leaves the available state alone.
             cancel_update(u);
         },
         R"({"enabled":true,"phase":"available","version":"0.3.0","notes":"Исправления","received":0,"total":null,"error":null})"},
    };
    for (const Case& c : cases) {
        Updates updates;
        c.steps(updates);
        EXPECT_EQ(json_of(updates), c.expected) << c.name;
    }
}

TEST(UpdateState, RecordAndPackage) {
    Updates updates;
    check(updates, record("0.3.0"));
    download(updates, PackageBytes::copy_of("first"));
    // downloaded_update pairs the record (first) with the package bytes (second).
    auto held = updates.downloaded_update();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->first, record("0.3.0"));
    EXPECT_EQ(held->second->view(), "first");

    // A failed install keeps both, so the install can be tried again.
    updates.set_installing();
    updates.set_ready_with_message("ошибка");
    ASSERT_TRUE(updates.downloaded_update());

    // A new download drops the package at its start; a cancelled one leaves none.
    auto [sender, receiver] = cancel_channel();
    // Starting a download drops the held package at once, before any bytes arrive.
    updates.begin_download(std::move(sender));
    EXPECT_FALSE(updates.downloaded_update());
    updates.signal_cancel();
    // Once cancelled, the completed bytes are discarded, but the record is kept as the pending
    // update.
    updates.finish_download(PackageBytes::copy_of("second"));
    EXPECT_FALSE(updates.downloaded_update());
    EXPECT_EQ(updates.pending_update(), record("0.3.0"));

    // A later check that finds nothing forgets the record.
    check(updates, std::optional<UpdateRecord>());
    EXPECT_FALSE(updates.pending_update());
}

TEST(UpdateState, NotesAreCutToFourThousandCharacters) {
    std::string letters;
    // 5000 copies of a two-byte UTF-8 letter make 10000 bytes and 5000 characters. Cut to 4000
    // characters, the status notes are 8000 bytes.
    for (int i = 0; i < 5000; ++i) {
        letters += "ж";
    }
    Updates updates;
    check(updates, record("1.0.0", letters));
    const auto notes = updates.current_status().notes;
    ASSERT_TRUE(notes);
    EXPECT_EQ(notes->size(), 8000u);
    EXPECT_EQ(*notes, letters.substr(0, 8000));
    // Whole notes of the record stay as they came.
    EXPECT_EQ(updates.pending_update()->notes, letters);

    // Notes of exactly 4000 characters pass through uncut. In the next check, the first three code
    // points take 1 + 2 + 4 = 7 bytes, stopping before b.
    const std::string exact = letters.substr(0, 8000);
    check(updates, record("1.0.0", exact));
    EXPECT_EQ(updates.current_status().notes, exact);
    // Mixed widths are counted in characters, not bytes.
    EXPECT_EQ(first_code_points("aж😀b", 3), "aж😀");
}

TEST(CancelChannel, Rules) {
    {
        // A fresh channel reads as unchanged with value false; one send marks the receiver changed
        // and sets the stored value.
        auto [sender, receiver] = cancel_channel();
        EXPECT_FALSE(receiver.changed());
        EXPECT_FALSE(sender.value());
        EXPECT_TRUE(sender.send(true));
        EXPECT_TRUE(receiver.changed());
        EXPECT_TRUE(sender.value());
    }
    {
        // A send made once the receiver is gone fails and stores nothing.
        auto [sender, receiver] = cancel_channel();
        { CancelReceiver gone = std::move(receiver); }
        EXPECT_FALSE(sender.send(true));
        EXPECT_FALSE(sender.value());
    }
    {
        // Dropping the sender wakes a waiting receiver.
        auto [sender, receiver] = cancel_channel();
        // The sender is moved into the thread and destroyed there after 50 ms. wait_for must
        // return true from that drop long before its 10 s limit, and the 5 s bound leaves room for
        // a slow machine.
        std::thread dropper([moved = std::move(sender)]() mutable {
            std::this_thread::sleep_for(50ms);
            CancelSender gone = std::move(moved);
        });
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(receiver.wait_for(10s));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        dropper.join();
    }
}

TEST(OperationLockTest, OnePermitReleasedFromAnyThread) {
    const auto lock = std::make_shared<OperationLock>();
    // try_lock returns an optional guard: the first attempt gets the only permit, and a second
    // fails while it is held.
    auto first = OperationLock::try_lock(lock);
    ASSERT_TRUE(first);
    EXPECT_FALSE(OperationLock::try_lock(lock));
    // The guard is released on another thread, after which the permit can be taken again.
    std::thread([moved = std::move(*first)]() mutable { moved.release(); }).join();
    auto again = OperationLock::try_lock(lock);
    EXPECT_TRUE(again);
}

TEST(UpdateOperationGuardTest, RepairsTheStateWhenTheTaskUnwinds) {
    Updates updates;
    check(updates, record("0.3.0"));
    try {
        // The guard is destroyed while the exception unwinds, with the download begun but no
        // outcome recorded, so it must put the state back to available with the interrupted error.
        UpdateOperationGuard guard(updates);
        updates.begin_download(cancel_channel().first);
        throw std::runtime_error("fault in the task");
    } catch (const std::runtime_error&) {
    }
    const UpdateStatus status = updates.current_status();
    EXPECT_EQ(status.phase, UpdatePhase::available);
    EXPECT_EQ(status.error, "Операция обновления прервана. Попробуйте ещё раз.");
}

}  // namespace
}  // namespace tovrin::updates
