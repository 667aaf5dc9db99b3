#pragma once

// One call of the page, as the shell hands it on: the command name, the argument object, who
// called, and the channel that answers the call.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "common/json.hpp"
#include "common/runtime.hpp"
#include "shell/access_table.hpp"

namespace tovrin::shell {

// The answer to one call: the JSON text of the value, or the error text.
struct Reply {
    bool ok = false;
    std::string text;

    friend bool operator==(const Reply&, const Reply&) = default;
};

// Where answers go. The shell's sink hands them to the main thread in the order they arrive.
class ReplySink {
  public:
    virtual ~ReplySink() = default;
    virtual void deliver(Reply reply) = 0;
};

// The shell's sink: every answer goes through the main queue, so the page receives answers in
// the order in which the calls finished, and `on_main` runs on the main thread. An answer given
// on the main thread is delivered before `deliver` returns, after those queued before it.
class QueuedReplySink final : public ReplySink {
  public:
    QueuedReplySink(runtime::MainQueue& main, std::function<void(Reply)> on_main)
        : main_(main), on_main_(std::move(on_main)) {}
    void deliver(Reply reply) override;

  private:
    runtime::MainQueue& main_;
    std::function<void(Reply)> on_main_;
};

// Answers one call at most once; further answers are dropped. A channel destroyed without an
// answer leaves the call unanswered, as for a call still running when the program ends.
class ReplyChannel {
  public:
    ReplyChannel() = default;
    explicit ReplyChannel(std::shared_ptr<ReplySink> sink) : sink_(std::move(sink)) {}
    ReplyChannel(ReplyChannel&&) noexcept = default;
    ReplyChannel& operator=(ReplyChannel&&) noexcept = default;
    ReplyChannel(const ReplyChannel&) = delete;
    ReplyChannel& operator=(const ReplyChannel&) = delete;

    void resolve(const json::Record& value);
    void reject(std::string message);
    void answer(Result<json::Record> result);
    bool answered() const { return sink_ == nullptr; }

  private:
    std::shared_ptr<ReplySink> sink_;
};

// clang-tidy 16 takes the implicit default constructor for noexcept; json::Value's constructor
// may throw, and so may this one.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct Invocation {
    std::string name;
    json::Value args;  // the argument object as the page sent it
    ReplyChannel reply;
    Caller caller;
};

// The page's arguments, read by exact key and JSON type. A missing key, an argument value that
// is not an object, and a value of another type (null included) are errors naming the key and
// the command.
Result<std::string> read_string(const Invocation& invocation, std::string_view key);
Result<std::vector<std::string>> read_string_array(const Invocation& invocation,
                                                   std::string_view key);

}  // namespace tovrin::shell
