// The profile engine's reads: a value, a default, and the lists of sections and keys, cut to the
// caller's buffer as Kernel32 cuts them (ReadProfile, ReadUnopenedProfile in profile/engine.h).
// A read scans the bytes once and stops at its answer.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>

#include "profile/engine.h"
#include "profile/engine_text.h"

namespace bx {
namespace {

using profile::FindKey;
using profile::FindSection;
using profile::ForEachLine;
using profile::Line;
using profile::LineKind;
using profile::Section;
using profile::Text;
using profile::Trim;

// The default of a value read as Kernel32 uses it: trailing spaces removed (one character always
// stays).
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

// The default of a key list that is empty: as it stands, but for one pair of quotes around it.
ProfileSize CopyListDefault(const char* default_value, char* returned, ProfileSize size) {
    return CopyOut(default_value != nullptr ? default_value : "", true, returned, size);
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

}  // namespace

ProfileSize ReadProfile(std::string_view bytes, const char* section, const char* key,
                        const char* default_value, char* returned, ProfileSize size) {
    if (returned == nullptr || size == 0) {
        return 0;
    }
    const Text text(bytes);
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
        return CopyListDefault(default_value, returned, size);
    }
    if (const std::optional<Section> found = FindSection(text, Trim(section), text.Body())) {
        const std::optional<Line> line = FindKey(text, *found, Trim(key));
        if (line && line->kind == LineKind::kKey) {
            return CopyOut(text, *line, returned, size);
        }
    }
    return CopyOut(DefaultOf(default_value), true, returned, size);
}

ProfileSize ReadUnopenedProfile(const char* section, const char* key, const char* default_value,
                                char* returned, ProfileSize size) {
    if (returned == nullptr || size == 0) {
        return 0;
    }
    if (section == nullptr) {
        returned[0] = '\0';
        return 0;
    }
    if (key == nullptr) {
        return CopyListDefault(default_value, returned, size);
    }
    return CopyOut(DefaultOf(default_value), false, returned, size);
}

}  // namespace bx
