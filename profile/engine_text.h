// The profile engine's view of a file's bytes: the character rules, the byte-order marks, the
// encodings and the scanner that finds lines, sections and keys. Internal to the engine
// (profile/engine_read.cpp, profile/engine_edit.cpp); no OS header, the standard library alone.
//
// Lines, names and values are found on the file's own bytes, whatever its encoding; names and
// values are converted to 1252 only where they are compared or copied out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace bx::profile {

// A unit that is no ASCII character (the scanner only ever looks for ASCII ones).
inline constexpr char32_t kNotAscii = 0x80;
// A byte sequence that is no character (bad UTF-8, half a UTF-16 unit).
inline constexpr char32_t kBadCharacter = 0xFFFD;

// Space, TAB, VT, FF, and ^Z (the old end-of-file mark), which Kernel32 skips like a blank.
constexpr bool IsBlank(char32_t c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == 0x1a;
}

constexpr bool IsLineBreak(char32_t c) { return c == '\r' || c == '\n'; }

constexpr char32_t FoldAscii(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// A name or value passed by the caller, blanks removed at both ends (Trim) or at the front.
std::string_view Trim(std::string_view text);
std::string_view TrimFront(std::string_view text);

// How the file's bytes are read, by its byte-order mark, as Kernel32 reads them. A file without
// one is in the ANSI code page (1252): its bytes are its characters.
enum class Encoding { kAnsi, kUtf8, kUtf16Le, kUtf16Be };

// The encoding that a file's first bytes declare by a byte-order mark, and the mark's length;
// {kAnsi, 0} without one.
std::pair<Encoding, std::size_t> ByteOrderMarkOf(std::string_view start);

// One line of the file, found by Text::LineAt. Positions are byte offsets into the file.
// kNoValue: a line without '=', which names a key that has no value (it hides later lines of the
// same name, and a put gives it its value).
enum class LineKind { kBlank, kHeader, kKey, kNoValue };

struct Line {
    std::size_t begin = 0;  // first byte of the line
    std::size_t end = 0;    // first byte of its line break (or the end of the file)
    std::size_t next = 0;   // first byte of the next line
    LineKind kind = LineKind::kBlank;
    std::size_t name_begin = 0;   // header: the section name; key line: the key name (trimmed,
    std::size_t name_end = 0;     // and cut at a NUL as Kernel32 cuts it)
    std::size_t value_begin = 0;  // key line: the value, trimmed; where a value goes on a
    std::size_t value_end = 0;    // line without '='
};

// The bytes of a profile file (kept alive by the caller) and the scanner over them.
class Text {
  public:
    explicit Text(std::string_view bytes);

    Encoding encoding() const { return encoding_; }
    std::size_t Body() const { return body_; }  // first byte after the byte-order mark
    std::size_t Size() const { return size_; }
    std::string_view Bytes() const { return {data_, size_}; }
    bool Wide() const { return encoding_ == Encoding::kUtf16Le || encoding_ == Encoding::kUtf16Be; }

    // The unit at `pos` as an ASCII character, kNotAscii for anything else. Past ascii_end_ no
    // unit is ASCII: a lone byte at the end of a UTF-16 file, or the bytes that a UTF-8 sequence
    // cut off by the end of the file takes in (Kernel32 decodes them as one bad character, so
    // that a '=', ']' or line break among them is none).
    char32_t At(std::size_t pos) const {
        if (pos >= ascii_end_) {
            return kNotAscii;
        }
        if (!Wide()) {
            const auto byte = static_cast<unsigned char>(data_[pos]);
            return byte < 0x80 ? byte : kNotAscii;
        }
        const char32_t unit = Unit16(pos);
        return unit < 0x80 ? unit : kNotAscii;
    }

    // The position of the unit after (before) the one at `pos`.
    std::size_t Next(std::size_t pos) const {
        return Wide() ? (pos + 2 < size_ ? pos + 2 : size_) : pos + 1;
    }
    std::size_t Prev(std::size_t pos) const {
        return Wide() ? body_ + (pos - body_ - 1) / 2 * 2 : pos - 1;
    }

    // The first unit at or after `from` that is ASCII character `c`, or Size().
    std::size_t Find(char c, std::size_t from) const;

    // The character at `pos`, moving `pos` past it (never past `end`). UTF-16 gives units (half a
    // surrogate pair each, as Kernel32 converts them); bad UTF-8 gives kBadCharacter for each
    // piece that Kernel32 takes for one.
    char32_t Decode(std::size_t& pos, std::size_t end) const;

    // The line that starts at `begin`, classified.
    Line LineAt(std::size_t begin) const;

    // The first header line that starts at or after `from` (a line start).
    std::optional<Line> NextHeader(std::size_t from) const;

    // Whether bytes [begin, end) read as `name` (in 1252), without regard to ASCII case.
    bool NameIs(std::size_t begin, std::size_t end, std::string_view name) const;

    // Whether bytes [begin, end) read as `value` (in 1252) exactly.
    bool ValueIs(std::size_t begin, std::size_t end, std::string_view value) const;

    // The end of [begin, end) cut at its first NUL.
    std::size_t CutAtNul(std::size_t begin, std::size_t end) const;

    // Copies [begin, end) as 1252 text (a character outside 1252 gives '?') to `out`, at most
    // `room` bytes; `out` may be null to count. Returns the bytes it gave.
    std::size_t CopyAs1252(std::size_t begin, std::size_t end, char* out, std::size_t room) const;

    // Appends 1252 text to `out` in the file's encoding. Throws only std::bad_alloc.
    void Encode(std::string_view text, std::string& out) const;

    // The line ending that new lines take: the file's first one, CRLF when it has none. Throws
    // only std::bad_alloc.
    std::string LineEnding() const;

    // Whether the file has text after its byte-order mark whose last line has no line break.
    bool EndsInOpenLine() const { return size_ > body_ && !IsLineBreak(At(Prev(size_))); }

    // A UTF-16 file whose length is odd ends in half a unit; text added after it must start
    // on a unit. Gives the whole unit that the lone byte becomes when text follows it: one that
    // is no character, so that it reads as the '?' that the lone byte read as before, here and in
    // Kernel32, and the line that holds it reads as it did. Throws only std::bad_alloc.
    std::optional<std::string> LoneByteAsUnit() const;

  private:
    // The UTF-16 unit whose first byte is at `pos` (pos + 1 is in the file).
    char32_t Unit16(std::size_t pos) const {
        const auto first = static_cast<unsigned char>(data_[pos]);
        const auto second = static_cast<unsigned char>(data_[pos + 1]);
        return encoding_ == Encoding::kUtf16Le ? static_cast<char32_t>(first | second << 8)
                                               : static_cast<char32_t>(first << 8 | second);
    }

    char32_t DecodeUtf8(std::size_t& pos, std::size_t end) const;
    // Moves `begin` and `end` inwards past blanks.
    void TrimRange(std::size_t& begin, std::size_t& end) const;
    // Sets the line's name to [begin, end), trimmed and cut at a NUL.
    void SetName(Line& line, std::size_t begin, std::size_t end) const;

    const char* data_;
    std::size_t size_;
    std::size_t body_ = 0;
    std::size_t ascii_end_ = 0;
    Encoding encoding_ = Encoding::kAnsi;
};

// One section: its header (none for the keys before any header) and the first byte of its lines.
struct Section {
    std::optional<Line> header;
    std::size_t lines = 0;
};

// The first section from line start `from` on named `name` (without regard to ASCII case); the
// empty name stands for the keys before any header. Callers trim the asked name where Kernel32
// does (reads and puts), and pass it as given where it does not (key lists and deletes).
std::optional<Section> FindSection(const Text& text, std::string_view name, std::size_t from);

// A line that names a key, with a value or without.
inline bool IsKeyLine(const Line& line) {
    return line.kind == LineKind::kKey || line.kind == LineKind::kNoValue;
}

// Calls `visit(line)` for each line of `section` until it returns true or the section ends.
// Returns the line it stopped at.
template <typename Visit>
std::optional<Line> ForEachLine(const Text& text, const Section& section, Visit visit) {
    for (std::size_t pos = section.lines; pos < text.Size();) {
        const Line line = text.LineAt(pos);
        if (line.kind == LineKind::kHeader) {
            break;
        }
        if (visit(line)) {
            return line;
        }
        pos = line.next;
    }
    return std::nullopt;
}

// The first line of `key` in `section`, with a value or without.
std::optional<Line> FindKey(const Text& text, const Section& section, std::string_view key);

// The first byte after `section`: the next header or the end of the file.
std::size_t SectionEnd(const Text& text, const Section& section);

}  // namespace bx::profile
