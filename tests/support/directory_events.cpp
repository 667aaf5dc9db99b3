/*
 * Opens a non-blocking inotify descriptor at construction and watches one directory for the six
 * event kinds in WATCHED. history first drains every queued record into events_, which is never
 * cleared. It then turns the records for one name into step words, pairing the two halves of a
 * rename through their shared cookie.
 */
#include "support/directory_events.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace tovrin::test_support {

namespace {

// Access and close-without-write are left out, which is why reading a file records nothing.
constexpr std::uint32_t WATCHED =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;

}  // namespace

DirectoryEvents::DirectoryEvents(const std::filesystem::path& dir)
    : descriptor_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // A failed watch is reported as a non-fatal test failure. The object stays usable but records
    // nothing.
    if (descriptor_ < 0 || ::inotify_add_watch(descriptor_, dir.c_str(), WATCHED) < 0) {
        ADD_FAILURE() << "cannot watch " << dir << ": " << std::strerror(errno);
    }
}

DirectoryEvents::~DirectoryEvents() {
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

void DirectoryEvents::take_reported() {
    // The system queues an event while the call that caused it runs, so everything done before
    // this call is here to be read.
    alignas(inotify_event) char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(descriptor_, buffer, sizeof buffer);
        // A read interrupted by a signal is retried rather than taken as an empty queue.
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return;
        }
        for (ssize_t at = 0; at < got;) {
            inotify_event header{};
            // Records have variable length, so the header is copied out to read it with correct
            // alignment.
            std::memcpy(&header, buffer + at, sizeof header);
            if ((header.mask & IN_Q_OVERFLOW) != 0) {
                ADD_FAILURE() << "the system dropped directory events";
            }
            const char* name = buffer + at + static_cast<ssize_t>(sizeof header);
            events_.push_back(
                {header.mask, header.cookie,
                 header.len > 0 ? std::string(name, ::strnlen(name, header.len)) : std::string()});
            at += static_cast<ssize_t>(sizeof header + header.len);
        }
    }
}

std::vector<std::string> DirectoryEvents::history(std::string_view name) {
    take_reported();
    // Searches all recorded events, earlier or later, and returns the first with the cookie and
    // the other half's bit.
    const auto partner = [&](std::uint32_t cookie, std::uint32_t mask) -> const Event* {
        for (const Event& other : events_) {
            if (other.cookie == cookie && (other.mask & mask) != 0) {
                return &other;
            }
        }
        return nullptr;
    };
    std::vector<std::string> steps;
    for (const Event& event : events_) {
        if (event.name != name) {
            continue;
        }
        std::string step;
        // The if-chain turns each record into one word, with created taking precedence over
        // written, and so on down the chain.
        if ((event.mask & IN_CREATE) != 0) {
            step = "created";
        } else if ((event.mask & IN_MODIFY) != 0) {
            step = "written";
        } else if ((event.mask & IN_CLOSE_WRITE) != 0) {
            step = "closed after writing";
        } else if ((event.mask & IN_DELETE) != 0) {
            step = "deleted";
        } else if ((event.mask & IN_MOVED_FROM) != 0) {
            const Event* to = partner(event.cookie, IN_MOVED_TO);
            step = to ? "renamed to " + to->name : "renamed away";
        } else if ((event.mask & IN_MOVED_TO) != 0) {
            const Event* from = partner(event.cookie, IN_MOVED_FROM);
            step = from ? "renamed from " + from->name : "renamed from elsewhere";
        } else {
            continue;
        }
        // Only consecutive repeats collapse. For example, written, written, closed gives two
        // steps, while written, closed, written keeps all three.
        if (steps.empty() || steps.back() != step) {
            steps.push_back(std::move(step));
        }
    }
    return steps;
}

}  // namespace tovrin::test_support
