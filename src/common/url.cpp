/*
 * Parses URL strings into Url records and serializes them back, with helpers for percent-decoding
 * and for form-encoded text. parse trims the input and removes tabs and newlines, then runs one
 * state machine, instantiated over bytes when the input is ASCII and over UTF-32 code points
 * otherwise. Each state consumes one code point or moves the pointer back to hand it to the next
 * state. Host text goes to the IPv6, opaque or domain parser; a domain is percent-decoded and
 * mapped to ASCII through ICU's UTS #46 before the IPv4 check. Userinfo, path segments, query and
 * fragment are percent-encoded as they are read, using a table per encode set, so the stored
 * fields are ASCII text that href joins without further escaping.
 */
#include "common/url.hpp"

#include <unicode/uidna.h>
#include <unicode/utypes.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "common/text.hpp"

namespace tovrin::url {

namespace {

using CodePoints = std::u32string;

// The state machine and the host parsers run over code points: UTF-32 in general, or the bytes
// themselves when the input is ASCII, where every byte is its own code point. The two give the
// same URL; the second saves widening every link.
template <class Char>
constexpr char32_t as_code_point(Char c) {
    // Going through the unsigned type keeps a byte of 0x80 or above from sign-extending: a char
    // holding 0xE9 yields 0xE9, not 0xFFFFFFE9.
    return static_cast<char32_t>(static_cast<std::make_unsigned_t<Char>>(c));
}

// It lies above U+10FFFF and above any byte, so no input code point ever compares equal to it.
constexpr char32_t END = 0xFFFFFFFF;  // the end-of-input marker of the state machine

bool is_ascii_alpha(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_ascii_digit(char32_t c) {
    return c >= '0' && c <= '9';
}
bool is_ascii_hex_digit(char32_t c) {
    return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_alphanumeric(char32_t c) {
    return is_ascii_alpha(c) || is_ascii_digit(c);
}
char32_t ascii_lower(char32_t c) {
    return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c;
}
// Callers test with is_ascii_hex_digit first; any other code point would fall through to the
// upper-case branch.
unsigned hex_value(char32_t c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return c - 'A' + 10;
}

// The percent-encode sets: which code points are written as "%XX" bytes of their UTF-8 form.
constexpr bool in_c0_control_set(char32_t c) {
    // Holds C0 controls, DEL and everything above ASCII. Each set below builds on it by adding
    // ASCII punctuation, so every set holds all non-ASCII code points.
    return c <= 0x1F || c > 0x7E;
}
constexpr bool in_fragment_set(char32_t c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
}
constexpr bool in_query_set(char32_t c) {
    return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}
constexpr bool in_special_query_set(char32_t c) {
    return in_query_set(c) || c == '\'';
}
constexpr bool in_path_set(char32_t c) {
    return in_query_set(c) || c == '?' || c == '`' || c == '{' || c == '}';
}
constexpr bool in_userinfo_set(char32_t c) {
    return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
           (c >= '[' && c <= '^') || c == '|';
}

// A set as the table of the ASCII code points it holds, so that testing a code point is one
// look-up; every set holds all of non-ASCII.
struct EncodeSet {
    std::array<bool, 0x80> ascii = {};

    // Non-ASCII answers true before the table is indexed, so the index always stays below 0x80.
    constexpr bool operator()(char32_t c) const { return c >= 0x80 || ascii[c]; }
};

// Runs at compile time for the constants below: the rule is asked once for each ASCII code point,
// and its answer is stored.
constexpr EncodeSet encode_set(bool (*rule)(char32_t)) {
    EncodeSet set;
    for (char32_t c = 0; c < 0x80; ++c) {
        set.ascii[c] = rule(c);
    }
    return set;
}

// Each table is filled at compile time, so no set is built while parsing.
constexpr EncodeSet C0_CONTROL_SET = encode_set(in_c0_control_set);
constexpr EncodeSet FRAGMENT_SET = encode_set(in_fragment_set);
constexpr EncodeSet QUERY_SET = encode_set(in_query_set);
constexpr EncodeSet SPECIAL_QUERY_SET = encode_set(in_special_query_set);
constexpr EncodeSet PATH_SET = encode_set(in_path_set);
constexpr EncodeSet USERINFO_SET = encode_set(in_userinfo_set);

// Writes `c` as itself when the set lacks it. Otherwise it writes one "%XX" triple, in upper-case
// hex, for each UTF-8 byte: U+00E9 becomes "%C3%A9", and a space in the path set becomes "%20".
void percent_encode(std::string& out, char32_t c, const EncodeSet& in_set) {
    if (!in_set(c)) {
        out.push_back(static_cast<char>(c));  // every set holds all of non-ASCII
        return;
    }
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string bytes;
    text::append_utf8(bytes, c);
    for (unsigned char byte : bytes) {
        out.push_back('%');
        out.push_back(HEX[byte >> 4]);
        out.push_back(HEX[byte & 0x0F]);
    }
}

// Percent-encodes a whole run of code points; `input` is either a narrow ASCII string or view, or
// UTF-32.
template <class Points>
std::string percent_encode_all(const Points& input, const EncodeSet& in_set) {
    std::string out;
    out.reserve(input.size());
    if constexpr (std::is_same_v<typename Points::value_type, char>) {
        // ASCII bytes: each run that needs no encoding is copied whole.
        std::size_t run = 0;
        for (std::size_t i = 0; i < input.size(); ++i) {
            const char32_t c = as_code_point(input[i]);
            if (in_set(c)) {
                // Copies the ASCII bytes after the last encoded one, then encodes this one.
                out.append(input.data() + run, i - run);
                percent_encode(out, c, in_set);
                run = i + 1;
            }
        }
        // Copies the tail after the last encoded byte, or the whole input when nothing needed
        // encoding.
        out.append(input.data() + run, input.size() - run);
    } else {
        for (const auto c : input) {
            percent_encode(out, as_code_point(c), in_set);
        }
    }
    return out;
}

// The narrow buffer only ever holds ASCII, which is already UTF-8. This overload and the next let
// the templated code convert either kind of buffer.
std::string to_utf8(const std::string& ascii) {
    return ascii;
}

std::string to_utf8(const CodePoints& input) {
    std::string out;
    out.reserve(input.size());
    for (char32_t c : input) {
        text::append_utf8(out, c);
    }
    return out;
}

// Ill-formed bytes become U+FFFD, one maximal subpart at a time, so the result holds only valid
// code points and never the END marker.
CodePoints to_code_points(std::string_view utf8) {
    CodePoints out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const auto cp = text::next_code_point(utf8, pos);
        out.push_back(cp ? *cp : text::REPLACEMENT_CHARACTER);
    }
    return out;
}

// These code points may not appear in any host, opaque ones included. '%' is absent here, so
// opaque hosts can carry escapes.
bool is_forbidden_host_code_point(char32_t c) {
    switch (c) {
        case 0x00:
        case '\t':
        case '\n':
        case '\r':
        case ' ':
        case '#':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// Domains are checked after percent-decoding and ASCII mapping, so this set also refuses '%', the
// C0 controls and DEL.
bool is_forbidden_domain_code_point(char32_t c) {
    return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

// Special schemes accept any number of slashes or backslashes before the host, treat '\' as '/',
// and parse their hosts as domains.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
           scheme == "ftp" || scheme == "file";
}

// ---- IPv4 -------------------------------------------------------------------------------------

// A value above every valid address part, so that long digit strings cannot overflow.
constexpr std::uint64_t IPV4_NUMBER_CAP = std::uint64_t{1} << 40;

template <class Char>
std::optional<std::uint64_t> parse_ipv4_number(std::basic_string_view<Char> input) {
    // An empty part fails here, which means "1..2" is not an IPv4 address.
    if (input.empty()) {
        return std::nullopt;
    }
    unsigned radix = 10;
    // A "0x" or "0X" prefix selects hex, and a leading zero followed by more digits selects octal:
    // "0x7f" is 127, "010" is 8, and "0" stays decimal zero. "0x" on its own leaves no digits and
    // yields 0.
    if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
        input.remove_prefix(2);
        radix = 16;
    } else if (input.size() >= 2 && input[0] == '0') {
        input.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (const Char ch : input) {
        const char32_t c = as_code_point(ch);
        unsigned digit = 0;
        if (radix == 16 && is_ascii_hex_digit(c)) {
            digit = hex_value(c);
        } else if ((radix == 10 && is_ascii_digit(c)) || (radix == 8 && c >= '0' && c <= '7')) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        // Clamping at the cap keeps value*radix+digit within 64 bits (at most 2^44+15) however
        // many digits follow. A clamped value then fails every range test in parse_ipv4.
        value = std::min(value * radix + digit, IPV4_NUMBER_CAP);
    }
    return value;
}

template <class Char>
std::vector<std::basic_string_view<Char>> split_on_dots(std::basic_string_view<Char> input) {
    std::vector<std::basic_string_view<Char>> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = input.find(static_cast<Char>('.'), start);
        if (dot == std::basic_string_view<Char>::npos) {
            parts.push_back(input.substr(start));
            return parts;
        }
        parts.push_back(input.substr(start, dot - start));
        start = dot + 1;
    }
}

template <class Char>
bool ends_in_a_number(std::basic_string_view<Char> input) {
    std::vector<std::basic_string_view<Char>> parts = split_on_dots(input);
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    const std::basic_string_view<Char> last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(),
                                     [](Char c) { return is_ascii_digit(as_code_point(c)); })) {
        return true;
    }
    return parse_ipv4_number(last).has_value();
}

// Accepts one to four numbers with an optional trailing dot. Every number but the last must fit in
// a byte, and the last one fills the remaining bytes.
template <class Char>
std::optional<std::uint32_t> parse_ipv4(std::basic_string_view<Char> input) {
    std::vector<std::basic_string_view<Char>> parts = split_on_dots(input);
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> numbers;
    for (const std::basic_string_view<Char> part : parts) {
        const auto number = parse_ipv4_number(part);
        if (!number) {
            return std::nullopt;
        }
        numbers.push_back(*number);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    // The last number may use 5 - n bytes: a single number may be up to 2^32 - 1, two numbers
    // leave 24 bits for the last, and four leave 8.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) {
        return std::nullopt;
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return static_cast<std::uint32_t>(address);
}

// ---- IPv6 -------------------------------------------------------------------------------------

template <class Char>
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::basic_string_view<Char> input) {
    // Reads up to eight 16-bit pieces of hex. A "::" records in `compress` the piece index where
    // the zero run goes, and a dotted IPv4 tail may fill the last two pieces.
    std::array<std::uint16_t, 8> address = {};
    std::size_t piece_index = 0;
    std::optional<std::size_t> compress;
    std::size_t pointer = 0;
    const auto at = [&](std::size_t i) { return i < input.size() ? as_code_point(input[i]) : END; };

    // A leading ':' must be doubled. The "::" sets compress to 1 and leaves piece 0 zero.
    if (at(pointer) == ':') {
        if (at(pointer + 1) != ':') {
            return std::nullopt;
        }
        pointer += 2;
        ++piece_index;
        compress = piece_index;
    }
    while (at(pointer) != END) {
        // A ninth piece means too many pieces.
        if (piece_index == 8) {
            return std::nullopt;
        }
        // This ':' follows the ':' that ended the previous piece, so together they form "::"; a
        // second "::" fails.
        if (at(pointer) == ':') {
            if (compress) {
                return std::nullopt;
            }
            ++pointer;
            ++piece_index;
            compress = piece_index;
            continue;
        }
        unsigned value = 0;
        std::size_t length = 0;
        // Each piece takes at most four hex digits. A fifth digit is left for the checks below,
        // which fail on it, so "12345" is refused.
        while (length < 4 && is_ascii_hex_digit(at(pointer))) {
            value = value * 0x10 + hex_value(at(pointer));
            ++pointer;
            ++length;
        }
        // A '.' after the digits means they began an IPv4 tail. The pointer steps back over them
        // so they are read again as decimal. The tail needs two free pieces, which is why the
        // piece index may not exceed six.
        if (at(pointer) == '.') {
            if (length == 0) {
                return std::nullopt;
            }
            pointer -= length;
            if (piece_index > 6) {
                return std::nullopt;
            }
            std::size_t numbers_seen = 0;
            while (at(pointer) != END) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(pointer) == '.' && numbers_seen < 4) {
                        ++pointer;
                    } else {
                        return std::nullopt;
                    }
                }
                if (!is_ascii_digit(at(pointer))) {
                    return std::nullopt;
                }
                while (is_ascii_digit(at(pointer))) {
                    const unsigned number = at(pointer) - '0';
                    if (!ipv4_piece) {
                        ipv4_piece = number;
                    } else if (*ipv4_piece == 0) {
                        return std::nullopt;
                    } else {
                        ipv4_piece = *ipv4_piece * 10 + number;
                    }
                    if (*ipv4_piece > 255) {
                        return std::nullopt;
                    }
                    ++pointer;
                }
                // Two decimal numbers make one piece: "1.2" gives 0x0102.
                address[piece_index] =
                    static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) {
                    ++piece_index;
                }
            }
            // The tail needs exactly four numbers, and it ends the address.
            if (numbers_seen != 4) {
                return std::nullopt;
            }
            break;
        }
        // A ':' that ends a piece must be followed by more input, so "1:" fails.
        if (at(pointer) == ':') {
            ++pointer;
            if (at(pointer) == END) {
                return std::nullopt;
            }
        } else if (at(pointer) != END) {
            return std::nullopt;
        }
        address[piece_index] = static_cast<std::uint16_t>(value);
        ++piece_index;
    }
    // The pieces after the "::" move to the end of the array, last one first, so zeros fill the
    // gap between. "::1" holds 1 in piece 1, and this moves it to piece 7. Without "::", all eight
    // pieces must be given.
    if (compress) {
        std::size_t swaps = piece_index - *compress;
        piece_index = 7;
        while (piece_index != 0 && swaps > 0) {
            std::swap(address[piece_index], address[*compress + swaps - 1]);
            --piece_index;
            --swaps;
        }
    } else if (piece_index != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    // A run wins only when it is longer than `best`. So a single zero piece is never compressed,
    // and among equal runs the first is kept: [1,0,0,2,0,0,0,3] compresses the three zeros and
    // gives "1:0:0:2::3".
    std::size_t best = 1;
    for (std::size_t i = 0; i < 8;) {
        std::size_t run = 0;
        while (i + run < 8 && address[i + run] == 0) {
            ++run;
        }
        if (run > best) {
            best = run;
            compress = i;
        }
        i += run == 0 ? 1 : run;
    }

    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    // After the "::", the rest of the zero run is skipped; the first non-zero piece ends the
    // skipping.
    bool ignore0 = false;
    for (std::size_t i = 0; i < 8; ++i) {
        if (ignore0 && address[i] == 0) {
            continue;
        }
        ignore0 = false;
        // At index 0 no previous piece supplied a ':', so both colons are written here; elsewhere
        // the previous piece's ':' is the first of the two.
        if (compress == i) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        const std::uint16_t piece = address[i];
        bool started = false;
        // Writes hex without leading zeros. The last digit is always written, so a zero piece
        // prints "0".
        for (int shift = 12; shift >= 0; shift -= 4) {
            const unsigned digit = (piece >> shift) & 0x0F;
            if (digit != 0 || started || shift == 0) {
                out.push_back(HEX[digit]);
                started = true;
            }
        }
        if (i != 7) {
            out.push_back(':');
        }
    }
    return out;
}

