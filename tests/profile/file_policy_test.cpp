// The write policy that both file layers share (profile/file_policy.h), over a file in memory
// whose primitives fail where a case says: what a put that fails leaves, and what it reports.
#include "profile/file_policy.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace bx {
namespace {

constexpr unsigned long kDiskFull = 28;  // the error the failing call sets

const std::string kOld = "[Driver]\r\nCode=K7-0001\r\nOPT=K7,ver=201\r\n";

// A file in memory. The call named `fail` fails (a write after its first half is written);
// `flush_fails` fails the first flush only, as a disk that refuses it once.
class MemoryFile final : public FileWriter {
  public:
    std::string bytes = kOld;
    std::string fail;
    bool flush_fails = false;
    bool only_in_place = false;
    Stored replaced = Stored::kInPlace;  // what Replace gives; kDone puts the new text
    mutable unsigned long error = 0;

    Stored Create(const ProfileEdit& edit) override { return Replace(edit); }
    bool KeepsOnlyInPlace() override { return only_in_place; }
    Stored Replace(const ProfileEdit& edit) override {
        if (replaced == Stored::kDone || replaced == Stored::kUnconfirmed) {
            bytes.clear();
            for (const std::string_view piece : edit.pieces()) {
                bytes.append(piece);
            }
        }
        return replaced == Stored::kFailed || replaced == Stored::kUnconfirmed ? Failed(replaced)
                                                                               : replaced;
    }
    bool BackToFile() override { return fail != "back" || Failed(false); }
    bool Reserve(std::size_t, std::size_t) override { return fail != "reserve" || Failed(false); }
    bool WriteAt(const std::vector<std::string_view>& pieces, std::size_t offset) override {
        std::string text;
        for (const std::string_view piece : pieces) {
            text.append(piece);
        }
        const bool fails = fail == "write" && !text.empty() && !written_once_;
        written_once_ = written_once_ || !text.empty();
        if (fails) {
            text.resize(text.size() / 2);
        }
        if (bytes.size() < offset + text.size()) {
            bytes.resize(offset + text.size(), '\0');
        }
        bytes.replace(offset, text.size(), text);
        return !fails || Failed(false);
    }
    bool SetLength(std::size_t size) override {
        if (fail == "length") {
            return Failed(false);
        }
        bytes.resize(size, '\0');
        return true;
    }
    bool Flush() override {
        if (flush_fails) {
            flush_fails = false;
            return Failed(false);
        }
        return true;
    }
    unsigned long LastError() const override { return error; }
    void SetLastError(unsigned long e) const override { error = e; }

  private:
    template <typename T>
    T Failed(T result) {
        error = kDiskFull;
        return result;
    }
    bool written_once_ = false;
};

struct PolicyCase {
    const char* name;
    const char* value;  // the new Code
    const char* fail;
    bool flush_fails;
    Stored replaced;
    bool written;
    Unconfirmed unconfirmed;
    bool new_text;  // the file ends with the new text (else the old one)
};

std::string NameOfCase(const testing::TestParamInfo<PolicyCase>& info) { return info.param.name; }

class WritePolicy : public testing::TestWithParam<PolicyCase> {};

TEST_P(WritePolicy, LeavesTheOldTextOrTheNewAsTheCaseSays) {
    const PolicyCase& c = GetParam();
    MemoryFile file;
    file.fail = c.fail;
    file.flush_fails = c.flush_fails;
    file.replaced = c.replaced;
    const ProfileChange change{"Driver", "Code", c.value};
    ProfileEdit edit;
    ASSERT_EQ(EditProfile(kOld, {&change, 1}, edit), ProfileError::kNone);
    std::string wanted;
    for (const std::string_view piece : edit.pieces()) {
        wanted.append(piece);
    }
    Unconfirmed unconfirmed = Unconfirmed::kNo;

    EXPECT_EQ(WriteNewText(file, true, kOld, edit, unconfirmed), c.written);

    EXPECT_EQ(unconfirmed, c.unconfirmed);
    EXPECT_EQ(file.bytes, c.new_text ? wanted : kOld);
    if (!c.written) {
        EXPECT_EQ(file.error, kDiskFull) << "the failed call's error, kept through the restore";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WritePolicy,
    testing::Values(PolicyCase{"Replaced", "K7-0042", "", false, Stored::kDone, true,
                               Unconfirmed::kNo, true},
                    PolicyCase{"ReplacedUnconfirmed", "K7-0042", "", false, Stored::kUnconfirmed,
                               false, Unconfirmed::kNewText, true},
                    PolicyCase{"ReplaceFailed", "K7-0042", "", false, Stored::kFailed, false,
                               Unconfirmed::kNo, false},
                    PolicyCase{"InPlaceLonger", "K7-0042-1234", "", false, Stored::kInPlace, true,
                               Unconfirmed::kNo, true},
                    PolicyCase{"InPlaceShorter", "K7", "", false, Stored::kInPlace, true,
                               Unconfirmed::kNo, true},
                    PolicyCase{"InPlaceNoRoom", "K7-0042-1234", "reserve", false, Stored::kInPlace,
                               false, Unconfirmed::kNo, false},
                    PolicyCase{"InPlaceWriteCutHalfway", "K7-0042-1234", "write", false,
                               Stored::kInPlace, false, Unconfirmed::kNo, false},
                    PolicyCase{"InPlaceShorterLengthRefused", "K7", "length", false,
                               Stored::kInPlace, false, Unconfirmed::kNo, false},
                    PolicyCase{"InPlaceFlushRefused", "K7-0042-1234", "", true, Stored::kInPlace,
                               false, Unconfirmed::kOldTextBack, false},
                    PolicyCase{"FileNotHadBack", "K7-0042", "back", false, Stored::kInPlace, false,
                               Unconfirmed::kNo, false}),
    NameOfCase);

}  // namespace
}  // namespace bx
