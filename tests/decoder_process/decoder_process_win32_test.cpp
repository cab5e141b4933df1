// The decoder's host on Windows, as a decoder that misbehaves finds it: the library looked for in
// the program's folder and the system folder only, nothing of the program's to write to, no second
// program, and no host left behind when the program is killed while it starts one. The host is the
// built BxUpdateHost.exe; the whole-program cases run a copy of the program and its host in a
// folder of their own, with the decoder beside them as Varnok.dll.
#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include "decoder/decoder.h"
#include "tests/support/decoders.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using bx::test::TempFolder;
using bx::test::TestDecoderPath;

std::array<char, 257> TextBuffer() {
    std::array<char, 257> text{};
    text.fill('#');
    text[256] = '\0';
    return text;
}

// The option text that `decoder` gives for `code`, or the reason it fails with.
std::string Decode(const std::string& decoder, const std::string& code) {
    bx::ProcessDecoder process(decoder, BX_DECODER_HOST);
    std::string buffer = code;
    auto text = TextBuffer();
    try {
        process.Varnok(buffer.data(), text.data());
    } catch (const std::runtime_error& fault) {
        return fault.what();
    }
    return text.data();
}

// Sets an environment variable for the life of the object.
class Environment {
  public:
    Environment(const char* name, const std::string& value) : name_(name) {
        if (const char* was = std::getenv(name)) {
            was_ = was;
        }
        ::SetEnvironmentVariableA(name, value.c_str());
    }
    ~Environment() { ::SetEnvironmentVariableA(name_, was_.empty() ? nullptr : was_.c_str()); }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

  private:
    const char* name_;
    std::string was_;
};

// A library named without a folder is looked for beside the host and in the system folder only: a
// copy in the current folder or in a folder on PATH is not loaded.
TEST(DecoderHostWin32, ALibraryInTheCurrentFolderOrOnPathIsNotLoaded) {
    const fs::path planted = fs::path(TestDecoderPath("echo")).parent_path();
    for (const bool on_path : {false, true}) {
        SCOPED_TRACE(on_path ? "on PATH" : "in the current folder");
        const fs::path was = fs::current_path();
        if (!on_path) {
            fs::current_path(planted);
        }
        const char* path = std::getenv("PATH");
        const Environment search("PATH", on_path ? planted.string() + ";" + (path ? path : "")
                                                 : std::string(path ? path : ""));
        const std::string reason = Decode("libdecoder_echo", "K7,ver=203");
        fs::current_path(was);
        EXPECT_NE(reason.find("cannot load the decoder library libdecoder_echo"), std::string::npos)
            << reason;
    }
}

// The host holds no handle of the program's but its channel: a decoder that writes to the
// program's inheritable handle by its value finds none there, and the file stays empty.
TEST(DecoderHostWin32, TheDecoderFindsNoHandleOfTheProgramsOwn) {
    const TempFolder folder;
    const fs::path name = folder / "program's file";
    SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE file = ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                                CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const std::string value = std::to_string(reinterpret_cast<std::uintptr_t>(file));
    EXPECT_EQ(Decode(TestDecoderPath("acts"), "K7,ver=203,handle=" + value),
              "handle " + value + ": not ours");
    ::CloseHandle(file);
    EXPECT_EQ(bx::test::ReadBytes(name), "");
}

// A decoder that starts a program: the system refuses it (the job's one process), or, where the
// system does not keep that limit (Wine), both are ended and the call fails with what it did.
TEST(DecoderHostWin32, ADecoderThatStartsAProgramIsRefusedOrEnded) {
    const std::string result = Decode(TestDecoderPath("acts"), "K7,ver=203,spawn");
    if (result != "refused") {
        EXPECT_EQ(result, "the decoder started a program, which it may not do (both were ended)");
    }
}

// A host that ends before it answers is said at once, though a program that the decoder started
// would hold the channel open: the system refused that program (the job's one process), or it was
// ended with the host (Wine).
TEST(DecoderHostWin32, AHostThatEndsIsSaidAtOnceThoughItsProgramLingers) {
    // Not "did not answer within 5 s": the host's end is what was seen.
    const std::string reason = Decode(TestDecoderPath("acts"), "K7,ver=203,linger");
    EXPECT_TRUE(reason == "the decoder ended its process (exit status 0) without an answer" ||
                reason == "the decoder started a program, which it may not do (both were ended)")
        << reason;
}