// ---- hosts ------------------------------------------------------------------------------------

const UIDNA* uts46() {
    // Built on first use and initialized only once even when several threads make the first call,
    // as with every function-local static. A failed open leaves nullptr.
    static const UIDNA* const instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* idna = uidna_openUTS46(
            UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
        return U_SUCCESS(status) ? idna : nullptr;
    }();
    return instance;
}

// Domain to ASCII with the browsers' settings: no hyphen checks, no DNS length checks, no STD3
// rules, nontransitional processing, bidi and joiner checks on.
template <class Points>
std::optional<std::string> domain_to_ascii(const Points& domain) {
    // Without the mapper no domain can be converted, so every domain host then fails to parse.
    const UIDNA* idna = uts46();
    if (idna == nullptr) {
        return std::nullopt;
    }
    std::u16string utf16;
    utf16.reserve(domain.size());
    // ICU takes UTF-16, so code points above U+FFFF become surrogate pairs: U+1F600 becomes D83D
    // DE00.
    for (const auto ch : domain) {
        const char32_t c = as_code_point(ch);
        if (c < 0x10000) {
            utf16.push_back(static_cast<char16_t>(c));
        } else {
            utf16.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            utf16.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    // Refuses input so long that the lengths passed to ICU below would come near the int32 range.
    if (utf16.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 4)) {
        return std::nullopt;
    }

    // These error bits are tolerated: empty or long labels, long names and hyphen placement do not
    // make a host invalid, while any other bit does.
    constexpr std::uint32_t IGNORED_ERRORS =
        UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
        UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    // The first attempt uses the input size plus 16 units. On overflow, ICU reports the length it
    // needs, and a single retry with that size plus one follows.
    std::u16string output(utf16.size() + 16, u'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const std::int32_t length = uidna_nameToASCII(
            idna, utf16.data(), static_cast<std::int32_t>(utf16.size()), output.data(),
            static_cast<std::int32_t>(output.size()), &info, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            output.assign(static_cast<std::size_t>(length) + 1, u'\0');
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~IGNORED_ERRORS) != 0) {
            return std::nullopt;
        }
        std::string ascii;
        ascii.reserve(static_cast<std::size_t>(length));
        for (std::int32_t i = 0; i < length; ++i) {
            // The result must be plain ASCII; any other unit fails the host.
            if (output[i] > 0x7F) {
                return std::nullopt;
            }
            ascii.push_back(static_cast<char>(output[i]));
        }
        return ascii;
    }
    return std::nullopt;
}

