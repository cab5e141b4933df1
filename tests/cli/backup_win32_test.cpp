// --backup on Windows: the backup takes the settings file's DACL, protected, so that a backup of
// a file that others may not read is not readable by them either, whatever the folder would have
// it inherit. Needs GoogleTest, bxupdate_cli, the test decoders and advapi32.
#include <windows.h>
// After <windows.h>.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/command_line.h"
#include "decoder/decoder.h"
#include "profile/profile.h"
#include "tests/cli/caught_console.h"
#include "tests/support/decoders.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace fs = std::filesystem;

namespace {

// The DACL of `file` in SDDL ("D:P(A;;FA;;;OW)"), or "" when the system cannot tell it.
std::wstring DaclOf(const fs::path& file) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    PACL dacl = nullptr;
    if (::GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return {};
    }
    LPWSTR text = nullptr;
    std::wstring sddl;
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        sddl = text;
        ::LocalFree(text);
    }
    ::LocalFree(descriptor);
    return sddl;
}

// `sddl` without its entries for Everyone (WD), as SDDL writes a DACL's entries: "(...;;;WD)".
std::wstring WithoutEveryone(std::wstring sddl) {
    for (std::size_t at; (at = sddl.find(L";;;WD)")) != std::wstring::npos;) {
        const std::size_t open = sddl.rfind(L'(', at);
        sddl.erase(open, at + 6 - open);
    }
    return sddl;
}

// Gives `file` the DACL `sddl`, protected; false when it cannot.
bool SetDacl(const fs::path& file, const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                &descriptor, nullptr)) {
        return false;
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    const bool done =
        ::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) &&
        ::SetNamedSecurityInfoW(const_cast<wchar_t*>(file.c_str()), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
    ::LocalFree(descriptor);
    return done;
}

TEST(BackupWin32, TakesTheFilesDacl) {
    bx::test::TempFolder temp;
    const fs::path settings = temp / "DrvK7.ini";
    bx::test::WriteBytes(temp / "CODE.INI", "[Driver]\r\nCode=K7,ver=203\r\n");
    bx::test::WriteBytes(settings, "[Driver]\r\nCode=OLD\r\nOPT=K7,ver=100\r\n");
    // A file that Everyone may not read (under Wine its mode follows: no bits for others).
    const std::wstring everyone = DaclOf(settings);
    if (everyone.find(L";;;WD)") == std::wstring::npos ||
        !SetDacl(settings, L"D:P" + WithoutEveryone(everyone).substr(2)) ||
        DaclOf(settings).find(L";;;WD)") != std::wstring::npos) {
        GTEST_SKIP() << "the file system does not keep Everyone out of a file";
    }
    const std::wstring kept = DaclOf(settings);
    bx::SystemProfile profile;
    bx::LibraryDecoder decoder(bx::test::TestDecoderPath("echo"));
    bx::test::CaughtConsole console;
    const bx::Outcome outcome = bx::RunUpdateFromCommandLine(
        bx::ParseArguments({"--settings", settings.string(), "--carrier",
                            (temp / "CODE.INI").string(), "--backup"},
                           false),
        profile, decoder, console);

    ASSERT_TRUE(outcome.completed) << outcome.reason;
    const std::wstring backup = DaclOf(fs::path(outcome.backup_file));
    EXPECT_EQ(backup, kept);
    EXPECT_EQ(backup.find(L";;;WD)"), std::wstring::npos) << "Everyone may read the backup";
}

}  // namespace