// The built program and its host copied into a folder of their own, with the test decoder `kind`
// beside them as Varnok.dll, a settings file and a carrier holding `code`.
class ProgramFolder {
  public:
    ProgramFolder(const std::string& kind, const std::string& code) {
        fs::copy_file(BX_PROGRAM, folder_ / "BxUpdate.exe");
        fs::copy_file(BX_DECODER_HOST, folder_ / "BxUpdateHost.exe");
        fs::copy_file(TestDecoderPath(kind), folder_ / "Varnok.dll");
        bx::test::WriteBytes(folder_ / "CODE.INI", "[Driver]\r\nCode=" + code + "\r\n");
        bx::test::WriteBytes(folder_ / "DrvK7.ini", "");
    }

    // Starts the program on the settings file and the carrier, its standard output and error
    // going to `output` (inheritable), and returns its process handle. Under Wine a start may
    // fail now and then (ERROR_INTERNAL_ERROR) while processes are being killed: it is tried
    // three times.
    HANDLE Start(HANDLE output) const {
        std::wstring command = L"\"" + (folder_ / "BxUpdate.exe").wstring() + L"\" --settings \"" +
                               (folder_ / "DrvK7.ini").wstring() + L"\" --carrier \"" +
                               (folder_ / "CODE.INI").wstring() + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
        startup.hStdError = output;
        PROCESS_INFORMATION started{};
        const bool inherit = output != nullptr;
        for (int tries = 1; !::CreateProcessW(nullptr, command.data(), nullptr, nullptr, inherit, 0,
                                              nullptr, folder_.path().c_str(), &startup, &started);
             ++tries) {
            if (tries == 3) {
                ADD_FAILURE() << "cannot start the program: " << ::GetLastError();
                return nullptr;
            }
            ::Sleep(100);
        }
        ::CloseHandle(started.hThread);
        return started.hProcess;
    }

    // Runs the program to its end and returns what it printed on its standard output and error;
    // `status` its exit status.
    std::string Run(DWORD& status) const {
        const fs::path name = folder_ / "output";
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE output =
            ::CreateFileW(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                          &inherited, CREATE_ALWAYS, 0, nullptr);
        status = 0xFFFFFFFF;
        if (output == INVALID_HANDLE_VALUE) {
            ADD_FAILURE() << "cannot make " << name;
            return {};
        }
        HANDLE process = Start(output);
        ::CloseHandle(output);
        if (process == nullptr) {
            return {};
        }
        EXPECT_EQ(::WaitForSingleObject(process, 60000), WAIT_OBJECT_0);
        ::GetExitCodeProcess(process, &status);
        ::CloseHandle(process);
        return bx::test::ReadBytes(name);
    }

    const TempFolder& folder() const { return folder_; }

  private:
    TempFolder folder_;
};