// Opaque hosts of non-special schemes are kept as written, except that C0 controls and non-ASCII
// are percent-encoded. A forbidden host code point fails the host.
template <class Points>
std::optional<Host> parse_opaque_host(const Points& input) {
    for (const auto c : input) {
        if (is_forbidden_host_code_point(as_code_point(c))) {
            return std::nullopt;
        }
    }
    Host host;
    host.type = HostType::opaque;
    host.text = percent_encode_all(input, C0_CONTROL_SET);
    return host;
}

// Chooses the kind of host. Bracketed text is IPv6, and non-special schemes get an opaque host.
// Anything else is a domain, which may turn out to be an IPv4 address.
template <class Points>
std::optional<Host> parse_host(const Points& input, bool is_opaque) {
    using View = std::basic_string_view<typename Points::value_type>;
    if (!input.empty() && input.front() == '[') {
        // Both brackets must be present; only the text between them goes to parse_ipv6.
        if (input.back() != ']' || input.size() < 2) {
            return std::nullopt;
        }
        const auto address = parse_ipv6(View(input).substr(1, input.size() - 2));
        if (!address) {
            return std::nullopt;
        }
        Host host;
        host.type = HostType::ipv6;
        host.ipv6 = *address;
        return host;
    }
    if (is_opaque) {
        // An empty opaque host is allowed and gives an empty Host.
        if (input.empty()) {
            return Host{};
        }
        return parse_opaque_host(input);
    }

    // Percent escapes are decoded before mapping, so "ex%61mple.com" is read as "example.com".
    // Decoded bytes that are not UTF-8 become U+FFFD.
    const std::string decoded = percent_decode(to_utf8(input));
    const auto ascii = domain_to_ascii(to_code_points(decoded));
    // An empty mapped name fails the host, even though empty labels are tolerated above.
    if (!ascii || ascii->empty()) {
        return std::nullopt;
    }
    // The check runs on the mapped result, so it also catches a forbidden code point produced by
    // decoding or mapping.
    for (char c : *ascii) {
        if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    const std::string_view ascii_points = *ascii;
    if (ends_in_a_number(ascii_points)) {
        const auto address = parse_ipv4(ascii_points);
        if (!address) {
            return std::nullopt;
        }
        Host host;
        host.type = HostType::ipv4;
        host.ipv4 = *address;
        return host;
    }
    Host host;
    host.type = HostType::domain;
    host.text = *ascii;
    return host;
}

// ---- paths ------------------------------------------------------------------------------------

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
    // Compares bytes with only A to Z folded; it matches the "%2e" spellings of dot segments in
    // any case.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(static_cast<unsigned char>(x)) ==
                      ascii_lower(static_cast<unsigned char>(y));
           });
}

