#pragma once

// The gate every message of the page passes before any code runs for it. A message is the text
// the page-side script posts: {"cmd": text, "args": value, "key": text}. The gate lets a call
// through only when it carries this launch's key and comes from the embedded page; a call of one
// of the shell's own commands must also hold a grant of the access table for the calling window.
// Everything else is refused with the text the page receives.

#include <expected>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "common/json.hpp"
#include "shell/access_table.hpp"

namespace tovrin::shell::bridge {

// The address the embedded page is served under; every address of the page starts with it.
inline constexpr std::string_view PAGE_SCHEME = "tovrin";
inline constexpr std::string_view PAGE_ORIGIN = "tovrin://localhost/";

// Whether `uri` is an address of the embedded page.
bool is_page_address(std::string_view uri);

// clang-tidy 16 takes the implicit default constructor for noexcept; json::Value's constructor
// may throw, and so may this one.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct PageMessage {
    std::string cmd;
    json::Value args;  // null when the message has none
    std::string key;
};

// Reads a message; one that is not such an object fails with the shell's invalid-message text.
Result<PageMessage> parse_page_message(std::string_view text);

// What the host knows of a message's sender: the address of the page now shown in the web view
// that received it, and the labels of that window and web view.
struct Sender {
    std::string_view page_address;
    std::string_view window;
    std::string_view webview;
};

class PageGate {
  public:
    PageGate(std::string launch_key, const AccessTable& access)
        : launch_key_(std::move(launch_key)), access_(&access) {}

    // The caller of an admitted call, or the rejection the page receives. A call without this
    // launch's key or from another page is refused whatever it names; a call of a shell command
    // is refused unless the access table grants it to the caller. A program command that passes
    // still has to be found by the command table.
    std::expected<Caller, std::string> admit(const PageMessage& message,
                                             const Sender& sender) const;

    const std::string& launch_key() const { return launch_key_; }

  private:
    std::string launch_key_;
    const AccessTable* access_;
};

}  // namespace tovrin::shell::bridge
