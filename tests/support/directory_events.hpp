#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin::test_support {

// What happened to the entries of one directory while it was watched, as the system reports it
// (inotify): which names were created, written, closed after writing, renamed or deleted, in the
// order it happened. Reading a file leaves no trace. Lets a test see how a file came to its name,
// which the file's final content cannot show.
class DirectoryEvents {
  public:
    explicit DirectoryEvents(const std::filesystem::path& dir);
    ~DirectoryEvents();
    DirectoryEvents(const DirectoryEvents&) = delete;
    DirectoryEvents& operator=(const DirectoryEvents&) = delete;

    // What happened to `name` since the watch began, each step once even when the system
    // reported it several times in a row: "created", "written", "closed after writing",
    // "renamed to <other name>", "renamed from <other name>", "renamed away" (out of the
    // directory), "deleted". Takes in what the system has reported so far.
    std::vector<std::string> history(std::string_view name);

  private:
    struct Event {
        std::uint32_t mask = 0;
        std::uint32_t cookie = 0;
        std::string name;
    };
    void take_reported();

    int descriptor_ = -1;
    std::vector<Event> events_;
};

}  // namespace tovrin::test_support
