// The Windows profile routines where they differ from Linux's: how a name is resolved and which
// names go to Kernel32, what a replace keeps of the file, when a put writes in place, which files
// and holders refuse a put, the security a replaced file keeps, and the temporaries of killed puts.
// Run under Wine.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "profile/file.h"
#include "profile/profile.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace bx {
namespace {

namespace fs = std::filesystem;
using test::ReadBytes;
using test::WriteBytes;

// The comment, the blank line and the OPT line are there to be kept: comparing the whole file's
// bytes shows that a put to Code touched nothing around it.
const std::string kSettings = "; settings\r\n\r\n[Driver]\r\nCode=K7-0001\r\nOPT=K7,ver=201\r\n";
// As long as kSettings, since K7-0001 and K7-0042 both have seven characters, so only the bytes
// and not the size tell the two apart.
const std::string kUpdated = "; settings\r\n\r\n[Driver]\r\nCode=K7-0042\r\nOPT=K7,ver=201\r\n";

// Changes Code alone and hands back the routine's own result, nonzero on success, so a caller can
// read GetLastError after a 0.
int Put(const fs::path& file, const char* value = "K7-0042") {
    return WritePrivateProfileStringA("Driver", "Code", value, file.string().c_str());
}

// Asks only for the attributes and shares everything, so looking at a file doesn't collide with
// another holder. The tests use the file index as the file's identity: a replaced file has a new
// one, a file written in place keeps it.
BY_HANDLE_FILE_INFORMATION InfoOf(const fs::path& file) {
    BY_HANDLE_FILE_INFORMATION info{};
    const HANDLE h = ::CreateFileW(file.wstring().c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so can't stand in
    // a function that returns one.
    EXPECT_NE(h, INVALID_HANDLE_VALUE) << file;
    ::GetFileInformationByHandle(h, &info);
    ::CloseHandle(h);
    return info;
}

std::vector<std::string> NamesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // directory_iterator gives names in no fixed order; sorted, they can be compared with a list
    // written out in the test.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(WindowsProfile, BareFileNameIsInTheWindowsFolder) {
    char folder[MAX_PATH];
    ASSERT_GT(::GetWindowsDirectoryA(folder, MAX_PATH), 0u);
    // The process id keeps runs at the same time apart, since they all share the one Windows
    // folder.
    const std::string name = "bxupdate-bare-" + std::to_string(::GetCurrentProcessId()) + ".ini";
    const fs::path file = fs::path(folder) / name;
    ASSERT_NE(WritePrivateProfileStringA("Driver", "Code", "K7-0042", name.c_str()), 0);
    EXPECT_EQ(ReadBytes(file), "[Driver]\r\nCode=K7-0042\r\n");
    char value[32] = {};
    // The count leaves out the NUL: K7-0042 is 7 characters.
    EXPECT_EQ(GetPrivateProfileStringA("Driver", "Code", "", value, sizeof value, name.c_str()),
              7u);
    EXPECT_STREQ(value, "K7-0042");
    // The file lies outside any TempFolder, so the test has to remove it itself.
    fs::remove(file);
}

TEST(WindowsProfile, ReplaceKeepsAttributesAndCreationTimeAndLeavesNothing) {
    test::TempFolder dir;
    const fs::path file = dir.path() / "DrvK7.ini";
    WriteBytes(file, kSettings);
    // Opened with no sharing, so this handle must be closed before the put, which would otherwise
    // be refused.
    const HANDLE h = ::CreateFileW(file.wstring().c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const FILETIME created{0x12345678, 0x01D00000};  // in 2014
    // The two null pointers leave the last access and last write times as they are.
    ASSERT_TRUE(::SetFileTime(h, &created, nullptr, nullptr));
    ::CloseHandle(h);
    ASSERT_TRUE(::SetFileAttributesW(file.wstring().c_str(),
                                     FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    // Taken after the time and attributes are set, so that it describes the file exactly as the
    // put finds it.
    const BY_HANDLE_FILE_INFORMATION before = InfoOf(file);

    ASSERT_NE(Put(file), 0) << ::GetLastError();

    const BY_HANDLE_FILE_INFORMATION after = InfoOf(file);
    EXPECT_EQ(ReadBytes(file), kUpdated);
    EXPECT_NE(after.nFileIndexLow, before.nFileIndexLow) << "replaced, not written in place";
    // Compared for equality, so an attribute that the put added would fail here as well as one it
    // lost.
    EXPECT_EQ(after.dwFileAttributes, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE);
    // Where the system keeps a creation time that is set (Windows; not Wine, which takes it from
    // the Unix file), the new file has the old one's.
    if (::CompareFileTime(&before.ftCreationTime, &created) == 0) {
        EXPECT_EQ(::CompareFileTime(&after.ftCreationTime, &created), 0);
    }
    // The one name left shows that no temporary stays behind after a successful put.
    EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"DrvK7.ini"});
}

// A replace would give DrvK7.ini a new file and leave other.ini with the old bytes, parting the
// two names. The unchanged index and the same bytes under both names show that this doesn't
// happen.
TEST(WindowsProfile, FileWithAnotherLinkIsWrittenInPlace) {
    test::TempFolder dir;
    const fs::path file = dir.path() / "DrvK7.ini";
    const fs::path link = dir.path() / "other.ini";
    WriteBytes(file, kSettings);
    ASSERT_TRUE(::CreateHardLinkW(link.wstring().c_str(), file.wstring().c_str(), nullptr));
    const DWORD index = InfoOf(file).nFileIndexLow;
    ASSERT_NE(Put(file), 0) << ::GetLastError();
    EXPECT_EQ(ReadBytes(file), kUpdated);
    EXPECT_EQ(ReadBytes(link), kUpdated) << "both names see the change";
    EXPECT_EQ(InfoOf(file).nFileIndexLow, index);
    EXPECT_EQ(NamesIn(dir.path()), (std::vector<std::string>{"DrvK7.ini", "other.ini"}));
}

// The owner, DACL and DACL protection of `file` in SDDL ("" when they cannot be read).
std::string SecurityOf(const fs::path& file) {
    const HANDLE h = ::CreateFileW(file.wstring().c_str(), READ_CONTROL,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return "";
    }
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD error =
        ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          nullptr, nullptr, nullptr, nullptr, &descriptor);
    ::CloseHandle(h);
    std::string text;
    char* sddl = nullptr;
    if (error == ERROR_SUCCESS &&
        ::ConvertSecurityDescriptorToStringSecurityDescriptorA(
            descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
            &sddl, nullptr)) {
        text = sddl;
        ::LocalFree(sddl);
    }
    ::LocalFree(descriptor);
    return text;
}

// Gives `file` a protected DACL: `aces` in SDDL, "%U" standing for the current user's SID.
void SetDacl(const fs::path& file, std::string aces) {
    HANDLE token = nullptr;
    ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    std::vector<unsigned char> user(256);
    DWORD size = 0;
    ASSERT_TRUE(::GetTokenInformation(token, TokenUser, user.data(),
                                      static_cast<DWORD>(user.size()), &size));
    ::CloseHandle(token);
    char* sid = nullptr;
    ASSERT_TRUE(
        ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid));
    for (std::size_t at = aces.find("%U"); at != std::string::npos; at = aces.find("%U")) {
        aces.replace(at, 2, sid);
    }
    ::LocalFree(sid);
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorA(
        ("D:P" + aces).c_str(), SDDL_REVISION_1, &descriptor, nullptr))
        << aces;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    std::wstring name = file.wstring();
    EXPECT_EQ(
        ::SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, dacl, nullptr),
        static_cast<DWORD>(ERROR_SUCCESS));
    ::LocalFree(descriptor);
}

