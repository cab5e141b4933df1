// Profile (INI) file routines for Linux, read and written the way Kernel32 reads and writes them.
// Needs POSIX file calls (open, flock, mkostemp, fsync, rename), Linux's fallocate and extended
// attribute calls, and the drive mapping of drive_paths.h.
//
// Every call reads the file once into one buffer and scans it once: a read stops at its answer, a
// write finds the one place that changes and writes the bytes before it, the new bytes and the
// bytes after it straight to the file.
#include "platform/profile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "platform/ascii.h"
#include "platform/drive_paths.h"
#include "platform/text_1252.h"

namespace bx {
namespace {

// ---------------------------------------------------------------------------------------------
// Text rules

// A unit that is no ASCII character (the scanner only ever looks for ASCII ones).
constexpr char32_t kNotAscii = 0x80;
// A byte sequence that is no character (bad UTF-8, half a UTF-16 unit).
constexpr char32_t kBadCharacter = 0xFFFD;

// Space, TAB, VT, FF, and ^Z (the old end-of-file mark), which Kernel32 skips like a blank.
constexpr bool IsBlank(char32_t c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == 0x1a;
}

constexpr bool IsLineBreak(char32_t c) { return c == '\r' || c == '\n'; }

constexpr char32_t FoldAscii(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// A name or value passed by the caller, blanks removed at both ends or at the front.
std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(static_cast<unsigned char>(text.front()))) {
        text.remove_prefix(1);
    }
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

// ---------------------------------------------------------------------------------------------
// The file's text

// How the file's bytes are read, by its byte-order mark, as Kernel32 reads them. A file without
// one is in the ANSI code page (1252): its bytes are its characters.
enum class Encoding { kAnsi, kUtf8, kUtf16Le, kUtf16Be };

// One line of the file, found by Text::LineAt. Positions are byte offsets into the file.
// kNoValue: a line without '=', which names a key that has no value (it hides later lines of the
// same name, and a write gives it its value).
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

// The bytes of a profile file and the scanner over them. Lines, names and values are found on the
// file's own bytes, whatever its encoding; names and values are converted to 1252 only where they
// are compared or copied out.
// The encoding that a file's first bytes declare by a byte-order mark, and the mark's length;
// {kAnsi, 0} without one.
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

class Text {
  public:
    Text(const char* data, std::size_t size) : data_(data), size_(size) {
        std::tie(encoding_, body_) = ByteOrderMarkOf(std::string_view(data, size));
    }

    Encoding encoding() const { return encoding_; }
    std::size_t Body() const { return body_; }  // first byte after the byte-order mark
    std::size_t Size() const { return size_; }
    const char* Data() const { return data_; }
    bool Wide() const { return encoding_ == Encoding::kUtf16Le || encoding_ == Encoding::kUtf16Be; }

    // The unit at `pos` as an ASCII character, kNotAscii for anything else.
    char32_t At(std::size_t pos) const {
        if (!Wide()) {
            const auto byte = static_cast<unsigned char>(data_[pos]);
            return byte < 0x80 ? byte : kNotAscii;
        }
        if (pos + 1 >= size_) {
            return kNotAscii;  // a lone byte at the end of a UTF-16 file
        }
        const char32_t unit = Unit16(pos);
        return unit < 0x80 ? unit : kNotAscii;
    }

    // The position of the unit after (before) the one at `pos`.
    std::size_t Next(std::size_t pos) const { return Wide() ? std::min(pos + 2, size_) : pos + 1; }
    std::size_t Prev(std::size_t pos) const {
        return Wide() ? body_ + (pos - body_ - 1) / 2 * 2 : pos - 1;
    }

    // The first unit at or after `from` that is ASCII character `c`, or Size().
    std::size_t Find(char c, std::size_t from) const {
        while (from < size_) {
            const void* hit = std::memchr(data_ + from, c, size_ - from);
            if (hit == nullptr) {
                return size_;
            }
            const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - data_);
            if (!Wide()) {
                return at;
            }
            // The byte must be the low half of a unit whose high half is zero.
            const std::size_t unit = encoding_ == Encoding::kUtf16Le ? at : at - 1;
            if (at >= body_ + (encoding_ == Encoding::kUtf16Le ? 0 : 1) &&
                (unit - body_) % 2 == 0 && At(unit) == static_cast<char32_t>(c)) {
                return unit;
            }
            from = at + 1;
        }
        return size_;
    }

    // The character at `pos`, moving `pos` past it (never past `end`). UTF-16 gives units (half a
    // surrogate pair each, as Kernel32 converts them); bad UTF-8 gives kBadCharacter for each
    // piece that Kernel32 takes for one.
    char32_t Decode(std::size_t& pos, std::size_t end) const {
        switch (encoding_) {
            case Encoding::kAnsi:
                return Windows1252ToCodePoint(data_[pos++]);
            case Encoding::kUtf8:
                return DecodeUtf8(pos, end);
            case Encoding::kUtf16Le:
            case Encoding::kUtf16Be:
                if (pos + 1 >= size_) {
                    pos = size_;
                    return kBadCharacter;
                }
                pos += 2;
                return Unit16(pos - 2);
        }
        return kBadCharacter;
    }

