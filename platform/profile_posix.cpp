// Profile (INI) file routines for Linux, read and written the way Kernel32 reads and writes them.
// Needs POSIX file calls (open, mkstemp, fsync, rename) and the drive mapping of drive_paths.h.
#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ascii.h"
#include "platform/drive_paths.h"

namespace bx {
namespace {

// ---------------------------------------------------------------------------------------------
// Text rules

// Space, TAB, VT, FF, and ^Z (the old end-of-file mark), which Kernel32 skips like a blank.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\x1a'; }

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && IsBlank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view TrimFront(std::string_view text) {
    while (!text.empty() && IsBlank(text.front())) {
        text.remove_prefix(1);
    }
    return text;
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// ---------------------------------------------------------------------------------------------
// The file's lines

// kNoValue: a line without '=', which names a key that has no value (it hides later lines of
// the same name, and a write gives it its value).
enum class LineKind { kBlank, kHeader, kKey, kNoValue };

struct Line {
    std::size_t begin = 0;  // first byte of the line
    std::size_t end = 0;    // first byte of its line break (or the end of the file)
    std::size_t next = 0;   // first byte of the next line
    LineKind kind = LineKind::kBlank;
    std::size_t name_begin = 0;  // header: the section name; key line: the key name (trimmed)
    std::size_t name_end = 0;
    std::size_t value_begin = 0;  // key line: the value, trimmed
    std::size_t value_end = 0;
};

struct Document {
    std::string text;
    std::size_t body = 0;  // first byte after a byte-order mark
    std::vector<Line> lines;

    std::string_view Name(const Line& line) const {
        return std::string_view(text).substr(line.name_begin, line.name_end - line.name_begin);
    }
    std::string_view Value(const Line& line) const {
        return std::string_view(text).substr(line.value_begin, line.value_end - line.value_begin);
    }
    // The line ending that new lines take: the file's first one, CRLF when it has none.
    std::string_view LineEnding() const {
        for (const Line& line : lines) {
            if (line.next > line.end) {
                return std::string_view(text).substr(line.end, line.next - line.end);
            }
        }
        return "\r\n";
    }
};

void ClassifyLine(const std::string& text, Line& line) {
    const std::string_view whole = std::string_view(text).substr(line.begin, line.end - line.begin);
    const std::string_view content = Trim(whole);
    const auto offset = [&text](std::string_view part) {
        return static_cast<std::size_t>(part.data() - text.data());
    };
    const auto set_name = [&](std::string_view name) {
        line.name_begin = offset(name);
        line.name_end = line.name_begin + name.size();
    };
    if (content.empty()) {
        line.kind = LineKind::kBlank;
        return;
    }
    if (content.front() == '[') {
        const std::size_t close = content.rfind(']');
        if (close != std::string_view::npos && close > 0) {
            line.kind = LineKind::kHeader;
            set_name(Trim(content.substr(1, close - 1)));
            return;
        }
        // "[" without a "]" after it is no header; the line is read like any other.
    }
    const std::size_t equals = content.find('=');
    if (equals == std::string_view::npos) {
        line.kind = LineKind::kNoValue;
        set_name(content);
        line.value_begin = line.value_end = offset(content) + content.size();
        return;
    }
    line.kind = LineKind::kKey;
    set_name(Trim(content.substr(0, equals)));
    const std::string_view value = Trim(content.substr(equals + 1));
    line.value_begin = value.empty() ? offset(content) + content.size() : offset(value);
    line.value_end = line.value_begin + value.size();
}

Document Parse(std::string text) {
    Document doc;
    doc.text = std::move(text);
    const std::string& t = doc.text;
    if (std::string_view(t).substr(0, kByteOrderMark.size()) == kByteOrderMark) {
        doc.body = kByteOrderMark.size();
    }
    std::size_t pos = doc.body;
    while (pos < t.size()) {
        Line line;
        line.begin = pos;
        std::size_t end = t.find_first_of("\r\n", pos);
        if (end == std::string::npos) {
            end = t.size();
        }
        line.end = end;
        line.next = end;
        if (end < t.size()) {
            line.next =
                (t[end] == '\r' && end + 1 < t.size() && t[end + 1] == '\n') ? end + 2 : end + 1;
        }
        ClassifyLine(t, line);
        doc.lines.push_back(line);
        pos = line.next;
    }
    return doc;
}

// The lines of one section: the header's index (none for the keys before any header) and the
// range of lines after it up to the next header.
struct Section {
    std::optional<std::size_t> header;
    std::size_t first = 0;
    std::size_t last = 0;  // one past
};

Section SectionFrom(const Document& doc, std::optional<std::size_t> header) {
    Section s;
    s.header = header;
    s.first = header ? *header + 1 : 0;
    s.last = s.first;
    while (s.last < doc.lines.size() && doc.lines[s.last].kind != LineKind::kHeader) {
        ++s.last;
    }
    return s;
}

// The first section from line `from_line` on named `name` (without regard to ASCII case); the
// empty name stands for the keys before any header. Callers trim the asked name where Kernel32
// does (reads and puts), and pass it as given where it does not (key lists and deletes).
std::optional<Section> FindSection(const Document& doc, std::string_view name,
                                   std::size_t from_line = 0) {
    if (name.empty()) {
        return from_line == 0 ? std::optional<Section>(SectionFrom(doc, std::nullopt))
                              : std::nullopt;
    }
    for (std::size_t i = from_line; i < doc.lines.size(); ++i) {
        if (doc.lines[i].kind == LineKind::kHeader &&
            EqualsIgnoringAsciiCase(doc.Name(doc.lines[i]), name)) {
            return SectionFrom(doc, i);
        }
    }
    return std::nullopt;
}

const Line* FindKey(const Document& doc, const Section& section, std::string_view key) {
    for (std::size_t i = section.first; i < section.last; ++i) {
        const Line& line = doc.lines[i];
        if ((line.kind == LineKind::kKey || line.kind == LineKind::kNoValue) &&
            EqualsIgnoringAsciiCase(doc.Name(line), key)) {
            return &line;
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Files

std::string NativeName(const char* file_name) {
    const std::string name(file_name);
    return IsDrivePath(name) ? NativePath(name) : name;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool FolderExists(const std::string& path) {
    struct stat st {};
    return stat(FolderOf(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool ReadAll(int fd, std::string& out) {
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return true;
        }
        out.append(chunk, static_cast<std::size_t>(n));
    }
}

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

enum class Opened { kRead, kMissing, kFailed };

// Reads a regular file whole. kMissing: no such file in a folder that exists (an empty profile);
// kFailed: the name is empty, a directory, in a missing folder or cannot be read.
Opened ReadProfileFile(const std::string& path, std::string& text, struct stat* info = nullptr) {
    if (path.empty()) {
        return Opened::kFailed;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return (errno == ENOENT && FolderExists(path)) ? Opened::kMissing : Opened::kFailed;
    }
    struct stat st {};
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ReadAll(fd, text);
    close(fd);
    if (info != nullptr) {
        *info = st;
    }
    return ok ? Opened::kRead : Opened::kFailed;
}

void SyncFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

mode_t NewFileMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

// Rewrites an existing file through its own descriptor: for a folder where we may not create
// the temporary file. The file keeps its inode, owner and permission bits.
bool RewriteInPlace(const std::string& path, std::string_view content) {
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = WriteAll(fd, content) && ftruncate(fd, static_cast<off_t>(content.size())) == 0 &&
              fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    return ok;
}

// Replaces `path` by `content`: a temporary file in the same folder, flushed to disk and renamed
// over the original, with the original's permission bits and, where allowed, its owner.
// `original` is null for a file that does not exist yet.
bool Store(const std::string& path, const struct stat* original, std::string_view content) {
    const std::string folder = FolderOf(path);
    const std::size_t slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temp = folder + "/." + base + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (original != nullptr && (error == EACCES || error == EPERM)) {
            return RewriteInPlace(path, content);
        }
        return false;
    }
    bool ok = true;
    if (original != nullptr) {
        // Owner first: a change of owner clears set-id bits, which the mode then restores.
        if (fchown(fd, original->st_uid, original->st_gid) != 0) {
            (void)!fchown(fd, static_cast<uid_t>(-1), original->st_gid);
        }
        ok = fchmod(fd, original->st_mode & 07777) == 0;
    } else {
        ok = fchmod(fd, NewFileMode()) == 0;
    }
    ok = ok && WriteAll(fd, content) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok && rename(temp.c_str(), path.c_str()) == 0) {
        SyncFolder(folder);
        return true;
    }
    unlink(temp.c_str());
    return false;
}

// ---------------------------------------------------------------------------------------------
// Reading

// The default as Kernel32 uses it: trailing spaces removed (one character always stays).
std::string DefaultOf(const char* default_value) {
    std::string value = default_value != nullptr ? default_value : "";
    while (value.size() > 1 && value.back() == ' ') {
        value.pop_back();
    }
    return value;
}

// Copies `value` (one pair of matching quotes around it removed when `unquote`) cut to size - 1
// bytes, and a NUL.
ProfileSize CopyOut(std::string_view value, bool unquote, char* returned, ProfileSize size) {
    value = value.substr(0, value.find('\0'));
    if (unquote && value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.substr(1, value.size() - 2);
    }
    const std::size_t count = value.size() < size - 1 ? value.size() : size - 1;
    std::memcpy(returned, value.data(), count);
    returned[count] = '\0';
    return static_cast<ProfileSize>(count);
}

// The names of all sections, each with a NUL, and a NUL after the last. A list that does not fit
// ends in a cut name and two NULs, and size - 2 comes back (as from Kernel32).
ProfileSize ListSections(const Document& doc, char* returned, ProfileSize size) {
    if (size < 2) {
        returned[0] = '\0';
        return 0;
    }
    std::size_t room = size - 1;
    std::size_t pos = 0;
    for (const Line& line : doc.lines) {
        const std::string_view name = doc.Name(line);
        if (line.kind != LineKind::kHeader || name.empty()) {
            continue;
        }
        const std::size_t need = name.size() + 1;
        if (need >= room) {
            std::memcpy(returned + pos, name.data(), room - 1);
            pos += room - 1;
            returned[pos++] = '\0';
            returned[pos] = '\0';
            return size - 2;
        }
        std::memcpy(returned + pos, name.data(), need - 1);
        returned[pos + need - 1] = '\0';
        pos += need;
        room -= need;
    }
    returned[pos] = '\0';
    return static_cast<ProfileSize>(pos);
}

// The names of the keys of `section` that have a value (not those starting with ';'), listed and
// cut like the section names.
ProfileSize ListKeys(const Document& doc, const Section& section, char* returned,
                     ProfileSize size) {
    if (size < 2) {
        returned[0] = '\0';
        return 0;
    }
    std::size_t left = size;
    std::size_t pos = 0;
    for (std::size_t i = section.first; i < section.last && left > 2; ++i) {
        const Line& line = doc.lines[i];
        const std::string_view name = doc.Name(line);
        if (line.kind != LineKind::kKey || (!name.empty() && name.front() == ';')) {
            continue;
        }
        const std::size_t count = name.size() < left - 2 ? name.size() : left - 2;
        std::memcpy(returned + pos, name.data(), count);
        returned[pos + count] = '\0';
        pos += count + 1;
        left -= count + 1;
    }
    returned[pos] = '\0';
    if (left <= 1) {
        returned[pos - 1] = '\0';
        return size - 2;
    }
    return static_cast<ProfileSize>(pos);
}

// ---------------------------------------------------------------------------------------------
// Writing

// The file's text without the first section named `section` (header and lines).
std::optional<std::string> DeleteSection(const Document& doc, std::string_view section) {
    const std::optional<Section> found = FindSection(doc, section);
    if (!found) {
        return std::nullopt;
    }
    const std::size_t from = found->header ? doc.lines[*found->header].begin : doc.body;
    const std::size_t to = found->last > found->first ? doc.lines[found->last - 1].next
                           : found->header            ? doc.lines[*found->header].next
                                                      : doc.body;
    if (to == from) {
        return std::nullopt;
    }
    std::string text = doc.text;
    text.erase(from, to - from);
    return text;
}

// The file's text without the first line of `key` in a section named `section`.
std::optional<std::string> DeleteKey(const Document& doc, std::string_view section,
                                     std::string_view key) {
    std::size_t from_line = 0;
    while (const std::optional<Section> found = FindSection(doc, section, from_line)) {
        if (const Line* line = FindKey(doc, *found, key)) {
            std::string text = doc.text;
            text.erase(line->begin, line->next - line->begin);
            return text;
        }
        if (!found->header) {
            break;
        }
        from_line = *found->header + 1;
    }
    return std::nullopt;
}

// The file's text with `key` in `section` set to `value`, or nothing when it already holds it.
std::optional<std::string> Edit(const Document& doc, std::string_view section, std::string_view key,
                                std::string_view value) {
    const std::string_view eol = doc.LineEnding();
    std::string text = doc.text;
    const std::optional<Section> found = FindSection(doc, section);
    if (!found) {
        if (text.size() > doc.body && doc.lines.back().next == doc.lines.back().end) {
            text += eol;
        }
        text.append("[").append(section).append("]").append(eol);
        text.append(key).append("=").append(value).append(eol);
        return text;
    }
    if (const Line* line = FindKey(doc, *found, key)) {
        if (line->kind == LineKind::kNoValue) {
            text.insert(line->value_begin, "=" + std::string(value));
            return text;
        }
        if (doc.Value(*line) == value) {
            return std::nullopt;
        }
        text.replace(line->value_begin, line->value_end - line->value_begin, value);
        return text;
    }
    // A new key goes after the section's last non-blank line, or right after its header.
    std::optional<std::size_t> after = found->header;
    for (std::size_t i = found->first; i < found->last; ++i) {
        if (doc.lines[i].kind != LineKind::kBlank) {
            after = i;
        }
    }
    std::string added;
    std::size_t at = doc.body;
    if (after) {
        const Line& line = doc.lines[*after];
        at = line.next;
        if (line.next == line.end) {
            added += eol;
        }
    }
    added.append(key).append("=").append(value).append(eol);
    text.insert(at, added);
    return text;
}

bool MayWrite(const std::string& path, const struct stat& st) {
    // A file that nobody may write carries the read-only attribute; root would write it anyway.
    return (st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) != 0 &&
           faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0;
}

}  // namespace

ProfileSize GetPrivateProfileStringA(const char* section, const char* key,
                                     const char* default_value, char* returned, ProfileSize size,
                                     const char* file_name) {
    if (returned == nullptr || size == 0) {
        return 0;
    }
    const std::string fallback = DefaultOf(default_value);
    std::string text;
    const Opened opened =
        file_name != nullptr ? ReadProfileFile(NativeName(file_name), text) : Opened::kFailed;
    if (opened == Opened::kFailed) {
        // As Kernel32: a file that cannot be opened gives the default as it stands.
        return CopyOut(fallback, false, returned, size);
    }
    const Document doc = Parse(std::move(text));
    if (section == nullptr) {
        return ListSections(doc, returned, size);
    }
    if (key == nullptr) {
        // An empty list gives the default.
        if (const std::optional<Section> found = FindSection(doc, section)) {
            const ProfileSize count = ListKeys(doc, *found, returned, size);
            if (returned[0] != '\0') {
                return count;
            }
        }
        return CopyOut(fallback, true, returned, size);
    }
    if (const std::optional<Section> found = FindSection(doc, Trim(section))) {
        const Line* line = FindKey(doc, *found, Trim(key));
        if (line != nullptr && line->kind == LineKind::kKey) {
            return CopyOut(doc.Value(*line), true, returned, size);
        }
    }
    return CopyOut(fallback, true, returned, size);
}

int WritePrivateProfileStringA(const char* section, const char* key, const char* value,
                               const char* file_name) {
    // A null key deletes the section, a null value the key; a null section does nothing.
    if (section == nullptr || file_name == nullptr) {
        return 0;
    }
    // A line break would plant lines (sections, keys) that the caller never asked for.
    if (HasLineBreak(section) || (key != nullptr && HasLineBreak(key)) ||
        (value != nullptr && HasLineBreak(value))) {
        return 0;
    }
    std::string path = NativeName(file_name);
    if (path.empty()) {
        return 0;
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
    std::string text;
    struct stat info {};
    const Opened opened = ReadProfileFile(path, text, &info);
    if (opened == Opened::kFailed || (opened == Opened::kRead && !MayWrite(path, info))) {
        return 0;
    }
    const Document doc = Parse(std::move(text));
    const std::optional<std::string> changed =
        key == nullptr     ? DeleteSection(doc, section)
        : value == nullptr ? DeleteKey(doc, section, key)
                           : Edit(doc, Trim(section), Trim(key), TrimFront(value));
    if (!changed) {
        return 1;
    }
    return Store(path, opened == Opened::kRead ? &info : nullptr, *changed) ? 1 : 0;
}

}  // namespace bx