// A segment of "." or its escaped form "%2e", in either case.
bool is_single_dot_segment(std::string_view segment) {
    return segment == "." || equals_ascii_case_insensitive(segment, "%2e");
}

// All four spellings of "..": "..", ".%2e", "%2e." and "%2e%2e", with the escape in either case.
bool is_double_dot_segment(std::string_view segment) {
    return segment == ".." || equals_ascii_case_insensitive(segment, ".%2e") ||
           equals_ascii_case_insensitive(segment, "%2e.") ||
           equals_ascii_case_insensitive(segment, "%2e%2e");
}

// Two code points, an ASCII letter followed by ':' or '|': both "C:" and "c|" qualify.
bool is_windows_drive_letter(std::string_view text) {
    return text.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(text[0])) &&
           (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
    return is_windows_drive_letter(text) && text[1] == ':';
}

void shorten_path(Url& url) {
    if (url.scheme == "file" && url.path.size() == 1 &&
        is_normalized_windows_drive_letter(url.path[0])) {
        return;
    }
    if (!url.path.empty()) {
        url.path.pop_back();
    }
}

// ---- the state machine ------------------------------------------------------------------------

enum class State {
    scheme_start,
    scheme,
    no_scheme,
    special_authority_slashes,
    special_authority_ignore_slashes,
    path_or_authority,
    authority,
    host,
    port,
    file,
    file_slash,
    file_host,
    path_start,
    path,
    opaque_path,
    query,
    fragment,
};