// A file that keeps others out, and one that everyone may read: after a put the file has the
// owner and DACL it had, whether it was replaced (by a temporary made with them) or written in
// place (where a new file cannot be given them: under Wine, any file that not everyone may read).
struct KeptSecurityCase {
    const char* name;
    const char* aces;
};

class KeptSecurity : public testing::TestWithParam<KeptSecurityCase> {};

TEST_P(KeptSecurity, FileKeepsItsOwnerAndDacl) {
    test::TempFolder dir;
    const fs::path file = dir.path() / "DrvK7.ini";
    WriteBytes(file, kSettings);
    SetDacl(file, GetParam().aces);
    const std::string before = SecurityOf(file);
    ASSERT_NE(before, "");

    ASSERT_NE(Put(file), 0) << ::GetLastError();

    EXPECT_EQ(ReadBytes(file), kUpdated);
    EXPECT_EQ(SecurityOf(file), before);
    EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"DrvK7.ini"});
}

INSTANTIATE_TEST_SUITE_P(
    Files, KeptSecurity,
    testing::Values(KeptSecurityCase{"OwnerOnly", "(A;;FA;;;SY)(A;;FA;;;%U)"},
                    KeptSecurityCase{"EveryoneReads", "(A;;FA;;;SY)(A;;FA;;;%U)(A;;FR;;;WD)"}),
    [](const testing::TestParamInfo<KeptSecurityCase>& param) { return param.param.name; });