// What the decoder prints reaches neither of the program's outputs: the program's own lines do.
TEST(DecoderHostWin32, WhatTheDecoderPrintsStaysOutOfTheProgramsOutputs) {
    const ProgramFolder program("acts", "K7,ver=203,print");
    DWORD status = 0;
    const std::string printed = program.Run(status);
    EXPECT_NE(printed.find("Option Update completed!"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("the decoder speaks"), std::string::npos) << printed;
}

// The program finds its host beside itself only: without it there, the update fails, says so
// and leaves the settings file as it was.
TEST(DecoderHostWin32, WithoutItsHostBesideItTheUpdateFailsAndSaysSo) {
    const ProgramFolder program("echo", "K7,ver=203");
    fs::remove(program.folder() / "BxUpdateHost.exe");
    DWORD status = 0;
    const std::string printed = program.Run(status);
    EXPECT_NE(status, 0U) << printed;
    EXPECT_NE(printed.find("the decoder's host BxUpdateHost.exe is missing from"),
              std::string::npos)
        << printed;
    EXPECT_EQ(bx::test::ReadBytes(program.folder() / "DrvK7.ini"), "");
}

// The processes that run `program` (a full path), by their ids.
std::set<DWORD> Running(const fs::path& program) {
    std::set<DWORD> running;
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return running;
    }
    // Wine and Windows may name the same file in other forms: its folder's name and its own
    // name, both unique here, are compared.
    const std::wstring tail =
        L"\\" + program.parent_path().filename().wstring() + L"\\" + program.filename().wstring();
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry)) {
        if (_wcsicmp(entry.szExeFile, program.filename().c_str()) != 0) {
            continue;
        }
        HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE,
                                       entry.th32ProcessID);
        if (process == nullptr) {
            continue;
        }
        std::wstring image(MAX_PATH * 2, L'\0');
        DWORD size = static_cast<DWORD>(image.size());
        if (::QueryFullProcessImageNameW(process, 0, image.data(), &size) && size >= tail.size() &&
            _wcsicmp(image.c_str() + size - tail.size(), tail.c_str()) == 0 &&
            ::WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
            running.insert(entry.th32ProcessID);
        }
        ::CloseHandle(process);
    }
    ::CloseHandle(snapshot);
    return running;
}

// Kills the program at moments spread over 100 ms around its host's start (measured first, on a
// run that is not killed) and counts the hosts still there 10 s after each kill; each is then
// ended. BX_KILLS sets how many kills (10), BX_KILL_SPREAD_MS the moments' spread from the
// program's start instead (400: its first 400 ms).
TEST(DecoderHostWin32, KillingTheProgramWhileItStartsItsHostLeavesNoHost) {
    const char* kills_set = std::getenv("BX_KILLS");
    const char* spread_set = std::getenv("BX_KILL_SPREAD_MS");
    const int kills = kills_set != nullptr ? std::atoi(kills_set) : 10;
    const ProgramFolder program("echo", "K7,ver=203");
    const fs::path exe = program.folder() / "BxUpdateHost.exe";

    // When the host starts: the first moment a process runs the host, in the second of two
    // runs (the first one's start is slower, the system's caches cold).
    ULONGLONG host_start = 0;
    for (int run = 0; run < 2; ++run) {
        HANDLE measured = program.Start(nullptr);
        ASSERT_NE(measured, nullptr);
        const ULONGLONG started = ::GetTickCount64();
        host_start = 0;
        while (host_start == 0 && ::WaitForSingleObject(measured, 1) == WAIT_TIMEOUT) {
            if (!Running(exe).empty()) {
                host_start = ::GetTickCount64() - started;
            }
        }
        ::WaitForSingleObject(measured, 60000);
        ::CloseHandle(measured);
        ASSERT_GT(host_start, 0U) << "the program never started its host";
    }
    const int from = spread_set != nullptr ? 0 : std::max(0, static_cast<int>(host_start) - 50);
    const int spread = spread_set != nullptr ? std::atoi(spread_set) : 100;

    std::set<DWORD> left;
    for (int i = 0; i < kills; ++i) {
        HANDLE process = program.Start(nullptr);
        ASSERT_NE(process, nullptr);
        ::Sleep(static_cast<DWORD>(from + i * 397 % spread));
        ::TerminateProcess(process, 9);
        ::WaitForSingleObject(process, 5000);
        ::CloseHandle(process);
        // A host that the job ends goes at once; a loaded machine may take a few seconds.
        std::set<DWORD> hosts = Running(exe);
        for (int waited = 0; !hosts.empty() && waited < 10000; waited += 50) {
            ::Sleep(50);
            hosts = Running(exe);
        }
        for (const DWORD host : hosts) {
            left.insert(host);
            if (HANDLE stray = ::OpenProcess(PROCESS_TERMINATE, FALSE, host)) {
                ::TerminateProcess(stray, 1);
                ::CloseHandle(stray);
            }
        }
    }
    EXPECT_EQ(left.size(), 0U) << left.size() << " hosts left by " << kills << " kills";
    std::printf("host started after %llu ms; %zu hosts left by %d kills from %d ms over %d ms\n",
                host_start, left.size(), kills, from, spread);
}

}  // namespace