// The input without leading and trailing C0 controls and spaces, and without any tab or newline.
template <class Char>
std::basic_string<Char> prepare_input(std::basic_string_view<Char> all) {
    // Anything at or below U+0020 is trimmed from both ends, which covers spaces and all C0
    // controls. Inside the text, only tab, LF and CR are removed; other controls stay for the
    // states to handle.
    std::size_t begin = 0;
    std::size_t end = all.size();
    while (begin < end && as_code_point(all[begin]) <= 0x20) {
        ++begin;
    }
    while (end > begin && as_code_point(all[end - 1]) <= 0x20) {
        --end;
    }
    std::basic_string<Char> out;
    out.reserve(end - begin);
    for (std::size_t i = begin; i < end; ++i) {
        if (all[i] != '\t' && all[i] != '\n' && all[i] != '\r') {
            out.push_back(all[i]);
        }
    }
    return out;
}

}  // namespace

bool Url::is_special() const {
    return is_special_scheme(scheme);
}

std::string Host::serialize() const {
    switch (type) {
        case HostType::ipv4:
            return std::to_string(ipv4 >> 24) + '.' + std::to_string((ipv4 >> 16) & 0xFF) + '.' +
                   std::to_string((ipv4 >> 8) & 0xFF) + '.' + std::to_string(ipv4 & 0xFF);
        case HostType::ipv6:
            return '[' + serialize_ipv6(ipv6) + ']';
        case HostType::domain:
        case HostType::opaque:
            return text;
        case HostType::empty:
            break;
    }
    return {};
}

// Empty both when there is no host and when the host is empty.
std::string Url::hostname() const {
    return host ? host->serialize() : std::string();
}

