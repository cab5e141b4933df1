// The profile engine's character rules, encodings and scanner (profile/engine_text.h).
#include "profile/engine_text.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "platform/ascii.h"
#include "platform/text_1252.h"

namespace bx::profile {
namespace {

// The count of continuation bytes that a UTF-8 lead byte announces; 0 for a byte that starts no
// sequence (ASCII, a continuation, C0, C1, F5 and up).
constexpr unsigned FollowOf(unsigned char lead) {
    return lead >= 0xC2 && lead <= 0xDF   ? 1
           : lead >= 0xE0 && lead <= 0xEF ? 2
           : lead >= 0xF0 && lead <= 0xF4 ? 3
                                          : 0;
}

}  // namespace

// The view returned points into the caller's bytes and lives no longer than they do. A name of
// blanks alone comes back empty, which FindSection takes as the keys before any header.
std::string_view Trim(std::string_view text) {
    text = TrimFront(text);
    while (!text.empty() && IsBlank(static_cast<unsigned char>(text.back()))) {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view TrimFront(std::string_view text) {
    while (!text.empty() && IsBlank(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
    return text;
}

// A mark must be complete to count: a file of only EF BB is kAnsi with length 0, and those two
// bytes are its text.
std::pair<Encoding, std::size_t> ByteOrderMarkOf(std::string_view start) {
    if (start.starts_with("\xFF\xFE")) {
        return {Encoding::kUtf16Le, 2};
    }
    if (start.starts_with("\xFE\xFF")) {
        return {Encoding::kUtf16Be, 2};
    }
    if (start.starts_with("\xEF\xBB\xBF")) {
        return {Encoding::kUtf8, 3};
    }
    return {Encoding::kAnsi, 0};
}

Text::Text(std::string_view bytes) : data_(bytes.data()), size_(bytes.size()) {
    // Must come first: Wide() and the tests below depend on encoding_ and body_.
    std::tie(encoding_, body_) = ByteOrderMarkOf(bytes);
    ascii_end_ = size_;
    if (Wide() && (size_ - body_) % 2 != 0) {
        // With a 2-byte mark and 5 bytes of text, size_ is 7 and the lone byte sits at 6, so
        // ascii_end_ becomes 6 and At gives kNotAscii for it.
        ascii_end_ = size_ - 1;
    } else if (encoding_ == Encoding::kUtf8) {
        // A lead byte never continues another sequence, so decoding starts at each one: the first
        // among the last three whose sequence runs past the end takes in the rest of the file.
        for (std::size_t pos = std::max(body_, size_ >= 3 ? size_ - 3 : 0); pos < size_; ++pos) {
            const unsigned follow = FollowOf(static_cast<unsigned char>(data_[pos]));
            // In a 10-byte file whose last two bytes are E2 82, the lead at 8 wants two more
            // bytes: 8 + 1 + 2 = 11 runs past 10, so ascii_end_ is 8.
            if (follow != 0 && pos + 1 + follow > size_) {
                ascii_end_ = pos;
                break;
            }
        }
    }
}

std::size_t Text::Find(char c, std::size_t from) const {
    // Hits in the single-byte encodings are returned without asking At, so the search itself must
    // stop at ascii_end_. In UTF-16 the At test below turns down a hit on a lone last byte.
    const std::size_t limit = Wide() ? size_ : ascii_end_;
    while (from < limit) {
        const void* hit = std::memchr(data_ + from, c, limit - from);
        if (hit == nullptr) {
            return size_;
        }
        const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - data_);
        if (!Wide()) {
            return at;
        }
        // The byte must be the low half of a unit whose high half is zero.
        const std::size_t unit = encoding_ == Encoding::kUtf16Le ? at : at - 1;
        // In UTF-16LE, U+5B00 is stored as 00 5B and its 5B looks like '[' but lies at an odd
        // distance from body_; U+015B (5B 01) is aligned, but At gives kNotAscii. The first test
        // comes before the others because in UTF-16BE `at - 1` must not fall before body_.
        if (at >= body_ + (encoding_ == Encoding::kUtf16Le ? 0 : 1) && (unit - body_) % 2 == 0 &&
            At(unit) == static_cast<char32_t>(c)) {
            return unit;
        }
        // Goes on by one byte, not one unit: after a misaligned hit, the very next byte can start
        // the real match, as in 00 5B 5B 00 in UTF-16LE.
        from = at + 1;
    }
    return size_;
}

char32_t Text::Decode(std::size_t& pos, std::size_t end) const {
    switch (encoding_) {
        case Encoding::kAnsi:
            return Windows1252ToCodePoint(data_[pos++]);
        case Encoding::kUtf8:
            return DecodeUtf8(pos, end);
        case Encoding::kUtf16Le:
        case Encoding::kUtf16Be:
            // Half a unit at the end of the file: one bad character, and `pos` still moves, so
            // loops over Decode end.
            if (pos + 1 >= size_) {
                pos = size_;
                return kBadCharacter;
            }
            pos += 2;
            return Unit16(pos - 2);
    }
    return kBadCharacter;
}

Line Text::LineAt(std::size_t begin) const {
    Line line;
    line.begin = begin;
    std::size_t end = begin;
    if (!Wide()) {
        while (end < ascii_end_ && data_[end] != '\n' && data_[end] != '\r') {
            ++end;
        }
        // The bytes from ascii_end_ on hold no line break, even if one of them is 0A, so a line
        // that gets this far takes in the rest of the file.
        if (end == ascii_end_) {
            end = size_;
        }
    } else {
        while (end < size_ && !IsLineBreak(At(end))) {
            end = Next(end);
        }
    }
    line.end = end;
    line.next = end;
    if (end < size_) {
        const std::size_t after = Next(end);
        // CR LF is one break, while a lone CR or LF is a break by itself. `next` lies past `begin`
        // for a line that starts inside the file, which is what keeps the loops over lines moving.
        line.next = At(end) == '\r' && after < size_ && At(after) == '\n' ? Next(after) : after;
    }
    std::size_t content_begin = begin;
    std::size_t content_end = end;
    TrimRange(content_begin, content_end);
    // A blank line keeps its name and value positions at 0, so callers have to look at `kind`
    // before they use them.
    if (content_begin == content_end) {
        return line;
    }
    if (At(content_begin) == '[') {
        // The last ']' closes the name; "[" without a "]" after it is no header, and the line is
        // read like any other.
        for (std::size_t p = Prev(content_end); p > content_begin; p = Prev(p)) {
            if (At(p) == ']') {
                line.kind = LineKind::kHeader;
                // "[a]b] x" is named "a]b", and the text after the last ']' is ignored. "[]" is a
                // header with an empty name.
                SetName(line, Next(content_begin), p);
                return line;
            }
        }
    }
    // The first '=' splits the line: "a=b=c" is key "a" with value "b=c", and "=x" is a key with
    // an empty name.
    std::size_t equals = content_begin;
    while (equals < content_end && At(equals) != '=') {
        equals = Next(equals);
    }
    if (equals == content_end) {
        line.kind = LineKind::kNoValue;
        SetName(line, content_begin, content_end);
        line.value_begin = line.value_end = content_end;
        return line;
    }
    line.kind = LineKind::kKey;
    SetName(line, content_begin, equals);
    std::size_t value_begin = Next(equals);
    std::size_t value_end = content_end;
    TrimRange(value_begin, value_end);
    line.value_begin = value_begin == value_end ? content_end : value_begin;
    line.value_end = value_begin == value_end ? content_end : value_end;
    return line;
}

// Jumps from '[' to '[' instead of classifying each line. `from` has to be a line start, since a
// bracket reached from there over blanks alone is taken to open a line.
std::optional<Line> Text::NextHeader(std::size_t from) const {
    std::size_t pos = from;
    for (;;) {
        const std::size_t bracket = Find('[', pos);
        if (bracket >= size_) {
            return std::nullopt;
        }
        std::size_t start = bracket;
        while (start > from && IsBlank(At(Prev(start)))) {
            start = Prev(start);
        }
        // In "a=[x]" the unit before the bracket is '=', so the bracket is inside a line and the
        // search goes on after it. Only a bracket that is first on its line, blanks aside, is
        // worth a LineAt.
        if (start == from || IsLineBreak(At(Prev(start)))) {
            const Line line = LineAt(start);
            if (line.kind == LineKind::kHeader) {
                return line;
            }
            pos = line.next;
        } else {
            pos = Next(bracket);
        }
    }
}

bool Text::NameIs(std::size_t begin, std::size_t end, std::string_view name) const {
    if (encoding_ == Encoding::kAnsi) {
        return EqualsIgnoringAsciiCase(std::string_view(data_ + begin, end - begin), name);
    }
    // `i` counts characters and `pos` bytes, which differ: é is the two bytes C3 A9 in UTF-8 but
    // the one byte E9 in `name`.
    std::size_t i = 0;
    for (std::size_t pos = begin; pos < end; ++i) {
        const char32_t c = Decode(pos, end);
        if (i == name.size() || FoldAscii(c) != FoldAscii(Windows1252ToCodePoint(name[i]))) {
            return false;
        }
    }
    // Fails when the file's name is only the start of `name`, such as "ab" against "abc".
    return i == name.size();
}

bool Text::ValueIs(std::size_t begin, std::size_t end, std::string_view value) const {
    if (encoding_ == Encoding::kAnsi) {
        return std::string_view(data_ + begin, end - begin) == value;
    }
    std::size_t i = 0;
    for (std::size_t pos = begin; pos < end; ++i) {
        if (i == value.size() || Decode(pos, end) != Windows1252ToCodePoint(value[i])) {
            return false;
        }
    }
    return i == value.size();
}

std::size_t Text::CutAtNul(std::size_t begin, std::size_t end) const {
    if (!Wide()) {
        // A NUL from ascii_end_ on is part of a bad character and cuts nothing. The max keeps
        // `limit - begin` from wrapping when `begin` itself lies past ascii_end_.
        const std::size_t limit = std::min(end, std::max(begin, ascii_end_));
        const void* nul = std::memchr(data_ + begin, '\0', limit - begin);
        return nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - data_)
                              : end;
    }
    for (std::size_t pos = begin; pos < end; pos = Next(pos)) {
        if (pos + 1 < size_ && Unit16(pos) == 0) {
            return pos;
        }
    }
    return end;
}

// Counting and copying run the same loop, so a count made with a null `out` matches a later copy
// with the same `room`. No NUL is added; the callers in engine_read.cpp leave space for it and
// write it themselves.
std::size_t Text::CopyAs1252(std::size_t begin, std::size_t end, char* out,
                             std::size_t room) const {
    if (encoding_ == Encoding::kAnsi) {
        const std::size_t count = std::min(end - begin, room);
        if (out != nullptr) {
            std::memcpy(out, data_ + begin, count);
        }
        return count;
    }
    std::size_t count = 0;
    for (std::size_t pos = begin; pos < end && count < room;) {
        const char32_t c = Decode(pos, end);
        // A character beyond the 16-bit range is a surrogate pair to Kernel32: two '?'.
        const int copies = c > 0xFFFF ? 2 : 1;
        const char byte = Windows1252FromCodePoint(c).value_or('?');
        // `room` is tested for each '?', so a pair can be cut in half: with one byte left, only
        // one '?' is written.
        for (int k = 0; k < copies && count < room; ++k) {
            if (out != nullptr) {
                out[count] = byte;
            }
            ++count;
        }
    }
    return count;
}

void Text::Encode(std::string_view text, std::string& out) const {
    if (encoding_ == Encoding::kAnsi) {
        out.append(text);
        return;
    }
    for (const char byte : text) {
        const char16_t c = Windows1252ToCodePoint(byte);
        if (encoding_ == Encoding::kUtf8) {
            EncodeUtf8(c, out);
        } else {
            // Byte 80 of 1252 is U+20AC, written as AC 20 in UTF-16LE and 20 AC in UTF-16BE.
            const auto high = static_cast<char>(c >> 8);
            const auto low = static_cast<char>(c & 0xFF);
            out.push_back(encoding_ == Encoding::kUtf16Le ? low : high);
            out.push_back(encoding_ == Encoding::kUtf16Le ? high : low);
        }
    }
}

std::string Text::LineEnding() const {
    for (std::size_t pos = body_; pos < size_; pos = Next(pos)) {
        if (IsLineBreak(At(pos))) {
            const std::size_t after = Next(pos);
            const std::size_t end =
                At(pos) == '\r' && after < size_ && At(after) == '\n' ? Next(after) : after;
            // These are the file's own bytes, already in its encoding (0D 00 0A 00 for CR LF in
            // UTF-16LE), so they must not go through Encode again.
            return std::string(data_ + pos, end - pos);
        }
    }
    std::string crlf;
    Encode("\r\n", crlf);
    return crlf;
}

// The unit returned has the lone byte as its first byte, so it takes the place of that byte and
// does not follow it.
std::optional<std::string> Text::LoneByteAsUnit() const {
    if (!Wide() || (size_ - body_) % 2 == 0) {
        return std::nullopt;
    }
    const char lone = data_[size_ - 1];
    if (encoding_ == Encoding::kUtf16Le) {
        // The lone byte is the unit's low half: U+D8xx, half a surrogate pair with no other half.
        return std::string{lone, '\xD8'};
    }
    // The lone byte is the high half: U+xx8A is no character of 1252 for any of them, and none
    // that Kernel32 gives a look-alike in 1252 (U+008A is a control, U+D88A half a pair).
    return std::string{lone, '\x8A'};
}

char32_t Text::DecodeUtf8(std::size_t& pos, std::size_t end) const {
    // UTF-8 as Kernel32 decodes it: each broken sequence is one bad character made of the bytes
    // that still fit it, and a sequence that would run past the end of the file takes the rest.
    const auto byte = [this](std::size_t at) { return static_cast<unsigned char>(data_[at]); };
    const unsigned lead = byte(pos++);
    if (lead < 0x80) {
        return lead;
    }
    const unsigned follow = FollowOf(static_cast<unsigned char>(lead));
    if (follow == 0) {
        return kBadCharacter;
    }
    // `pos` is already past the lead, so this is the same test by which the constructor sets
    // ascii_end_; the two must agree, or At and Decode would see different characters.
    if (pos + follow > size_) {
        pos = end;
        return kBadCharacter;
    }
    // Keeps the payload bits of the lead. For E2 82 AC the mask is 0F and c goes 2, 82, 20AC
    // (hex).
    char32_t c = lead & (0x7Fu >> (follow + 1));
    for (unsigned left = follow; left > 0; --left) {
        // The XOR maps continuation bytes 80 to BF onto 0 to 3F and any other byte to 40 or more.
        // The read stays inside the file even at `end`, thanks to the check against size_ above.
        const unsigned next = byte(pos) ^ 0x80u;
        if (next >= 0x40 || pos >= end) {
            // The byte that does not fit is left in place, to be decoded next as a character of
            // its own.
            return kBadCharacter;
        }
        c = c << 6 | next;
        // Out of range: the byte is not taken. Too short a form or a surrogate: it is.
        if (left == 2 && c >= (0x110000 >> 6)) {
            return kBadCharacter;
        }
        ++pos;
        // `left` still counts the byte just taken. E0 9F gives c = 1F at left 2, too short a form;
        // ED A0 gives 360, which is D800 >> 6, a surrogate. Four-byte forms have c of at least 400
        // at that point, so the tests at left 2 do not touch them.
        if ((left == 3 && c < 0x10) || (left == 2 && c < 0x20) ||
            (left == 2 && c >= (0xD800 >> 6) && c <= (0xDFFF >> 6)) || (left == 1 && c < 0x80)) {
            return kBadCharacter;
        }
    }
    return c;
}

void Text::TrimRange(std::size_t& begin, std::size_t& end) const {
    while (begin < end && IsBlank(At(begin))) {
        begin = Next(begin);
    }
    while (end > begin && IsBlank(At(Prev(end)))) {
        end = Prev(end);
    }
}

void Text::SetName(Line& line, std::size_t begin, std::size_t end) const {
    // Trimming comes before the cut at a NUL, so blanks just before the NUL stay in the name.
    TrimRange(begin, end);
    line.name_begin = begin;
    line.name_end = CutAtNul(begin, end);
}

std::optional<Section> FindSection(const Text& text, std::string_view name, std::size_t from) {
    // The keys before any header exist once, so a search that goes on from a later line finds no
    // second such section. A header "[]" is not found by the empty name.
    if (name.empty()) {
        return from == text.Body() ? std::optional<Section>(Section{std::nullopt, from})
                                   : std::nullopt;
    }
    while (const std::optional<Line> header = text.NextHeader(from)) {
        if (text.NameIs(header->name_begin, header->name_end, name)) {
            return Section{header, header->next};
        }
        from = header->next;
    }
    return std::nullopt;
}

std::optional<Line> FindKey(const Text& text, const Section& section, std::string_view key) {
    // A line without '=' stops the search too: with "k" above "k=1", the first is returned and
    // ReadProfile falls back to the default.
    return ForEachLine(text, section, [&](const Line& line) {
        return IsKeyLine(line) && text.NameIs(line.name_begin, line.name_end, key);
    });
}

std::size_t SectionEnd(const Text& text, const Section& section) {
    const std::optional<Line> next = text.NextHeader(section.lines);
    // Blanks in front of the next header's '[' belong to that header's line, but empty lines above
    // it still count as part of this section.
    return next ? next->begin : text.Size();
}

}  // namespace bx::profile
