/*
 * Implements the application handle over the shared AppShared state. The set of window labels is
 * guarded by windows_mutex. Work that must run on the main thread goes through run_on_main, which
 * runs it at once when already there and posts it otherwise.
 */
#include "shell/app_handle.hpp"

#include <future>

namespace tovrin::shell {

std::optional<WindowRef> AppHandle::window(std::string_view label) const {
    std::lock_guard lock(shared_->windows_mutex);
    if (!shared_->windows.contains(label)) {
        return std::nullopt;
    }
    return WindowRef(*this, std::string(label));
}

void AppHandle::emit(std::string_view event, json::Value payload) const {
    // The lambda holds its own copy of the shared pointer, so the state outlives the handle. host
    // stays null until the event loop sets it, and events emitted before then are dropped.
    run_on_main([shared = shared_, event = std::string(event), payload = std::move(payload)] {
        if (shared->host != nullptr) {
            shared->host->emit(event, payload);
        }
    });
}

Result<> AppHandle::open_url(std::string_view url) const {
    if (!shared_->opener) {
        return fail("no URL opener is set up");
    }
    return shared_->opener->open_url(url);
}

Result<> AppHandle::restart() const {
    return platform::restart_process();
}

void AppHandle::release_plugins(std::chrono::milliseconds limit) const {
    // The promise sits in a shared_ptr so the posted work can still set it after this call has
    // given up waiting.
    auto released = std::make_shared<std::promise<void>>();
    std::future<void> done = released->get_future();
    run_on_main([shared = shared_, released] {
        if (shared->release_plugins) {
            shared->release_plugins();
        }
        released->set_value();
    });
    // Returns after `limit` even when the work has not run yet. When called on the main thread,
    // the work has already run inline.
    done.wait_for(limit);
}

void AppHandle::run_on_main(std::function<void()> work) const {
    if (shared_->main.on_main_thread()) {
        work();
    } else {
        shared_->main.post(std::move(work));
    }
}

void AppHandle::window_opened(std::string_view label) {
    std::lock_guard lock(shared_->windows_mutex);
    // A label that is already present is left as it is.
    shared_->windows.emplace(label);
}

void AppHandle::window_closed(std::string_view label) {
    std::lock_guard lock(shared_->windows_mutex);
    if (const auto at = shared_->windows.find(label); at != shared_->windows.end()) {
        shared_->windows.erase(at);
    }
}

void AppHandle::raise_window(std::string label) const {
    // Existence is checked when the work runs, and the mutex is released before the host is
    // called.
    run_on_main([shared = shared_, label = std::move(label)] {
        bool exists = false;
        {
            std::lock_guard lock(shared->windows_mutex);
            exists = shared->windows.contains(label);
        }
        if (exists && shared->host != nullptr) {
            shared->host->raise_window(label);
        }
    });
}

void WindowRef::raise() const {
    app_.raise_window(label_);
}

}  // namespace tovrin::shell