// An opaque path is returned as stored. Otherwise each segment gets a leading '/', so ["a", ""]
// gives "/a/" and an empty path gives "".
std::string Url::pathname() const {
    if (has_opaque_path) {
        return opaque_path;
    }
    std::string out;
    for (const std::string& segment : path) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

// Rebuilds the URL text from the parsed fields. They are stored percent-encoded already, so
// nothing is escaped here.
std::string Url::href() const {
    std::string out = scheme + ':';
    if (host) {
        out += "//";
        // Userinfo appears only when a name or a password is set; a password without a name gives
        // ":secret@".
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) {
                out += ':';
                out += password;
            }
            out += '@';
        }
        out += host->serialize();
        if (port) {
            out += ':';
            out += std::to_string(*port);
        }
    } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
        out += "/.";
    }
    out += pathname();
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

namespace {

// Runs the state machine over prepared input in one forward pass, with occasional steps back; Char
// is char for ASCII input and char32_t otherwise. No base URL is given, so relative references
// fail.
template <class Char>
Result<Url> parse_prepared(const std::basic_string<Char>& input) {
    static constexpr Char ENCODED_AT_SIGN[] = {'%', '4', '0', '\0'};
    const std::size_t size = input.size();
    // Only code points that the input holds are appended, so a narrow buffer stays ASCII.
    const auto append = [](std::basic_string<Char>& to, char32_t c) {
        to.push_back(static_cast<Char>(c));
    };

    Url url;
    State state = State::scheme_start;
    std::basic_string<Char> buffer;
    // at_sign_seen marks that userinfo was taken. inside_brackets keeps the ':' of an IPv6 literal
    // from starting the port. password_token_seen marks the first ':' of the userinfo, after which
    // everything goes to the password.
    bool at_sign_seen = false;
    bool inside_brackets = false;
    bool password_token_seen = false;

    // `pointer` runs one past the end, where the end-of-input marker is seen. Steps that move it
    // back keep within the input, so the loop ends after at most two passes over it.
    for (std::size_t pointer = 0; pointer <= size; ++pointer) {
        // Past the last input code point, c is END, and every state reads that as the end of
        // input.
        const char32_t c = pointer < size ? as_code_point(input[pointer]) : END;
        // True only when another code point follows, so the end marker never matches.
        const auto remaining_starts_with = [&](char32_t next) {
            return pointer + 1 < size && as_code_point(input[pointer + 1]) == next;
        };

        switch (state) {
            case State::scheme_start:
                // A scheme must start with an ASCII letter; letters are lowered as they are
                // stored.
                if (is_ascii_alpha(c)) {
                    append(buffer, ascii_lower(c));
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    // The unsigned pointer may wrap below zero here; the loop's increment brings
                    // it back to zero.
                    --pointer;
                }
                break;

            case State::scheme:
                if (is_ascii_alphanumeric(c) || c == '+' || c == '-' || c == '.') {
                    append(buffer, ascii_lower(c));
                } else if (c == ':') {
                    // The scheme decides the branch. file has its own states, other special
                    // schemes expect slashes, a non-special scheme followed by '/' may have an
                    // authority, and anything else gets an opaque path, as in "mailto:x".
                    url.scheme = to_utf8(buffer);
                    buffer.clear();
                    if (url.scheme == "file") {
                        state = State::file;
                    } else if (url.is_special()) {
                        state = State::special_authority_slashes;
                    } else if (remaining_starts_with('/')) {
                        state = State::path_or_authority;
                        // Skips the first '/', so path_or_authority looks at the second.
                        ++pointer;
                    } else {
                        url.has_opaque_path = true;
                        state = State::opaque_path;
                    }
                } else {
                    buffer.clear();
                    state = State::no_scheme;
                    // Restarts from the first code point, since the loop's increment wraps this to
                    // zero; no_scheme then fails the parse.
                    pointer = static_cast<std::size_t>(-1);
                }
                break;

            case State::no_scheme:
                // Without a base URL, a reference without a scheme cannot be resolved.
                return fail("no scheme");

            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                // Consumes "//" when present; otherwise the code point is handed back. The next
                // state skips any mix of slashes and backslashes, so "http:example.com" and
                // "http:\\example.com" still reach the authority.
                if (c == '/' && remaining_starts_with('/')) {
                    ++pointer;
                } else {
                    --pointer;
                }
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    state = State::authority;
                    --pointer;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    state = State::authority;
                } else {
                    state = State::path;
                    --pointer;
                }
                break;

            case State::authority:
                if (c == '@') {
                    if (at_sign_seen) {
                        buffer.insert(0, ENCODED_AT_SIGN);
                    }
                    at_sign_seen = true;
                    // The first ':' in all of the userinfo separates the name from the password.
                    // Every later ':' and every other code point is encoded into whichever field
                    // is current: "user:pa:ss@" gives the password "pa%3Ass".
                    for (const Char unit : buffer) {
                        const char32_t code_point = as_code_point(unit);
                        if (code_point == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        percent_encode(password_token_seen ? url.password : url.username,
                                       code_point, USERINFO_SET);
                    }
                    buffer.clear();
                } else if (c == END || c == '/' || c == '?' || c == '#' ||
                           (url.is_special() && c == '\\')) {
                    if (at_sign_seen && buffer.empty()) {
                        return fail("credentials without a host");
                    }
                    // Steps back over the buffered text and the current code point so that the
                    // host state reads them again; with no '@' seen, that is the whole authority.
                    // The loop's increment lands on the first buffered code point.
                    pointer -= buffer.size() + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    append(buffer, c);
                }
                break;

            case State::host:
                // Outside brackets, a ':' ends the host and starts the port, so "[::1]:8080"
                // splits after the ']'.
                if (c == ':' && !inside_brackets) {
                    if (buffer.empty()) {
                        return fail("port without a host");
                    }
                    auto host = parse_host(buffer, !url.is_special());
                    if (!host) {
                        return fail("invalid host");
                    }
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::port;
                } else if (c == END || c == '/' || c == '?' || c == '#' ||
                           (url.is_special() && c == '\\')) {
                    --pointer;
                    if (url.is_special() && buffer.empty()) {
                        return fail("no host");
                    }
                    auto host = parse_host(buffer, !url.is_special());
                    if (!host) {
                        return fail("invalid host");
                    }
                    url.host = std::move(*host);
                    buffer.clear();
                    state = State::path_start;
                } else {
                    if (c == '[') {
                        inside_brackets = true;
                    } else if (c == ']') {
                        inside_brackets = false;
                    }
                    append(buffer, c);
                }
                break;

            case State::port:
                if (is_ascii_digit(c)) {
                    append(buffer, c);
                } else if (c == END || c == '/' || c == '?' || c == '#' ||
                           (url.is_special() && c == '\\')) {
                    if (!buffer.empty()) {
                        std::uint32_t port = 0;
                        // Checking inside the loop stops a long digit string before the 32-bit
                        // value could overflow: "65536" fails on its last digit.
                        for (const Char digit : buffer) {
                            port = port * 10 + (as_code_point(digit) - '0');
                            if (port > 65535) {
                                return fail("port out of range");
                            }
                        }
                        if (default_port(url.scheme) == port) {
                            url.port.reset();
                        } else {
                            url.port = static_cast<std::uint16_t>(port);
                        }
                        buffer.clear();
                    }
                    state = State::path_start;
                    --pointer;
                } else {
                    return fail("invalid port");
                }
                break;

            case State::file:
                // A file URL always gets a host, which stays empty unless file_host finds one.
                url.scheme = "file";
                url.host = Host{};
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else {
                    state = State::path;
                    --pointer;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                } else {
                    state = State::path;
                    --pointer;
                }
                break;

            case State::file_host:
                if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
                    --pointer;
                    if (buffer.size() == 2 && is_windows_drive_letter(to_utf8(buffer))) {
                        // A drive letter is the path's first segment, not a host: the buffer is
                        // kept for the path state.
                        state = State::path;
                    } else if (buffer.empty()) {
                        url.host = Host{};
                        state = State::path_start;
                    } else {
                        auto host = parse_host(buffer, false);
                        if (!host) {
                            return fail("invalid host");
                        }
                        if (host->type == HostType::domain && host->text == "localhost") {
                            host = Host{};
                        }
                        url.host = std::move(*host);
                        buffer.clear();
                        state = State::path_start;
                    }
                } else {
                    append(buffer, c);
                }
                break;

            case State::path_start:
                // Special schemes always enter the path: a leading '/' or '\' is consumed, and
                // anything else is handed back.
                if (url.is_special()) {
                    state = State::path;
                    if (c != '/' && c != '\\') {
                        --pointer;
                    }
                } else if (c == '?') {
                    url.query.emplace();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::fragment;
                } else if (c != END) {
                    state = State::path;
                    if (c != '/') {
                        --pointer;
                    }
                }
                break;

            case State::path: {
                // A segment ends at a slash (or a backslash for special schemes), '?', '#' or END.
                // It is then pushed, dropped, or used to shorten the path: "/a/b/../c" gives ["a",
                // "c"], and "/a/." gives ["a", ""].
                const bool slash = c == '/' || (url.is_special() && c == '\\');
                if (c == END || slash || c == '?' || c == '#') {
                    // The buffer holds the segment percent-encoded already.
                    std::string segment = to_utf8(buffer);
                    if (is_double_dot_segment(segment)) {
                        shorten_path(url);
                        if (!slash) {
                            url.path.emplace_back();
                        }
                    } else if (is_single_dot_segment(segment) && !slash) {
                        url.path.emplace_back();
                    } else if (!is_single_dot_segment(segment)) {
                        // In a file URL, a first segment of "C|" is stored as "C:".
                        if (url.scheme == "file" && url.path.empty() &&
                            is_windows_drive_letter(segment)) {
                            segment[1] = ':';
                        }
                        url.path.push_back(std::move(segment));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query.emplace();
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment.emplace();
                        state = State::fragment;
                    }
                } else {
                    std::string encoded;
                    // Each code point is encoded into the buffer as soon as it is read, so the
                    // buffer holds only ASCII whichever Char it uses.
                    percent_encode(encoded, c, PATH_SET);
                    buffer.append(encoded.begin(), encoded.end());
                }
                break;
            }

            case State::opaque_path:
                if (c == '?') {
                    url.query.emplace();
                    state = State::query;
                } else if (c == '#') {
                    url.fragment.emplace();
                    state = State::fragment;
                } else if (c != END) {
                    // Opaque paths encode only C0 controls, DEL and non-ASCII; spaces and other
                    // ASCII stay as they are.
                    percent_encode(url.opaque_path, c, C0_CONTROL_SET);
                }
                break;

            case State::query: {
                // Everything up to the first "#" is the query: it is encoded in one piece.
                std::size_t stop = input.find(static_cast<Char>('#'), pointer);
                if (stop == std::basic_string<Char>::npos) {
                    stop = size;
                }
                // Special schemes also encode the single quote in queries. Both sets encode
                // spaces, '"', '<', '>' and non-ASCII.
                const std::basic_string_view<Char> part(input.data() + pointer, stop - pointer);
                *url.query += url.is_special() ? percent_encode_all(part, SPECIAL_QUERY_SET)
                                               : percent_encode_all(part, QUERY_SET);
                if (stop < size) {
                    url.fragment.emplace();
                    state = State::fragment;
                }
                // pointer lands on the '#', or at the end, and the loop's increment moves past it,
                // so the fragment state starts after the '#'.
                pointer = stop;
                break;
            }

            case State::fragment:
                // The rest of the input is the fragment.
                *url.fragment += percent_encode_all(
                    std::basic_string_view<Char>(input.data() + pointer, size - pointer),
                    FRAGMENT_SET);
                // Ends the loop on the next increment, so this state never sees END.
                pointer = size;
                break;
        }
    }