// Other spellings of the file's name, which do not match the name the system gives the open
// file and so have every part on the way looked at for links: each put writes the file.
TEST(WindowsProfile, EverySpellingOfTheNameReachesTheFile) {
    test::TempFolder dir;
    const fs::path file = dir.path() / "DrvK7.ini";
    std::string name = file.string();
    std::string slashes = name;
    std::replace(slashes.begin(), slashes.end(), '\\', '/');
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) {
        return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    });
    for (const std::string& spelling : {name, slashes, upper, "\\\\?\\" + name}) {
        WriteBytes(file, kSettings);
        EXPECT_NE(WritePrivateProfileStringA("Driver", "Code", "K7-0042", spelling.c_str()), 0)
            << spelling << ": " << ::GetLastError();
        EXPECT_EQ(ReadBytes(file), kUpdated) << spelling;
        char value[32] = {};
        EXPECT_EQ(
            GetPrivateProfileStringA("Driver", "Code", "", value, sizeof value, spelling.c_str()),
            7u)
            << spelling;
    }
    EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"DrvK7.ini"});
}

// A put that is refused with `error` and leaves the file as it was.
struct RefusedCase {
    // Becomes the end of the test's name, where gtest takes only letters, digits and underscores.
    const char* name;
    DWORD error;
    // Chooses what the test sets up at the file's path before the put.
    enum { kReadOnly, kFolder, kHeldWithoutWriteSharing, kDevice } what;
};

std::string NameOfCase(const testing::TestParamInfo<RefusedCase>& info) { return info.param.name; }

class Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, FailsWithItsErrorAndChangesNothing) {
    const RefusedCase& c = GetParam();
    test::TempFolder dir;
    fs::path file = dir.path() / "DrvK7.ini";
    HANDLE held = INVALID_HANDLE_VALUE;
    switch (c.what) {
        case RefusedCase::kReadOnly:
            WriteBytes(file, kSettings);
            ASSERT_TRUE(::SetFileAttributesW(file.wstring().c_str(), FILE_ATTRIBUTE_READONLY));
            break;
        case RefusedCase::kFolder:
            fs::create_directory(file);
            break;
        case RefusedCase::kHeldWithoutWriteSharing:
            WriteBytes(file, kSettings);
            // Others may still read while this handle is open, but an open for writing fails with
            // a sharing violation.
            held = ::CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(held, INVALID_HANDLE_VALUE);
            break;
        case RefusedCase::kDevice:
            // A reserved device name takes the place of the path, so this case puts nothing in the
            // folder.
            file = "NUL";
            break;
    }
    ::SetLastError(0);
    EXPECT_EQ(Put(file), 0);
    // The last error was set to 0 before the put, so a code found here comes from the put. It is
    // read before CloseHandle, which could change it.
    EXPECT_EQ(::GetLastError(), c.error);
    if (held != INVALID_HANDLE_VALUE) {
        ::CloseHandle(held);
    }
    if (c.what == RefusedCase::kReadOnly || c.what == RefusedCase::kHeldWithoutWriteSharing) {
        // The attributes are reset only after this read, because Windows won't delete a file that
        // is still read-only.
        EXPECT_EQ(ReadBytes(file), kSettings);
        ::SetFileAttributesW(file.wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
        EXPECT_EQ(NamesIn(dir.path()), std::vector<std::string>{"DrvK7.ini"});
    }
}

INSTANTIATE_TEST_SUITE_P(
    Files, Refused,
    testing::Values(RefusedCase{"ReadOnly", ERROR_ACCESS_DENIED, RefusedCase::kReadOnly},
                    RefusedCase{"Folder", ERROR_ACCESS_DENIED, RefusedCase::kFolder},
                    RefusedCase{"HeldWithoutWriteSharing", ERROR_SHARING_VIOLATION,
                                RefusedCase::kHeldWithoutWriteSharing},
                    RefusedCase{"Device", ERROR_INVALID_PARAMETER, RefusedCase::kDevice}),
    NameOfCase);

// What a put of kUpdated found when another program kept the file open and took its lock the
// moment the put let go of it for the rename.
struct HeldPut {
    bool holder_locked = false;  // the holder had the lock while the put went on
    bool written = false;
    DWORD error = 0;
    long long budget_left = 0;  // of the put's 500 ms
    Unconfirmed unconfirmed = Unconfirmed::kNo;
    std::string bytes;  // the file's afterwards
    std::vector<std::string> names;
};

HeldPut PutWhileHeld(const fs::path& folder) {
    HeldPut got;
    const fs::path file = folder / "DrvK7.ini";
    WriteBytes(file, kSettings);
    // Without deletion shared, so that the rename is refused.
    const HANDLE holder =
        ::CreateFileW(file.wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                      nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(holder, INVALID_HANDLE_VALUE);
    LockBudget budget(std::chrono::milliseconds(500));
    {
        ProfileFile put;
        EXPECT_TRUE(put.OpenForWrite(file.string(), budget)) << ::GetLastError();
        const ProfileChange change{"Driver", "Code", "K7-0042"};
        ProfileEdit edit;
        EXPECT_EQ(EditProfile(put.bytes(), {&change, 1}, edit), ProfileError::kNone);
        // The put holds the lock until it lets go of the file for the rename; then the holder
        // takes it, if it is quick enough, and keeps it.
        std::atomic<bool> locked{false};
        std::atomic<bool> done{false};
        std::thread locker([&] {
            OVERLAPPED at{};
            at.OffsetHigh = 0x40000000;  // the byte the routines lock
            while (!done &&
                   !::LockFileEx(holder, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1,
                                 0, &at)) {
            }
            locked = !done;
            while (!done) {
                ::Sleep(1);
            }
            ::UnlockFileEx(holder, 0, 1, 0, &at);
        });
        ::SetLastError(0);
        got.written = put.Write(edit);
        got.error = ::GetLastError();
        done = true;
        locker.join();
        got.holder_locked = locked;
        got.unconfirmed = put.unconfirmed();
    }
    ::CloseHandle(holder);
    got.budget_left = budget.left().count();
    got.bytes = ReadBytes(file);
    got.names = NamesIn(folder);
    fs::remove(file);
    return got;
}

// Another program keeps the file open, so that the rename fails and the put goes back to the file
// to write it in place; it has taken the file's lock meanwhile and keeps it. The put waits for it
// with what is left of its own budget, not a new one: it gives up with that budget spent, and the
// file as it was. (Tried again where the holder was too slow to take the lock in time.)
TEST(WindowsProfile, InPlaceAfterARefusedRenameWaitsWithinThePutsBudget) {
    test::TempFolder dir;
    HeldPut got;
    for (int tries = 0; tries < 20 && !got.holder_locked; ++tries) {
        got = PutWhileHeld(dir.path());
    }
    ASSERT_TRUE(got.holder_locked) << "the holder never had the lock while the put went on";
    EXPECT_FALSE(got.written);
    EXPECT_EQ(got.error, static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    EXPECT_EQ(got.budget_left, 0) << "the put's own budget was spent";
    EXPECT_EQ(got.unconfirmed, Unconfirmed::kNo);
    EXPECT_EQ(got.bytes, kSettings);
    EXPECT_EQ(got.names, std::vector<std::string>{"DrvK7.ini"});
}

TEST(WindowsProfile, TemporaryOfAGoneWriterIsRemovedAndOthersKept) {
    test::TempFolder dir;
    const fs::path file = dir.path() / "DrvK7.ini";
    WriteBytes(file, kSettings);
    // A killed put's temporary (nobody holds it), and names that are not a temporary of the file.
    WriteBytes(dir.path() / ".DrvK7.ini.bxupdate-aB3xY9", kSettings);
    // Each name misses the temporary's form in one place: five characters at the end instead of
    // six, another file's name (DrvK9), no leading dot.
    const std::vector<std::string> kept = {
        ".DrvK7.ini.bxupdate-aB3xY", ".DrvK9.ini.bxupdate-aB3xY9", "DrvK7.ini.bxupdate-aB3xY9"};
    for (const std::string& name : kept) {
        WriteBytes(dir.path() / name, "x");
    }
    ASSERT_NE(Put(file), 0) << ::GetLastError();
    std::vector<std::string> want = kept;
    want.push_back("DrvK7.ini");
    std::sort(want.begin(), want.end());
    // An exact list: it fails if the dead temporary stays, if one of the three others goes, or if
    // the put leaves a temporary of its own.
    EXPECT_EQ(NamesIn(dir.path()), want);
}

TEST(WindowsProfile, CacheFlushIsKernel32sAndWritesNothing) {
    test::TempFolder dir;
    const fs::path file = dir.path() / "DrvK7.ini";
    // With section, key and value all null this is the call that flushes the profile cache, and
    // its 0 is no sign of a failed write.
    EXPECT_EQ(WritePrivateProfileStringA(nullptr, nullptr, nullptr, file.string().c_str()), 0);
    EXPECT_FALSE(fs::exists(file));
}

TEST(WindowsProfile, SeveralKeysAreOnePutWithItsReport) {
    test::TempFolder dir;
    const fs::path file = dir.path() / "DrvK7.ini";
    WriteBytes(file, kSettings);
    const ProfileKey keys[] = {{"Code", "K7-0042"}, {"OPT", "K7,ver=203"}};
    const std::string after = "; settings\r\n\r\n[Driver]\r\nCode=K7-0042\r\nOPT=K7,ver=203\r\n";
    EXPECT_TRUE(WritesAsOneUnit(file.string().c_str()));
    ProfileReport preview;
    // The preview gives the same bytes that the write below reports and leaves in the file, with
    // both keys changed at once.
    ASSERT_NE(PreviewProfileKeys("Driver", keys, file.string().c_str(), preview), 0);
    EXPECT_EQ(preview.after, after);
    EXPECT_EQ(ReadBytes(file), kSettings) << "a preview writes nothing";
    ProfileReport report;
    ASSERT_NE(WriteProfileKeys("Driver", keys, file.string().c_str(), &report), 0);
    EXPECT_TRUE(report.existed);
    EXPECT_EQ(report.before, kSettings);
    EXPECT_EQ(report.after, after);
    EXPECT_EQ(ReadBytes(file), after);
}

// A name that IniFileMapping maps goes to Kernel32: its mapped section lives in the registry.
TEST(WindowsProfile, MappedNameGoesToKernel32) {
    test::TempFolder dir;
    const std::string tag = std::to_string(::GetCurrentProcessId());
    const std::string name = "bxupdate-mapped-" + tag + ".ini";
    const std::string file = (dir.path() / name).string();
    // The mapping goes by the bare file name, so it holds for the file in whatever folder it lies.
    const std::string mapping =
        "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\IniFileMapping\\" + name;
    const std::string store = "Software\\BxUpdateTest" + tag;
    // USR: sends the section to a key under HKEY_CURRENT_USER, which is where the test looks for
    // the values.
    const std::string target = "USR:" + store;
    HKEY key = nullptr;
    // Creating a key here needs the right to write to HKEY_LOCAL_MACHINE. The 64-bit view is named
    // outright, and the delete at the end must name the same one.
    ASSERT_EQ(::RegCreateKeyExA(HKEY_LOCAL_MACHINE, mapping.c_str(), 0, nullptr, 0,
                                KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ::RegSetValueExA(key, "Driver", 0, REG_SZ, reinterpret_cast<const BYTE*>(target.c_str()),
                     static_cast<DWORD>(target.size() + 1));
    ::RegCloseKey(key);

    EXPECT_FALSE(WritesAsOneUnit(file.c_str()));
    EXPECT_FALSE(WritesAsOneUnit(nullptr));
    const ProfileKey keys[] = {{"Code", "K7-0042"}, {"OPT", "K7,ver=203"}};
    EXPECT_NE(WriteProfileKeys("Driver", keys, file.c_str()), 0) << ::GetLastError();
    char value[32] = {};
    DWORD size = sizeof value;
    // Read straight from the registry, not through the profile routines, to prove where the put
    // stored the value.
    EXPECT_EQ(::RegGetValueA(HKEY_CURRENT_USER, store.c_str(), "OPT", RRF_RT_REG_SZ, nullptr, value,
                             &size),
              ERROR_SUCCESS);
    EXPECT_STREQ(value, "K7,ver=203");
    // The read has to follow the mapping too, as there is no file to find Code in.
    EXPECT_EQ(GetPrivateProfileStringA("Driver", "Code", "", value, sizeof value, file.c_str()),
              7u);
    EXPECT_STREQ(value, "K7-0042");
    EXPECT_FALSE(fs::exists(dir.path() / name)) << "a mapped section is not written to the file";

    ::RegDeleteKeyExA(HKEY_LOCAL_MACHINE, mapping.c_str(), KEY_WOW64_64KEY, 0);
    ::RegDeleteKeyA(HKEY_CURRENT_USER, store.c_str());
    // With the mapping gone, the same name is an ordinary file again, so the answer follows the
    // registry as it is now and not an earlier lookup.
    EXPECT_TRUE(WritesAsOneUnit(file.c_str()));
}

}  // namespace
}  // namespace bx
