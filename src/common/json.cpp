#include "common/json.hpp"

#include <algorithm>
#include <unordered_set>

namespace tovrin::json {

std::string to_text(const Value& value) {
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

std::string to_text(const Record& record) {
    return record.dump(-1, ' ', false, Record::error_handler_t::replace);
}

namespace {

// A first pass over the text that nlohmann's own parser does not make: it limits the nesting and
// notes every object that repeats a key. It builds nothing.
class StrictChecker final : public nlohmann::json_sax<Value> {
  public:
    explicit StrictChecker(std::size_t max_nesting) : max_nesting_(max_nesting) {}

    bool null() override { return scalar(); }
    bool boolean(bool) override { return scalar(); }
    bool number_integer(number_integer_t) override { return scalar(); }
    bool number_unsigned(number_unsigned_t) override { return scalar(); }
    bool number_float(number_float_t, const string_t&) override { return scalar(); }
    bool string(string_t&) override { return scalar(); }
    bool binary(binary_t&) override { return scalar(); }

    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    bool key(string_t& name) override {
        Frame& frame = frames_.back();
        if (!frame.keys.insert(name).second && !frame.reported) {
            frame.reported = true;
            repeated_.push_back(pointer());
        }
        frame.key = name;
        return true;
    }

    bool parse_error(std::size_t, const std::string& last_token,
                     const nlohmann::detail::exception& error) override {
        error_ = error.what();
        (void)last_token;
        return false;
    }

    const std::string& error() const { return error_; }
    std::vector<std::string> take_repeated() { return std::move(repeated_); }

  private:
    struct Frame {
        bool object = false;
        std::size_t next_index = 0;  // arrays: the index of the next element
        std::string key;             // objects: the key of the current member
        std::unordered_set<std::string> keys;
        bool reported = false;
    };

    // A value is placed in its parent: an array element takes the next index.
    void place() {
        if (!frames_.empty() && !frames_.back().object) {
            frames_.back().key = std::to_string(frames_.back().next_index++);
        }
    }

    bool scalar() {
        place();
        return true;
    }

    bool open(bool object) {
        place();
        if (frames_.size() >= max_nesting_) {
            error_ = "nesting deeper than " + std::to_string(max_nesting_) + " levels";
            return false;
        }
        Frame frame;
        frame.object = object;
        frames_.push_back(std::move(frame));
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    // The JSON Pointer of the innermost open container.
    std::string pointer() const {
        std::string text;
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
            text.push_back('/');
            for (char c : frames_[i].key) {
                if (c == '~') {
                    text += "~0";
                } else if (c == '/') {
                    text += "~1";
                } else {
                    text.push_back(c);
                }
            }
        }
        return text;
    }

    std::size_t max_nesting_;
    std::vector<Frame> frames_;
    std::vector<std::string> repeated_;
    std::string error_;
};

}  // namespace

Result<StrictDocument> parse_strict(std::string_view text, std::size_t max_nesting) {
    // nlohmann's reader skips a byte-order mark without a word; RFC 8259 text has none.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return fail("byte-order mark before the JSON text");
    }
    // Its lexer also takes a NUL byte for the end of the input, so whatever follows one would go
    // unread. JSON text holds no NUL byte anywhere: outside a text value it is no token, inside
    // one it is a control character that must be escaped.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        return fail("a NUL byte at offset " + std::to_string(nul) + " of the JSON text");
    }

    StrictChecker checker(max_nesting);
    const bool ok = Value::sax_parse(text, &checker, Value::input_format_t::json, true, false);
    if (!ok) {
        return fail(checker.error().empty() ? std::string("malformed JSON text") : checker.error());
    }

    StrictDocument document;
    document.value = Value::parse(text, nullptr, false);
    if (document.value.is_discarded()) {
        return fail("malformed JSON text");
    }
    document.objects_with_repeated_keys = checker.take_repeated();
    return document;
}

std::optional<std::uint64_t> as_unsigned(const Value& value) {
    if (value.is_number_unsigned()) {
        return value.get<std::uint64_t>();
    }
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value >= 0) {
            return static_cast<std::uint64_t>(signed_value);
        }
    }
    return std::nullopt;
}

const Value* find(const Value& value, std::string_view pointer) {
    const Value* at = &value;
    while (!pointer.empty()) {
        if (pointer.front() != '/') {
            return nullptr;
        }
        pointer.remove_prefix(1);
        const std::size_t end = std::min(pointer.find('/'), pointer.size());
        const std::string_view raw = pointer.substr(0, end);
        pointer.remove_prefix(end);

        std::string token;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '~') {
                token.push_back(raw[i]);
            } else if (i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                token.push_back(raw[++i] == '0' ? '~' : '/');
            } else {
                return nullptr;
            }
        }

        if (at->is_object()) {
            const auto member = at->find(token);
            if (member == at->end()) {
                return nullptr;
            }
            at = &*member;
        } else if (at->is_array()) {
            // "0", or digits without a leading zero.
            if (token.empty() || token.size() > 19 ||
                token.find_first_not_of("0123456789") != std::string::npos ||
                (token.size() > 1 && token.front() == '0')) {
                return nullptr;
            }
            const std::size_t index = std::stoull(token);
            if (index >= at->size()) {
                return nullptr;
            }
            at = &(*at)[index];
        } else {
            return nullptr;
        }
    }
    return at;
}

Value* find(Value& value, std::string_view pointer) {
    return const_cast<Value*>(find(static_cast<const Value&>(value), pointer));
}

}  // namespace tovrin::json