    // The line that starts at `begin`, classified.
    Line LineAt(std::size_t begin) const {
        Line line;
        line.begin = begin;
        std::size_t end = begin;
        if (!Wide()) {
            while (end < size_ && data_[end] != '\n' && data_[end] != '\r') {
                ++end;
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
            line.next = At(end) == '\r' && after < size_ && At(after) == '\n' ? Next(after) : after;
        }
        std::size_t content_begin = begin;
        std::size_t content_end = end;
        TrimRange(content_begin, content_end);
        if (content_begin == content_end) {
            return line;
        }
        if (At(content_begin) == '[') {
            // The last ']' closes the name; "[" without a "]" after it is no header, and the
            // line is read like any other.
            for (std::size_t p = Prev(content_end); p > content_begin; p = Prev(p)) {
                if (At(p) == ']') {
                    line.kind = LineKind::kHeader;
                    SetName(line, Next(content_begin), p);
                    return line;
                }
            }
        }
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

    // The first header line that starts at or after `from` (a line start).
    std::optional<Line> NextHeader(std::size_t from) const {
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

    // Whether bytes [begin, end) read as `name` (in 1252), without regard to ASCII case.
    bool NameIs(std::size_t begin, std::size_t end, std::string_view name) const {
        if (encoding_ == Encoding::kAnsi) {
            return EqualsIgnoringAsciiCase(std::string_view(data_ + begin, end - begin), name);
        }
        std::size_t i = 0;
        for (std::size_t pos = begin; pos < end; ++i) {
            const char32_t c = Decode(pos, end);
            if (i == name.size() || FoldAscii(c) != FoldAscii(Windows1252ToCodePoint(name[i]))) {
                return false;
            }
        }
        return i == name.size();
    }

    // Whether bytes [begin, end) read as `value` (in 1252) exactly.
    bool ValueIs(std::size_t begin, std::size_t end, std::string_view value) const {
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

    // The end of [begin, end) cut at its first NUL.
    std::size_t CutAtNul(std::size_t begin, std::size_t end) const {
        if (!Wide()) {
            const void* nul = std::memchr(data_ + begin, '\0', end - begin);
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

    // Copies [begin, end) as 1252 text (a character outside 1252 gives '?') to `out`, at most
    // `room` bytes; `out` may be null to count. Returns the bytes it gave.
    std::size_t CopyAs1252(std::size_t begin, std::size_t end, char* out, std::size_t room) const {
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
            for (int k = 0; k < copies && count < room; ++k) {
                if (out != nullptr) {
                    out[count] = byte;
                }
                ++count;
            }
        }
        return count;
    }

    // Appends 1252 text to `out` in the file's encoding.
    void Encode(std::string_view text, std::string& out) const {
        if (encoding_ == Encoding::kAnsi) {
            out.append(text);
            return;
        }
        for (const char byte : text) {
            const char16_t c = Windows1252ToCodePoint(byte);
            if (encoding_ == Encoding::kUtf8) {
                if (c < 0x80) {
                    out.push_back(static_cast<char>(c));
                } else if (c < 0x800) {
                    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
                    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
                } else {
                    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
                    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
                    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
                }
            } else {
                const auto high = static_cast<char>(c >> 8);
                const auto low = static_cast<char>(c & 0xFF);
                out.push_back(encoding_ == Encoding::kUtf16Le ? low : high);
                out.push_back(encoding_ == Encoding::kUtf16Le ? high : low);
            }
        }
    }

    // The line ending that new lines take: the file's first one, CRLF when it has none.
    std::string LineEnding() const {
        for (std::size_t pos = body_; pos < size_; pos = Next(pos)) {
            if (IsLineBreak(At(pos))) {
                const std::size_t after = Next(pos);
                const std::size_t end =
                    At(pos) == '\r' && after < size_ && At(after) == '\n' ? Next(after) : after;
                return std::string(data_ + pos, end - pos);
            }
        }
        std::string crlf;
        Encode("\r\n", crlf);
        return crlf;
    }

    // Whether the file has text after its byte-order mark whose last line has no line break.
    bool EndsInOpenLine() const { return size_ > body_ && !IsLineBreak(At(Prev(size_))); }

    // A UTF-16 file whose length is odd ends in half a unit; text added after it must start
    // on a unit. Gives the whole unit that the lone byte becomes when text follows it: one that
    // is no character of code page 1252, so that it reads as the '?' that the lone byte read as
    // before, and the line that holds it reads as it did.
    std::optional<std::string> LoneByteAsUnit() const {
        if (!Wide() || (size_ - body_) % 2 == 0) {
            return std::nullopt;
        }
        const char lone = data_[size_ - 1];
        if (encoding_ == Encoding::kUtf16Le) {
            return std::string{lone, '\x04'};  // U+04xx, Cyrillic
        }
        // U+xx00 holds no character of 1252 from U+0100 on; U+0080 is none either.
        return std::string{lone, lone == '\0' ? '\x80' : '\0'};
    }

  private:
    // The UTF-16 unit whose first byte is at `pos` (pos + 1 is in the file).
    char32_t Unit16(std::size_t pos) const {
        const auto first = static_cast<unsigned char>(data_[pos]);
        const auto second = static_cast<unsigned char>(data_[pos + 1]);
        return encoding_ == Encoding::kUtf16Le ? static_cast<char32_t>(first | second << 8)
                                               : static_cast<char32_t>(first << 8 | second);
    }

    // UTF-8 as Kernel32 decodes it: each broken sequence is one bad character made of the bytes
    // that still fit it, and a sequence that would run past the end of the file takes the rest.
    char32_t DecodeUtf8(std::size_t& pos, std::size_t end) const {
        const auto byte = [this](std::size_t at) { return static_cast<unsigned char>(data_[at]); };
        const unsigned lead = byte(pos++);
        if (lead < 0x80) {
            return lead;
        }
        const unsigned follow = lead >= 0xC2 && lead <= 0xDF   ? 1
                                : lead >= 0xE0 && lead <= 0xEF ? 2
                                : lead >= 0xF0 && lead <= 0xF4 ? 3
                                                               : 0;
        if (follow == 0) {
            return kBadCharacter;
        }
        if (pos + follow > size_) {
            pos = end;
            return kBadCharacter;
        }
        char32_t c = lead & (0x7Fu >> (follow + 1));
        for (unsigned left = follow; left > 0; --left) {
            const unsigned next = byte(pos) ^ 0x80u;
            if (next >= 0x40 || pos >= end) {
                return kBadCharacter;
            }
            c = c << 6 | next;
            // Out of range: the byte is not taken. Too short a form or a surrogate: it is.
            if (left == 2 && c >= (0x110000 >> 6)) {
                return kBadCharacter;
            }
            ++pos;
            if ((left == 3 && c < 0x10) || (left == 2 && c < 0x20) ||
                (left == 2 && c >= (0xD800 >> 6) && c <= (0xDFFF >> 6)) ||
                (left == 1 && c < 0x80)) {
                return kBadCharacter;
            }
        }
        return c;
    }

    // Moves `begin` and `end` inwards past blanks.
    void TrimRange(std::size_t& begin, std::size_t& end) const {
        while (begin < end && IsBlank(At(begin))) {
            begin = Next(begin);
        }
        while (end > begin && IsBlank(At(Prev(end)))) {
            end = Prev(end);
        }
    }

    // Sets the line's name to [begin, end), trimmed and cut at a NUL.
    void SetName(Line& line, std::size_t begin, std::size_t end) const {
        TrimRange(begin, end);
        line.name_begin = begin;
        line.name_end = CutAtNul(begin, end);
    }

    const char* data_;
    std::size_t size_;
    std::size_t body_ = 0;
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
std::optional<Section> FindSection(const Text& text, std::string_view name, std::size_t from) {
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

// A line that names a key, with a value or without.
bool IsKeyLine(const Line& line) {
    return line.kind == LineKind::kKey || line.kind == LineKind::kNoValue;
}

// The first line of `key` in `section`, with a value or without.
std::optional<Line> FindKey(const Text& text, const Section& section, std::string_view key) {
    return ForEachLine(text, section, [&](const Line& line) {
        return IsKeyLine(line) && text.NameIs(line.name_begin, line.name_end, key);
    });
}

// The first byte after `section`: the next header or the end of the file.
std::size_t SectionEnd(const Text& text, const Section& section) {
    const std::optional<Line> next = text.NextHeader(section.lines);
    return next ? next->begin : text.Size();
}

// ---------------------------------------------------------------------------------------------
// Reading

// The default as Kernel32 uses it: trailing spaces removed (one character always stays).
std::string_view DefaultOf(const char* default_value) {
    std::string_view value = default_value != nullptr ? default_value : "";
    while (value.size() > 1 && value.back() == ' ') {
        value.remove_suffix(1);
    }
    return value;
}

// Copies 1252 `value` (one pair of matching quotes around it removed when `unquote`) cut to
// size - 1 bytes, and a NUL.
ProfileSize CopyOut(std::string_view value, bool unquote, char* returned, ProfileSize size) {
    if (unquote && value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    const std::size_t count = std::min<std::size_t>(value.size(), size - 1);
    std::memcpy(returned, value.data(), count);
    returned[count] = '\0';
    return static_cast<ProfileSize>(count);
}

// The same for a value in the file: cut at a NUL, unquoted, converted to 1252.
ProfileSize CopyOut(const Text& text, const Line& line, char* returned, ProfileSize size) {
    std::size_t begin = line.value_begin;
    std::size_t end = text.CutAtNul(begin, line.value_end);
    if (begin < end && text.Next(begin) < end) {
        const char32_t first = text.At(begin);
        if ((first == '"' || first == '\'') && text.At(text.Prev(end)) == first) {
            begin = text.Next(begin);
            end = text.Prev(end);
        }
    }
    const std::size_t count = text.CopyAs1252(begin, end, returned, size - 1);
    returned[count] = '\0';
    return static_cast<ProfileSize>(count);
}

// Builds a list of names, each with a NUL and a NUL after the last, cut as Kernel32 cuts it.
class NameList {
  public:
    NameList(char* returned, ProfileSize size) : out_(returned), size_(size) {}

    // Section names: a name that does not fit is cut, ends the list in two NULs and makes the
    // result size - 2. Returns false once the list is full.
    bool AddSection(const Text& text, std::size_t begin, std::size_t end) {
        const std::size_t room = size_ - 1 - pos_;
        const std::size_t need = text.CopyAs1252(begin, end, nullptr, room) + 1;
        if (need >= room) {
            pos_ += text.CopyAs1252(begin, end, out_ + pos_, room - 1);
            out_[pos_++] = '\0';
            full_ = true;
            return false;
        }
        pos_ += text.CopyAs1252(begin, end, out_ + pos_, need - 1);
        out_[pos_++] = '\0';
        return true;
    }

    // Key names: each cut to what is left but two bytes, and the list ends once fewer than
    // three bytes are left. Returns false once the list is full.
    bool AddKey(const Text& text, std::size_t begin, std::size_t end) {
        const std::size_t left = size_ - pos_;
        pos_ += text.CopyAs1252(begin, end, out_ + pos_, left - 2);
        out_[pos_++] = '\0';
        if (size_ - pos_ <= 1) {
            full_ = true;
        }
        return size_ - pos_ > 2;
    }

    // Ends the list; returns its length as Kernel32 gives it.
    ProfileSize Finish() {
        if (full_) {
            out_[size_ - 1] = '\0';
            return size_ - 2;
        }
        out_[pos_] = '\0';
        return static_cast<ProfileSize>(pos_);
    }

  private:
    char* out_;
    ProfileSize size_;
    std::size_t pos_ = 0;
    bool full_ = false;
};

// The names of all sections (but empty ones), each with a NUL, and a NUL after the last.
ProfileSize ListSections(const Text& text, char* returned, ProfileSize size) {
    NameList list(returned, size);
    if (size < 2) {
        return list.Finish();
    }
    std::size_t from = text.Body();
    while (const std::optional<Line> header = text.NextHeader(from)) {
        if (header->name_end > header->name_begin &&
            !list.AddSection(text, header->name_begin, header->name_end)) {
            break;
        }
        from = header->next;
    }
    return list.Finish();
}

// The names of the keys of `section` that have a value (not those starting with ';'), listed and
// cut like the section names.
ProfileSize ListKeys(const Text& text, const Section& section, char* returned, ProfileSize size) {
    NameList list(returned, size);
    if (size > 2) {
        ForEachLine(text, section, [&](const Line& line) {
            if (line.kind != LineKind::kKey ||
                (line.name_end > line.name_begin && text.At(line.name_begin) == ';')) {
                return false;
            }
            return !list.AddKey(text, line.name_begin, line.name_end);
        });
    }
    return list.Finish();
}

// ---------------------------------------------------------------------------------------------
// Changing the text

// One change to the file: bytes [at, at + removed) become `inserted` (in the file's encoding).
struct Splice {
    std::size_t at = 0;
    std::size_t removed = 0;
    std::string inserted;
};

// Text added at the very end of the file: a UTF-16 file's lone last byte first becomes a whole
// unit, so that the new text starts on one.
Splice AppendAtEnd(const Text& text) {
    Splice splice{text.Size(), 0, {}};
    if (const std::optional<std::string> unit = text.LoneByteAsUnit()) {
        splice.at = text.Size() - 1;
        splice.removed = 1;
        splice.inserted = *unit;
    }
    return splice;
}

// A splice at the very end of a UTF-16 file whose length is odd starts after its lone last byte,
// off the units: it takes that byte in, made a whole unit first, so that the new text starts on
// one. Any other splice is kept as it is.
Splice OnUnits(const Text& text, Splice splice) {
    if (!text.Wide() || (splice.at - text.Body()) % 2 == 0) {
        return splice;
    }
    if (const std::optional<std::string> unit = text.LoneByteAsUnit()) {
        splice.at -= 1;
        splice.removed += 1;
        splice.inserted.insert(0, *unit);
    }
    return splice;
}

// The first section named `section` with its header and lines, removed.
std::optional<Splice> DeleteSection(const Text& text, std::string_view section) {
    const std::optional<Section> found = FindSection(text, section, text.Body());
    if (!found) {
        return std::nullopt;
    }
    const std::size_t from = found->header ? found->header->begin : text.Body();
    const std::size_t to = SectionEnd(text, *found);
    if (to == from) {
        return std::nullopt;
    }
    return Splice{from, to - from, {}};
}

// The first line of `key` in a section named `section`, removed.
std::optional<Splice> DeleteKey(const Text& text, std::string_view section, std::string_view key) {
    std::size_t from = text.Body();
    while (const std::optional<Section> found = FindSection(text, section, from)) {
        if (const std::optional<Line> line = FindKey(text, *found, key)) {
            return Splice{line->begin, line->next - line->begin, {}};
        }
        if (!found->header) {
            break;
        }
        from = found->header->next;
    }
    return std::nullopt;
}

// `key` in `section` set to `value`; nothing when it already holds it.
std::optional<Splice> SetKey(const Text& text, std::string_view section, std::string_view key,
                             std::string_view value) {
    const std::string eol = text.LineEnding();
    const auto add_line = [&](Splice& splice, std::string_view first, std::string_view second,
                              std::string_view third) {
        text.Encode(first, splice.inserted);
        text.Encode(second, splice.inserted);
        text.Encode(third, splice.inserted);
        splice.inserted += eol;
    };
    const std::optional<Section> found = FindSection(text, section, text.Body());
    if (!found) {
        Splice splice = AppendAtEnd(text);
        if (text.EndsInOpenLine()) {
            splice.inserted += eol;
        }
        add_line(splice, "[", section, "]");
        add_line(splice, key, "=", value);
        return splice;
    }
    // A new key goes after the section's last non-blank line, or right after its header.
    std::optional<Line> after = found->header;
    const std::optional<Line> line = ForEachLine(text, *found, [&](const Line& l) {
        if (IsKeyLine(l) && text.NameIs(l.name_begin, l.name_end, key)) {
            return true;
        }
        if (l.kind != LineKind::kBlank) {
            after = l;
        }
        return false;
    });
    if (line && line->kind == LineKind::kNoValue) {
        Splice splice{line->value_begin, 0, {}};
        text.Encode("=", splice.inserted);
        text.Encode(value, splice.inserted);
        return splice;
    }
    if (line) {
        if (text.ValueIs(line->value_begin, line->value_end, value)) {
            return std::nullopt;
        }
        Splice splice{line->value_begin, line->value_end - line->value_begin, {}};
        text.Encode(value, splice.inserted);
        return splice;
    }
    Splice splice{text.Body(), 0, {}};
    if (after) {
        if (after->next == text.Size()) {
            splice = AppendAtEnd(text);
        } else {
            splice.at = after->next;
        }
        if (after->next == after->end) {
            splice.inserted += eol;
        }
    }
    add_line(splice, key, "=", value);
    return splice;
}

// ---------------------------------------------------------------------------------------------
// Files

// How long a call waits for another writer (or a reader) to let go of the file.
constexpr long kLockWaitMs = 5000;
// Temporary files of a put that was killed, removed by a later put once this old.
constexpr time_t kStaleTemporarySeconds = time_t{5} * 60;
// Temporary files are "." + the file's name + this + six random characters.
constexpr std::string_view kTemporaryMark = ".bxupdate-";

// A file descriptor, closed at the end of its scope without changing errno.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            Reset(other.fd_);
            other.fd_ = -1;
        }
        return *this;
    }
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }
    void Reset(int fd = -1) {
        if (fd_ >= 0) {
            const int saved = errno;
            close(fd_);
            errno = saved;
        }
        fd_ = fd;
    }
    // Closes the descriptor; false (with errno) when the close reports a failed write.
    bool Close() {
        const int fd = fd_;
        fd_ = -1;
        return close(fd) == 0;
    }

  private:
    int fd_;
};

// Sets errno and gives false, for the failure paths.
bool Fail(int error) {
    errno = error;
    return false;
}

// The file name as a path of this system: drive paths mapped, others as given.
std::string NativeName(const char* file_name) {
    const std::string name(file_name);
    return IsDrivePath(name) ? NativePath(name) : name;
}

// The folder part of a path ("." for a bare name), and the name after it.
std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether the folder of `path` exists: a missing file there is an empty profile.
bool FolderExists(const std::string& path) {
    struct stat st {};
    return stat(FolderOf(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Milliseconds on the monotonic clock since `start`.
long MillisecondsSince(const timespec& start) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Takes flock `mode` (LOCK_SH, LOCK_EX) on `fd`, waiting until kLockWaitMs after `start`.
// False with errno EWOULDBLOCK when another holder keeps it that long; a file system without
// locks counts as locked.
bool Lock(int fd, int mode, const timespec& start) {
    long pause_us = 500;
    for (;;) {
        if (flock(fd, mode | LOCK_NB) == 0) {
            return true;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EWOULDBLOCK) {
            return true;
        }
        if (MillisecondsSince(start) >= kLockWaitMs) {
            return Fail(EWOULDBLOCK);
        }
        const timespec pause{0, pause_us * 1000};
        nanosleep(&pause, nullptr);
        pause_us = std::min(pause_us * 2, 20000L);
    }
}

// Opens `path` without blocking (a FIFO or a device never waits), takes flock `lock` on it as
// Lock does, and keeps it only when it is a regular file: errno EINVAL for anything else, EISDIR
// for a folder. A lock not had in time fails the open only when `must_lock`.
Fd OpenRegular(const std::string& path, int flags, int lock, bool must_lock, const timespec& start,
               struct stat& info) {
    Fd fd(open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.ok()) {
        // A socket cannot be opened at all; it is refused as any other file that is not regular.
        if (errno == ENXIO && stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
            errno = EINVAL;
        }
        return fd;
    }
    if ((!Lock(fd.get(), lock, start) && must_lock) || fstat(fd.get(), &info) != 0) {
        fd.Reset();
    } else if (!S_ISREG(info.st_mode)) {
        fd.Reset();
        errno = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
    }
    return fd;
}

// The file's bytes, read whole with one buffer of its size.
class Contents {
  public:
    // Reads `size` bytes of `fd` from its start (less when it is shorter now).
    bool Read(int fd, std::size_t size) {
        data_.reset(new char[size == 0 ? 1 : size]);
        AskForHugePages(data_.get(), size);
        while (size_ < size) {
            const ssize_t n =
                pread(fd, data_.get() + size_, size - size_, static_cast<off_t>(size_));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0) {
                return false;
            }
            if (n == 0) {
                break;
            }
            size_ += static_cast<std::size_t>(n);
        }
        return true;
    }
    Text text() const { return Text(data_ ? data_.get() : "", size_); }

  private:
    // A large buffer filled once: huge pages spare most of the page faults of filling it.
    static void AskForHugePages(char* data, std::size_t size) {
        constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
        const auto address = reinterpret_cast<std::uintptr_t>(data);
        const std::size_t skip = static_cast<std::size_t>((kHuge - address % kHuge) % kHuge);
        if (size >= skip + kHuge) {
            const std::size_t length = (size - skip) / kHuge * kHuge;
            madvise(data + skip, length, MADV_HUGEPAGE);
        }
    }

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

// Writes all of `data` at the descriptor's offset (or at `offset`); false with errno on failure.
bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool WriteAllAt(int fd, std::string_view data, std::size_t offset) {
    while (!data.empty()) {
        const ssize_t n = pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes `first` and then `second` at `offset` in one pwritev call where the system takes them
// whole (and in more where it writes less); false with errno on failure.
bool WriteBothAt(int fd, std::string_view first, std::string_view second, std::size_t offset) {
    while (!first.empty() || !second.empty()) {
        iovec parts[2] = {{const_cast<char*>(first.data()), first.size()},
                          {const_cast<char*>(second.data()), second.size()}};
        const int count = first.empty() ? 1 : 2;
        const ssize_t n =
            pwritev(fd, first.empty() ? &parts[1] : parts, count, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        auto written = static_cast<std::size_t>(n);
        offset += written;
        const std::size_t from_first = std::min(written, first.size());
        first.remove_prefix(from_first);
        second.remove_prefix(written - from_first);
    }
    return true;
}

// The new text as three pieces: the bytes before the change, the new bytes, the bytes after it.
struct Pieces {
    std::string_view before, inserted, after;

    Pieces(const Text& text, const Splice& splice)
        : before(text.Data(), splice.at),
          inserted(splice.inserted),
          after(text.Data() + splice.at + splice.removed,
                text.Size() - splice.at - splice.removed) {}
    std::size_t Size() const { return before.size() + inserted.size() + after.size(); }
    // The new text's first `count` bytes (fewer when it is shorter).
    std::string Start(std::size_t count) const {
        std::string start;
        for (const std::string_view piece : {before, inserted, after}) {
            start.append(piece.substr(0, count - start.size()));
        }
        return start;
    }
};

// Flushes a folder's entries, so that a rename in it survives a crash.
void SyncFolder(const std::string& folder) {
    const Fd fd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.ok()) {
        fsync(fd.get());
    }
}

// The permission bits of a new file: 0666 less the umask.
mode_t NewFileMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

// Whether `name` in the folder is a temporary file that a put on `base` left: "." + base +
// kTemporaryMark + six characters of mkstemp's.
bool IsTemporaryOf(std::string_view name, std::string_view base) {
    if (name.size() != 1 + base.size() + kTemporaryMark.size() + 6 || name.front() != '.' ||
        name.substr(1, base.size()) != base ||
        name.substr(1 + base.size(), kTemporaryMark.size()) != kTemporaryMark) {
        return false;
    }
    return std::all_of(name.end() - 6, name.end(),
                       [](char c) { return IsAsciiLetter(c) || (c >= '0' && c <= '9'); });
}

// Removes the temporary files of puts on `path` that were killed (older than a few minutes, so
// that no put still writes them). Changes nothing when the folder cannot be read; keeps errno.
void RemoveStaleTemporaries(const std::string& path) {
    const int saved = errno;
    const std::string base = BaseOf(path);
    if (DIR* dir = opendir(FolderOf(path).c_str())) {
        const time_t now = time(nullptr);
        // cppcheck-suppress readdirCalled ; one stream, used by this call alone (readdir_r is
        // the deprecated one)
        while (const dirent* entry = readdir(dir)) {
            struct stat st {};
            if (IsTemporaryOf(entry->d_name, base) &&
                fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode) && now - st.st_mtime > kStaleTemporarySeconds) {
                unlinkat(dirfd(dir), entry->d_name, 0);
            }
        }
        closedir(dir);
    }
    errno = saved;
}

// Gives the new file `to` the extended attributes of `from` (ACLs among them), and only those.
// False when one of them cannot be kept.
bool CopyAttributes(int from, int to) {
    const auto names_of = [](int fd, std::string& names) {
        for (;;) {
            const ssize_t size = flistxattr(fd, nullptr, 0);
            if (size <= 0) {
                names.clear();
                return size == 0 || errno == ENOTSUP;  // ENOTSUP: a file system without them
            }
            names.resize(static_cast<std::size_t>(size));
            const ssize_t got = flistxattr(fd, names.data(), names.size());
            if (got >= 0) {
                names.resize(static_cast<std::size_t>(got));
                return true;
            }
            if (errno != ERANGE) {
                return false;
            }
        }
    };
    const auto each = [](const std::string& names, auto visit) {
        for (std::size_t pos = 0; pos < names.size();) {
            const char* name = names.c_str() + pos;
            if (!visit(name)) {
                return false;
            }
            pos += std::strlen(name) + 1;
        }
        return true;
    };
    std::string wanted;
    std::string present;
    if (!names_of(from, wanted) || !names_of(to, present)) {
        return false;
    }
    std::string value;
    const bool copied = each(wanted, [&](const char* name) {
        for (;;) {
            const ssize_t size = fgetxattr(from, name, nullptr, 0);
            if (size < 0) {
                return false;
            }
            value.resize(static_cast<std::size_t>(size));
            const ssize_t got = fgetxattr(from, name, value.data(), value.size());
            if (got >= 0) {
                return fsetxattr(to, name, value.data(), static_cast<std::size_t>(got), 0) == 0;
            }
            if (errno != ERANGE) {
                return false;
            }
        }
    });
    // Attributes the new file got from its folder (a default ACL) that the old one lacks.
    return copied && each(present, [&](const char* name) {
               const std::string_view n(name);
               bool kept = false;
               each(wanted, [&](const char* w) { return !(kept = (n == w)); });
               return kept || fremovexattr(to, name) == 0;
           });
}

// A temporary file beside the settings file, removed at the end of its scope unless renamed.
class Temporary {
  public:
    explicit Temporary(const std::string& path)
        : name_(FolderOf(path) + "/." + BaseOf(path) + std::string(kTemporaryMark) + "XXXXXX"),
          fd_(mkostemp(name_.data(), O_CLOEXEC)) {}
    ~Temporary() {
        if (!renamed_) {
            Discard();
        }
    }
    Temporary(const Temporary&) = delete;
    Temporary& operator=(const Temporary&) = delete;
    bool ok() const { return fd_.ok(); }
    int fd() const { return fd_.get(); }
    bool Close() { return fd_.Close(); }
    bool RenameTo(const std::string& path) {
        renamed_ = rename(name_.c_str(), path.c_str()) == 0;
        return renamed_;
    }
    void Discard() {
        if (!created_) {
            return;
        }
        const int saved = errno;
        fd_.Reset();
        unlink(name_.c_str());
        errno = saved;
        created_ = false;
    }

  private:
    std::string name_;
    Fd fd_;
    bool created_ = fd_.ok();
    bool renamed_ = false;
};

enum class Stored { kDone, kFailed, kInPlace };

// Writes the new text to a temporary file in the same folder, flushed to disk, and renames it
// over `path`, keeping the original's owner, permission bits and extended attributes.
// `original` is null for a new file. kInPlace: the file can be changed, but not replaced
// faithfully (the folder refuses new files or the rename, or the owner or an attribute could not
// be kept); nothing was changed.
Stored Replace(const std::string& path, int original_fd, const struct stat* original,
               const Pieces& pieces) {
    Temporary temp(path);
    if (!temp.ok()) {
        return original != nullptr && (errno == EACCES || errno == EPERM) ? Stored::kInPlace
                                                                          : Stored::kFailed;
    }
    if (original != nullptr) {
        struct stat st {};
        if (fstat(temp.fd(), &st) != 0) {
            return Stored::kFailed;
        }
        // Owner first: a change of owner clears set-id bits, which the mode then restores.
        if ((st.st_uid != original->st_uid || st.st_gid != original->st_gid) &&
            fchown(temp.fd(), original->st_uid, original->st_gid) != 0) {
            return Stored::kInPlace;
        }
        if (!CopyAttributes(original_fd, temp.fd())) {
            return Stored::kInPlace;
        }
    }
    if (fchmod(temp.fd(), original != nullptr ? original->st_mode & 07777 : NewFileMode()) != 0 ||
        !WriteAll(temp.fd(), pieces.before) || !WriteAll(temp.fd(), pieces.inserted) ||
        !WriteAll(temp.fd(), pieces.after) || fsync(temp.fd()) != 0 || !temp.Close()) {
        return Stored::kFailed;
    }
    if (!temp.RenameTo(path)) {
        return original != nullptr && errno == EPERM ? Stored::kInPlace : Stored::kFailed;
    }
    SyncFolder(FolderOf(path));
    return Stored::kDone;
}

// Grows the file to `size` bytes of room without changing its length, so that a full disk
// fails here, before any byte changes. Where the file system cannot reserve room that way the
// file is grown to its new length (and cut back by Restore on failure).
bool Reserve(int fd, std::size_t old_size, std::size_t size) {
    if (size <= old_size) {
        return true;
    }
    const auto length = static_cast<off_t>(size - old_size);
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(old_size), length) == 0) {
        return true;
    }
    if (errno != EOPNOTSUPP && errno != ENOSYS) {
        return false;
    }
    const int error = posix_fallocate(fd, static_cast<off_t>(old_size), length);
    return error == 0 || Fail(error);
}

// Puts the old bytes from `from` on back and the old length, after a failed in-place write;
// keeps errno.
void Restore(int fd, const Text& old, std::size_t from) {
    const int saved = errno;
    (void)WriteAllAt(fd, std::string_view(old.Data() + from, old.Size() - from), from);
    (void)!ftruncate(fd, static_cast<off_t>(old.Size()));
    fsync(fd);
    errno = saved;
}

// Rewrites the file through its own descriptor: it keeps its inode, links, owner and attributes.
// Room is reserved first; only the bytes from the first one that differs are written; a failed
// write puts the old bytes back.
bool RewriteInPlace(int fd, const Text& old, const Splice& splice, const Pieces& pieces) {
    const std::size_t size = pieces.Size();
    // The first byte that differs: the new text from `at` against the old one.
    std::size_t from = splice.at;
    const std::string_view old_rest(old.Data() + splice.at, old.Size() - splice.at);
    const std::size_t same_inserted =
        static_cast<std::size_t>(std::mismatch(pieces.inserted.begin(), pieces.inserted.end(),
                                               old_rest.begin(), old_rest.end())
                                     .first -
                                 pieces.inserted.begin());
    from += same_inserted;
    if (same_inserted == pieces.inserted.size()) {
        const std::string_view old_after = old_rest.substr(pieces.inserted.size());
        from += static_cast<std::size_t>(std::mismatch(pieces.after.begin(), pieces.after.end(),
                                                       old_after.begin(), old_after.end())
                                             .first -
                                         pieces.after.begin());
    }
    if (!Reserve(fd, old.Size(), size)) {
        Restore(fd, old, old.Size());  // the length, where the file grew before the disk was full
        return false;
    }
    const std::size_t after_at = splice.at + pieces.inserted.size();
    // The changed bytes go out in one call, so that a kill cannot fall between the new line and
    // the bytes after it.
    const std::string_view inserted =
        from >= after_at ? std::string_view{} : pieces.inserted.substr(from - splice.at);
    const std::string_view after = pieces.after.substr(from > after_at ? from - after_at : 0);
    const bool ok = WriteBothAt(fd, inserted, after, from) &&
                    (size >= old.Size() || ftruncate(fd, static_cast<off_t>(size)) == 0) &&
                    fsync(fd) == 0;
    if (!ok) {
        Restore(fd, old, std::min(from, old.Size()));
    }
    return ok;
}

// The settings file, open for reading and writing and locked against other writers; or, for a
// file that does not exist yet, its folder locked against other creators.
struct Locked {
    Fd file;
    Fd folder;
    struct stat info {};
};

// Opens and locks `path` for a put. Another writer may replace the file (by rename) while we
// wait for the lock; then the lock is on a file that no longer has the name, and we try again.
// A name that does not exist yet is locked at its folder, and tried again once it exists.
bool LockForWrite(const std::string& path, Locked& locked) {
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (MillisecondsSince(start) >= kLockWaitMs) {
            return Fail(EWOULDBLOCK);
        }
        Fd fd = OpenRegular(path, O_RDWR, LOCK_EX, true, start, locked.info);
        if (!fd.ok()) {
            if (errno != ENOENT || !FolderExists(path)) {
                return false;
            }
            // Creators of the same name wait for each other at the folder (when it may be read).
            Fd folder(open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (folder.ok() && !Lock(folder.get(), LOCK_EX, start)) {
                return false;
            }
            struct stat st {};
            if (lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
                locked.folder = std::move(folder);
                return true;
            }
            if (S_ISLNK(st.st_mode)) {
                return Fail(ENOENT);  // a link to nothing
            }
            continue;
        }
        // A file that nobody may write carries the read-only attribute; root would write it.
        if ((locked.info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
            return Fail(EACCES);
        }
        struct stat now {};
        if (stat(path.c_str(), &now) == 0 && now.st_dev == locked.info.st_dev &&
            now.st_ino == locked.info.st_ino) {
            locked.file = std::move(fd);
            return true;
        }
    }
}

}  // namespace

ProfileSize GetPrivateProfileStringA(const char* section, const char* key,
                                     const char* default_value, char* returned, ProfileSize size,
                                     const char* file_name) {
    if (returned == nullptr || size == 0) {
        return 0;
    }
    // A key list gives its default as it stands; a value read gives it without trailing spaces.
    const std::string_view fallback =
        section != nullptr && key == nullptr && default_value != nullptr
            ? std::string_view(default_value)
            : DefaultOf(default_value);
    try {
        const std::string path = file_name != nullptr ? NativeName(file_name) : std::string();
        // A shared lock, so that an in-place write is never seen half done; a holder that keeps
        // the file longer does not stop the read.
        timespec start{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        struct stat info {};
        Fd fd = path.empty() ? Fd() : OpenRegular(path, O_RDONLY, LOCK_SH, false, start, info);
        Contents contents;
        if (fd.ok()) {
            if (!contents.Read(fd.get(), static_cast<std::size_t>(info.st_size))) {
                return CopyOut(fallback, false, returned, size);
            }
            fd.Reset();
        } else if (path.empty() || errno != ENOENT || !FolderExists(path)) {
            // As Kernel32: a file that cannot be opened gives the default as it stands.
            return CopyOut(fallback, false, returned, size);
        }
        const Text text = contents.text();
        if (section == nullptr) {
            return ListSections(text, returned, size);
        }
        if (key == nullptr) {
            if (const std::optional<Section> found = FindSection(text, section, text.Body())) {
                const ProfileSize count = ListKeys(text, *found, returned, size);
                if (returned[0] != '\0') {
                    return count;
                }
            }
            return CopyOut(fallback, false, returned, size);
        }
        if (const std::optional<Section> found = FindSection(text, Trim(section), text.Body())) {
            const std::optional<Line> line = FindKey(text, *found, Trim(key));
            if (line && line->kind == LineKind::kKey) {
                return CopyOut(text, *line, returned, size);
            }
        }
        return CopyOut(fallback, true, returned, size);
    } catch (const std::bad_alloc&) {
        return CopyOut(fallback, false, returned, size);
    }
}

int WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                               const char* file_name) {
    // A null key deletes the section, a null value the key; a null section does nothing.
    if (section == nullptr || file_name == nullptr) {
        return Fail(EINVAL);
    }
    // A line break would plant lines (sections, keys) that the caller never asked for.
    if (HasLineBreak(section) || (key != nullptr && HasLineBreak(key)) ||
        (value != nullptr && HasLineBreak(value))) {
        return Fail(EINVAL);
    }
    try {
        std::string path = NativeName(file_name);
        if (path.empty()) {
            return Fail(ENOENT);
        }
        // A settings file reached through a symbolic link is replaced at its target.
        struct stat link_info {};
        if (lstat(path.c_str(), &link_info) == 0 && S_ISLNK(link_info.st_mode)) {
            char* target = realpath(path.c_str(), nullptr);
            if (target == nullptr) {
                return 0;
            }
            path = target;
            std::free(target);
        }
        Locked locked;
        if (!LockForWrite(path, locked)) {
            return 0;
        }
        Contents contents;
        if (locked.file.ok() &&
            !contents.Read(locked.file.get(), static_cast<std::size_t>(locked.info.st_size))) {
            return 0;
        }
        const Text text = contents.text();
        const std::optional<Splice> splice =
            key == nullptr     ? DeleteSection(text, section)
            : value == nullptr ? DeleteKey(text, section, key)
                               : SetKey(text, Trim(section), Trim(key), TrimFront(value));
        if (!splice) {
            return 1;
        }
        const Splice on_units = OnUnits(text, *splice);
        const Pieces pieces(text, on_units);
        // A file without a byte-order mark that would start with one reads as another encoding
        // afterwards, every line of it: such a put (a key name of "\xFF\xFE..." before any
        // header, or a delete that brings such a line to the front) is refused.
        if (text.Body() == 0 && ByteOrderMarkOf(pieces.Start(3)).second != 0) {
            return Fail(EINVAL);
        }
        RemoveStaleTemporaries(path);
        const struct stat* original = locked.file.ok() ? &locked.info : nullptr;
        // A file with other links is changed where it is, so that every name sees the change.
        const Stored stored = original != nullptr && original->st_nlink > 1
                                  ? Stored::kInPlace
                                  : Replace(path, locked.file.get(), original, pieces);
        if (stored == Stored::kInPlace) {
            return RewriteInPlace(locked.file.get(), text, on_units, pieces) ? 1 : 0;
        }
        return stored == Stored::kDone ? 1 : 0;
    } catch (const std::bad_alloc&) {
        return Fail(ENOMEM);
    }
}

// For now WriteProfileKeys writes key by key; the profile engine makes it one put.
int WriteProfileKeys(const char* section, std::span<const ProfileKey> keys, const char* file_name,
                     ProfileReport* report) {
    (void)report;
    for (const ProfileKey& k : keys) {
        if (WritePrivateProfileStringA(section, k.key, k.value, file_name) == 0) {
            return 0;
        }
    }
    return 1;
}

int PreviewProfileKeys(const char* section, std::span<const ProfileKey> keys, const char* file_name,
                       ProfileReport& report) {
    (void)section, (void)keys, (void)file_name, (void)report;
    errno = ENOSYS;
    return 0;
}

bool WritesAsOneUnit(const char* file_name) {
    (void)file_name;
    return false;
}

}  // namespace bx
