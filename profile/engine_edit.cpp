// The profile engine's puts: the one place of the text that a change alters, and the new text as
// pieces of the old one and the new bytes (EditProfile in profile/engine.h). One change scans the
// text once and copies nothing of it; several are applied one after another, each to the text
// that the ones before it left.
#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/ascii.h"
#include "profile/engine.h"
#include "profile/engine_text.h"

namespace bx {
namespace {

using profile::ByteOrderMarkOf;
using profile::FindKey;
using profile::FindSection;
using profile::ForEachLine;
using profile::IsKeyLine;
using profile::Line;
using profile::LineKind;
using profile::Section;
using profile::SectionEnd;
using profile::Text;
using profile::Trim;
using profile::TrimFront;

// One change to the text: bytes [at, at + removed) become `inserted` (in the file's encoding).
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

// What `change` does to `text`, on whole units; nothing when the text holds it already.
std::optional<Splice> SpliceOf(const Text& text, const ProfileChange& change) {
    const std::optional<Splice> splice =
        change.key == nullptr ? DeleteSection(text, change.section)
        : change.value == nullptr
            ? DeleteKey(text, change.section, change.key)
            : SetKey(text, Trim(change.section), Trim(change.key), TrimFront(change.value));
    if (!splice) {
        return std::nullopt;
    }
    return OnUnits(text, *splice);
}

// Whether the text after `splice` would begin with a byte-order mark where `text` has none: it
// would then read as another encoding, every line of it (a key named "\xFF\xFE..." put before any
// header, or a delete that brings such a line to the front).
bool StartsWithMark(const Text& text, const Splice& splice) {
    if (text.Body() != 0 || splice.at >= 3) {
        return false;
    }
    std::string start(text.Bytes().substr(0, splice.at));
    start += splice.inserted;
    start += text.Bytes().substr(splice.at + splice.removed, 3);
    return ByteOrderMarkOf(start).second != 0;
}

// The offset of the first byte where `pieces` from `at` on differ from `old` from `at` on.
std::size_t FirstChange(std::string_view old, std::size_t at,
                        const std::vector<std::string_view>& pieces) {
    std::size_t pos = 0;  // in the new text
    std::size_t offset = at;
    for (const std::string_view piece : pieces) {
        if (pos + piece.size() <= at) {
            pos += piece.size();
            continue;
        }
        const std::string_view part = piece.substr(at > pos ? at - pos : 0);
        const std::string_view against = old.substr(std::min(offset, old.size()));
        const std::size_t same = static_cast<std::size_t>(
            std::mismatch(part.begin(), part.end(), against.begin(), against.end()).first -
            part.begin());
        offset += same;
        if (same < part.size()) {
            return offset;
        }
        pos += piece.size();
    }
    return offset;
}

}  // namespace

std::vector<std::string_view> ProfileEdit::PiecesFrom(std::size_t from) const {
    std::vector<std::string_view> rest;
    std::size_t pos = 0;
    for (const std::string_view piece : pieces_) {
        if (pos + piece.size() > from && !piece.empty()) {
            rest.push_back(piece.substr(from > pos ? from - pos : 0));
        }
        pos += piece.size();
    }
    return rest;
}

bool ProfileEdit::HoldsTextWhole() const {
    return pieces_.size() == 1 && !storage_.empty() &&
           pieces_.front().data() == storage_.back().data() &&
           pieces_.front().size() == storage_.back().size();
}

std::string ProfileEdit::TakeText() {
    std::string text;
    if (HoldsTextWhole()) {
        text = std::move(storage_.back());
    } else {
        text.reserve(size_);
        for (const std::string_view piece : pieces_) {
            text.append(piece);
        }
    }
    pieces_.clear();
    storage_.clear();
    size_ = 0;
    first_changed_ = 0;
    changed_ = false;
    return text;
}

std::string ProfileEdit::Start(std::size_t count) const {
    std::string start;
    for (const std::string_view piece : pieces_) {
        if (start.size() == count) {
            break;
        }
        start.append(piece.substr(0, count - start.size()));
    }
    return start;
}

ProfileError CheckProfileChanges(std::span<const ProfileChange> changes) {
    for (const ProfileChange& change : changes) {
        if (change.section == nullptr) {
            return ProfileError::kInvalidName;
        }
        // A line break would plant lines (sections, keys) that the caller never asked for.
        if (HasLineBreak(change.section) || (change.key != nullptr && HasLineBreak(change.key)) ||
            (change.value != nullptr && HasLineBreak(change.value))) {
            return ProfileError::kInvalidName;
        }
        if (change.key == nullptr || change.value == nullptr) {
            continue;  // a delete finds such names or not; it plants nothing
        }
        // Put as it stands, a key with '=' would set the key named by what is in front of it. A
        // line that begins with '[' is a header once it holds a ']' anywhere (the last one closes
        // the name), so a key beginning with '[' reads back only where neither it nor its value
        // holds one.
        const std::string_view key = Trim(change.key);
        const bool header = key.starts_with('[') &&
                            (key.find(']') != std::string_view::npos ||
                             std::string_view(change.value).find(']') != std::string_view::npos);
        if (key.find('=') != std::string_view::npos || header) {
            return ProfileError::kInvalidName;
        }
    }
    return ProfileError::kNone;
}

ProfileError EditProfile(std::string_view bytes, std::span<const ProfileChange> changes,
                         ProfileEdit& edit) {
    if (const ProfileError error = CheckProfileChanges(changes); error != ProfileError::kNone) {
        return error;
    }
    try {
        ProfileEdit result;
        result.size_ = bytes.size();
        result.first_changed_ = bytes.size();
        if (!bytes.empty()) {
            result.pieces_.push_back(bytes);
        }
        if (changes.size() == 1) {
            // One change: the new text is the old one's pieces around the new bytes.
            const Text text(bytes);
            if (std::optional<Splice> splice = SpliceOf(text, changes.front())) {
                if (StartsWithMark(text, *splice)) {
                    return ProfileError::kStartsWithMark;
                }
                result.storage_.push_back(std::move(splice->inserted));
                const std::string_view inserted = result.storage_.back();
                result.pieces_.clear();
                for (const std::string_view piece : {bytes.substr(0, splice->at), inserted,
                                                     bytes.substr(splice->at + splice->removed)}) {
                    if (!piece.empty()) {
                        result.pieces_.push_back(piece);
                    }
                }
                result.changed_ = true;
                result.size_ = bytes.size() - splice->removed + inserted.size();
                result.first_changed_ = FirstChange(bytes, splice->at, result.pieces_);
            }
        } else {
            // Several: each applied to the text that the ones before it left, held whole.
            std::optional<std::string> text_now;
            for (const ProfileChange& change : changes) {
                const Text text(text_now ? std::string_view(*text_now) : bytes);
                std::optional<Splice> splice = SpliceOf(text, change);
                if (!splice) {
                    continue;
                }
                if (StartsWithMark(text, *splice)) {
                    return ProfileError::kStartsWithMark;
                }
                if (!text_now) {
                    // Room for what every change may add, so that no change needs a second copy
                    // of the text while it moves to a larger one.
                    std::size_t room = bytes.size();
                    for (const ProfileChange& c : changes) {
                        for (const char* part : {c.section, c.key, c.value}) {
                            room += 2 * ((part != nullptr ? std::strlen(part) : 0) + 8);
                        }
                    }
                    text_now.emplace();
                    text_now->reserve(room);
                    text_now->assign(bytes);
                }
                text_now->replace(splice->at, splice->removed, splice->inserted);
            }
            if (text_now && *text_now != bytes) {
                result.storage_.push_back(std::move(*text_now));
                const std::string_view now = result.storage_.back();
                result.pieces_.assign({now});
                result.changed_ = true;
                result.size_ = now.size();
                result.first_changed_ = FirstChange(bytes, 0, result.pieces_);
            }
        }
        edit = std::move(result);
        return ProfileError::kNone;
    } catch (const std::bad_alloc&) {
        return ProfileError::kNoMemory;
    }
}

}  // namespace bx
