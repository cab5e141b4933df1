// The profile engine's put (WritePrivateProfileStringA's edit), one into any file's bytes in
// memory. A refused put leaves the file's bytes as they were; a put that succeeds leaves every
// other key reading as before, and the key put reads back as written (blanks around it and one
// pair of quotes dropped).
//
// Input: byte 0 the put's form (bit 0: section null, bit 1: key null, bit 2: value null,
// bit 3: the file does not exist yet); then section, key and value, each ended by a NUL; the
// rest is the file's bytes.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "profile/engine.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using bx::fuzz::AsRead;
using bx::fuzz::Fail;
using bx::fuzz::Require;
using bx::fuzz::Trim;

// What a read gives for a key that is not there: no value that a fuzzed put or file will hold.
const std::string kAbsent(300, '\x01');

// A key that a read finds under the name it was put with: not empty, no '=' (which would end the
// name early) and no ';' in front. One with '[' in front is put only where its line reads as no
// header, and must read back too.
bool IsPlainKey(std::string_view key) {
    key = Trim(key);
    return !key.empty() && key.find('=') == std::string_view::npos && key.front() != ';';
}

// A UTF-8 file (by its byte-order mark) whose last bytes begin a sequence that the end of the
// file cuts short. Kernel32 reads such a sequence, with whatever bytes it has, as one '?', but the
// same bytes once a line follows them as a '?' and the bytes that are no continuation: text added
// behind the file's last line changes how that line reads, as it does in Kernel32.
bool EndsInCutUtf8Sequence(std::string_view file) {
    if (!file.starts_with("\xEF\xBB\xBF")) {
        return false;
    }
    // A lead byte among the last three, with fewer bytes behind it than its sequence needs
    // (whether they are continuations or not).
    for (std::size_t back = 1; back <= 3 && back < file.size() - 2; ++back) {
        const auto byte = static_cast<unsigned char>(file[file.size() - back]);
        const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 0;
        if (length > back) {
            return true;
        }
    }
    return false;
}

// Reads of a file's bytes, as GetPrivateProfileStringA gives them.
class Reader {
  public:
    explicit Reader(std::string bytes) : bytes_(std::move(bytes)) {}

    std::string Get(const char* section, const char* key, const char* default_value,
                    std::size_t room) const {
        std::vector<char> buffer(room + kAbsent.size() + 2);
        const bx::ProfileSize count =
            bx::ReadProfile(bytes_, section, key, default_value, buffer.data(),
                            static_cast<bx::ProfileSize>(buffer.size()));
        return std::string(buffer.data(), count);
    }

    static std::vector<std::string> Names(const std::string& list) {
        std::vector<std::string> names;
        std::size_t from = 0;
        while (from < list.size()) {
            const std::size_t nul = list.find('\0', from);
            const std::size_t to = nul == std::string::npos ? list.size() : nul;
            names.push_back(list.substr(from, to - from));
            from = to + 1;
        }
        return names;
    }

    // Every key that the lists name, with the value a read gives for it. Section "" holds the
    // keys in front of the first header.
    std::map<std::pair<std::string, std::string>, std::string> Keys(std::size_t room) const {
        std::map<std::pair<std::string, std::string>, std::string> keys;
        std::vector<std::string> sections = Names(Get(nullptr, nullptr, "", room));
        sections.emplace_back();
        for (const std::string& section : sections) {
            for (const std::string& key : Names(Get(section.c_str(), nullptr, "", room))) {
                keys[{section, key}] = Get(section.c_str(), key.c_str(), kAbsent.c_str(), room);
            }
        }
        return keys;
    }

  private:
    std::string bytes_;
};

std::string Joined(const bx::ProfileEdit& edit) {
    std::string text;
    for (const std::string_view piece : edit.pieces()) {
        text.append(piece);
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    bx::fuzz::Input input(data, size);
    const std::uint8_t form = input.Byte();
    const bool no_section = (form & 1) != 0;
    const bool no_key = (form & 2) != 0;
    const bool no_value = (form & 4) != 0;
    const bool no_file = (form & 8) != 0;
    const std::string section = input.CString();
    const std::string key = input.CString();
    const std::string value = input.CString();
    const std::string file_bytes = input.Rest();

    // A file that does not exist holds no bytes; it exists after a put only when that changes it.
    const std::optional<std::string> bytes_before =
        no_file ? std::nullopt : std::optional<std::string>(file_bytes);
    const std::string_view text_before = no_file ? std::string_view() : file_bytes;
    // Room for anything a read of these files can give.
    const std::size_t room = file_bytes.size() + value.size() + section.size() + key.size() + 64;

    const auto keys_before = Reader(std::string(text_before)).Keys(room);
    const bx::ProfileChange change{no_section ? nullptr : section.c_str(),
                                   no_key ? nullptr : key.c_str(),
                                   no_value ? nullptr : value.c_str()};
    bx::ProfileEdit edit;
    const bool put = bx::EditProfile(text_before, {&change, 1}, edit) == bx::ProfileError::kNone;
    const std::optional<std::string> bytes_after =
        put && edit.changed() ? std::optional<std::string>(Joined(edit)) : bytes_before;

    if (!put) {
        Require(!edit.changed() && edit.pieces().empty(), "a refused put gave bytes to write");
        return 0;
    }
    Require(edit.changed() == (bytes_after != bytes_before), "an edit that changes nothing");
    Require(bytes_after.has_value() || no_key || no_value, "a put of a value left no file");
    const Reader reader(bytes_after.value_or(""));
    const std::string_view put_section = Trim(section);
    const std::string_view put_key = Trim(key);
    // As Kernel32, a key name is written as it stands: one with '=' sets the key named by what
    // is in front of it, and one like "[name]" starts a section, which may hide a later one.
    const std::string_view planted_key = Trim(put_key.substr(0, put_key.find('=')));
    const bool plants_header =
        !put_key.empty() && put_key.front() == '[' && put_key.find(']') != std::string_view::npos;
    for (const auto& [name, before] : keys_before) {
        if (no_section || plants_header || EndsInCutUtf8Sequence(file_bytes)) {
            break;
        }
        const auto& [other_section, other_key] = name;
        // A read trims the names it is asked for: a listed name (a part of one, when a NUL in the
        // file cut it) may stand for the key put.
        if (bx::EqualsIgnoringAsciiCase(Trim(other_section), put_section) &&
            (no_key || bx::EqualsIgnoringAsciiCase(Trim(other_key), put_key) ||
             bx::EqualsIgnoringAsciiCase(Trim(other_key), planted_key))) {
            continue;  // the key put, or one of the section deleted
        }
        const std::string after =
            reader.Get(other_section.c_str(), other_key.c_str(), kAbsent.c_str(), room);
        if (after != before) {
            std::string which = other_section;
            Fail("a put changed another key", which.append("/").append(other_key));
        }
    }
    // Behind a file's last line cut in a UTF-8 sequence, the put's line changes how that line
    // reads (see EndsInCutUtf8Sequence): a header whose ']' the cut sequence swallowed (a header
    // of no name) gets it back, and the key put under it then stands in the section it names.
    if (!no_section && !no_key && !no_value && IsPlainKey(key) &&
        !EndsInCutUtf8Sequence(file_bytes)) {
        const std::string read_back =
            reader.Get(section.c_str(), key.c_str(), kAbsent.c_str(), room);
        Require(read_back == AsRead(value), "the key put does not read back as written", read_back);
    }
    return 0;
}
