#include "common/text.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <cstring>

namespace tovrin::text {

std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(pos);
    ++pos;
    if (lead < 0x80) {
        return lead;
    }

    // The lead byte fixes how many continuation bytes follow and the range the first of them
    // must fall in (which excludes overlong forms, surrogates and values above U+10FFFF).
    std::size_t needed = 0;
    unsigned char lower = 0x80;
    unsigned char upper = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        value = lead & 0x0F;
        if (lead == 0xE0)
            lower = 0xA0;
        if (lead == 0xED)
            upper = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        value = lead & 0x07;
        if (lead == 0xF0)
            lower = 0x90;
        if (lead == 0xF4)
            upper = 0x8F;
    } else {
        return std::nullopt;
    }

    for (std::size_t i = 0; i < needed; ++i) {
        if (pos >= bytes.size()) {
            return std::nullopt;
        }
        const unsigned char next = byte(pos);
        if (next < lower || next > upper) {
            return std::nullopt;  // the offending byte starts the next sequence
        }
        lower = 0x80;
        upper = 0xBF;
        value = (value << 6) | (next & 0x3F);
        ++pos;
    }
    return value;
}

namespace {

constexpr bool is_ascii_byte(char c) {
    return static_cast<unsigned char>(c) < 0x80;
}

// The TAB to CR range and SPACE: the white space code points of one byte.
constexpr bool is_ascii_white_space(char c) {
    return (c >= '\t' && c <= '\r') || c == ' ';
}

constexpr bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Where the first byte from `pos` on that is not ASCII stands, or the end. Eight bytes are tested
// at once where the text allows.
std::size_t skip_ascii(std::string_view bytes, std::size_t pos) {
    constexpr std::uint64_t HIGH_BITS = 0x8080808080808080;
    while (pos + 8 <= bytes.size()) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + pos, sizeof word);
        if ((word & HIGH_BITS) != 0) {
            break;
        }
        pos += 8;
    }
    while (pos < bytes.size() && is_ascii_byte(bytes[pos])) {
        ++pos;
    }
    return pos;
}

}  // namespace

bool is_ascii(std::string_view bytes) {
    return skip_ascii(bytes, 0) == bytes.size();
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = skip_ascii(bytes, 0);
    while (pos < bytes.size()) {
        if (!next_code_point(bytes, pos)) {
            return false;
        }
        pos = skip_ascii(bytes, pos);
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t ascii_end = skip_ascii(bytes, pos);
        out.append(bytes.substr(pos, ascii_end - pos));
        pos = ascii_end;
        if (pos == bytes.size()) {
            break;
        }
        const std::size_t start = pos;
        if (next_code_point(bytes, pos)) {
            out.append(bytes.substr(start, pos - start));
        } else {
            append_utf8(out, REPLACEMENT_CHARACTER);
        }
    }
    return out;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

bool is_control(char32_t cp) {
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F);
}

bool contains_control(std::string_view utf8) {
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const auto cp = next_code_point(utf8, pos);
        if (cp && is_control(*cp)) {
            return true;
        }
    }
    return false;
}

std::string_view trim_white_space(std::string_view utf8) {
    std::size_t begin = 0;
    while (begin < utf8.size()) {
        if (is_ascii_white_space(utf8[begin])) {
            ++begin;
            continue;
        }
        if (is_ascii_byte(utf8[begin])) {
            break;
        }
        std::size_t next = begin;
        const auto cp = next_code_point(utf8, next);
        if (!cp || !is_white_space(*cp)) {
            break;
        }
        begin = next;
    }

    // From the end, a byte that is not ASCII belongs to the sequence that starts at the last byte
    // before it that is not a continuation byte: every such byte starts a sequence when the text
    // is decoded from the front, and a well-formed sequence is at most four bytes long. Anything
    // else there is ill-formed, which counts as text.
    std::size_t end = utf8.size();
    while (end > begin) {
        const char last = utf8[end - 1];
        if (is_ascii_white_space(last)) {
            --end;
            continue;
        }
        if (is_ascii_byte(last)) {
            break;
        }
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && is_continuation_byte(utf8[start])) {
            --start;
        }
        std::size_t next = start;
        const auto cp = next_code_point(utf8, next);
        if (!cp || next != end || !is_white_space(*cp)) {
            break;
        }
        end = start;
    }
    return utf8.substr(begin, end - begin);
}

std::size_t code_point_count(std::string_view utf8) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        next_code_point(utf8, pos);
        ++count;
    }
    return count;
}

namespace {

char lower_ascii_letter(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered) {
        c = lower_ascii_letter(c);
    }
    return lowered;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_ascii_letter(a[i]) != lower_ascii_letter(b[i])) {
            return false;
        }
    }
    return true;
}

std::string to_lower(std::string_view utf8) {
    const std::string source = decode_utf8_lossy(utf8);
    if (source.empty() || source.size() > 0x10000000) {
        return source.empty() ? source : ascii_lower(source);
    }
    UErrorCode status = U_ZERO_ERROR;
    UCaseMap* map = ucasemap_open("", 0, &status);
    if (U_FAILURE(status)) {
        return ascii_lower(source);
    }
    // Lower-casing can lengthen a text (U+0130 takes three bytes for two); one retry with the
    // size the first attempt reports is enough.
    std::string lowered(source.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        const int32_t length =
            ucasemap_utf8ToLower(map, lowered.data(), static_cast<int32_t>(lowered.size()),
                                 source.data(), static_cast<int32_t>(source.size()), &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            lowered.assign(static_cast<std::size_t>(length), '\0');
            continue;
        }
        if (U_FAILURE(status)) {
            break;
        }
        lowered.resize(static_cast<std::size_t>(length));
        ucasemap_close(map);
        return lowered;
    }
    ucasemap_close(map);
    return ascii_lower(source);
}

}  // namespace tovrin::text