    if (state == State::scheme_start || state == State::scheme || state == State::no_scheme) {
        return fail("no scheme");
    }
    return url;
}

}  // namespace

// ASCII input is parsed byte by byte. Other input is widened to code points first, which turns
// ill-formed UTF-8 into U+FFFD.
Result<Url> parse(std::string_view text) {
    if (text::is_ascii(text)) {
        return parse_prepared(prepare_input(text));
    }
    return detail::parse_widened(text);
}

// Decoding comes before prepare_input, so trimming and tab removal work on code points.
Result<Url> detail::parse_widened(std::string_view text) {
    const CodePoints all = to_code_points(text);
    return parse_prepared(prepare_input(std::u32string_view(all)));
}

// Replaces each '%' followed by two hex digits with that byte and keeps any other '%' as it is:
// "a%20b%zz" gives "a b%zz". Text without '%' is copied unchanged. The result need not be UTF-8.
std::string percent_decode(std::string_view text) {
    if (text.find('%') == std::string_view::npos) {
        return std::string(text);
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
            is_ascii_hex_digit(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

namespace {

// One name or value of form text: "+" read as a space and percent-decoded in one pass (so "%2B"
// stays a plus sign), then read as UTF-8 with U+FFFD for what is not.
std::string decode_form_component(std::string_view text) {
    // With neither '+' nor '%' present, the text only needs the UTF-8 check.
    if (text.find_first_of("+%") == std::string_view::npos) {
        return text::is_valid_utf8(text) ? std::string(text) : text::decode_utf8_lossy(text);
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c == '%' && i + 2 < text.size() && is_ascii_hex_digit(text[i + 1]) &&
                   is_ascii_hex_digit(text[i + 2])) {
            out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(c);
        }
    }
    return text::is_valid_utf8(out) ? out : text::decode_utf8_lossy(out);
}

}  // namespace

// Splits on '&', then on the first '=' of each piece: "a=1&&b&c==2" gives ("a","1"), ("b","") and
// ("c","=2"). Empty pieces are skipped, and the order is kept.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    // The loop runs once past the last '&' so that the final piece is read; an empty text yields
    // no pairs.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view piece = text.substr(start, end - start);
        if (!piece.empty()) {
            const std::size_t equals = piece.find('=');
            pairs.emplace_back(
                decode_form_component(piece.substr(0, equals)),
                decode_form_component(equals == std::string_view::npos ? std::string_view()
                                                                       : piece.substr(equals + 1)));
        }
        start = end + 1;
    }
    return pairs;
}

}  // namespace tovrin::url
