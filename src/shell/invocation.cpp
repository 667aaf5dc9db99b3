/*
 * Answers to page calls travel from a ReplyChannel to a ReplySink, and QueuedReplySink routes them
 * through the main queue; the helpers below also read typed arguments from a call. A channel drops
 * its sink on its first answer, which is how every later answer gets ignored. read_string and
 * read_string_array share one key lookup and differ only in the type they accept.
 */
#include "shell/invocation.hpp"

#include "shell/messages.hpp"

namespace tovrin::shell {

void QueuedReplySink::deliver(Reply reply) {
    // The task holds its own copy of on_main_, so it does not depend on the sink outliving the
    // queued work.
    main_.post(
        [on_main = on_main_, reply = std::move(reply)]() mutable { on_main(std::move(reply)); });
    if (main_.on_main_thread()) {
        main_.drain();
    }
}

void ReplyChannel::resolve(const json::Record& value) {
    // std::exchange clears sink_ before delivery, so answered() is already true and any second
    // resolve or reject finds null; the local copy keeps the sink alive through deliver.
    if (auto sink = std::exchange(sink_, nullptr)) {
        sink->deliver(Reply{true, json::to_text(value)});
    }
}

void ReplyChannel::reject(std::string message) {
    if (auto sink = std::exchange(sink_, nullptr)) {
        sink->deliver(Reply{false, std::move(message)});
    }
}

void ReplyChannel::answer(Result<json::Record> result) {
    if (result) {
        resolve(*result);
    } else {
        reject(std::move(result.error().message));
    }
}

namespace {

// A non-object argument value is reported the same way as an absent key.
Result<const json::Value*> argument(const Invocation& invocation, std::string_view key) {
    if (!invocation.args.is_object()) {
        return fail(messages::invalid_argument(invocation.name, key, "missing key"));
    }
    const auto at = invocation.args.find(key);
    if (at == invocation.args.end()) {
        return fail(messages::invalid_argument(invocation.name, key, "missing key"));
    }
    // The pointer refers into invocation.args and is valid only while that invocation is
    // unchanged.
    return &*at;
}

}  // namespace

Result<std::string> read_string(const Invocation& invocation, std::string_view key) {
    auto value = argument(invocation, key);
    if (!value) {
        // The error is rewrapped because the two Result types differ.
        return std::unexpected(value.error());
    }
    if (!(*value)->is_string()) {
        return fail(messages::invalid_argument(invocation.name, key, "expected a string"));
    }
    return (*value)->get<std::string>();
}

Result<std::vector<std::string>> read_string_array(const Invocation& invocation,
                                                   std::string_view key) {
    auto value = argument(invocation, key);
    if (!value) {
        return std::unexpected(value.error());
    }
    const json::Value& array = **value;
    const auto wrong = [&] {
        return fail(
            messages::invalid_argument(invocation.name, key, "expected an array of strings"));
    };
    if (!array.is_array()) {
        return wrong();
    }
    std::vector<std::string> items;
    items.reserve(array.size());
    // Any one non-string element rejects the whole array, with no partial list; an empty array
    // gives an empty vector.
    for (const json::Value& item : array) {
        if (!item.is_string()) {
            return wrong();
        }
        items.push_back(item.get<std::string>());
    }
    return items;
}

}  // namespace tovrin::shell
