// A Windows decoder that tries what a decoder's host must not let it do, then says in the option
// text how it went. What it does is the code's last field (behind its last comma):
//   "print"     writes a line on standard output and standard error, through the C runtime and
//               through the handles themselves; the text is the code
//   "handle=N"  writes to handle N (the test's own inheritable handle, by its value); the text is
//               "handle N: written" or "handle N: not ours"
//   "spawn"     starts a program (the host's own program, which ends at once); the text is
//               "spawned" or "refused"
//   "linger"    starts a program that inherits the host's handles and stays 30 s (rundll32 on
//               this library's Linger), then ends the host's process with status 0
// Anything else: the text is the code. Built as decoder_acts.dll.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

void Say(char* text, const std::string& what) {
    const std::size_t n = what.size() < 255 ? what.size() : 255;
    std::memcpy(text, what.data(), n);
    text[n] = '\0';
}

void Print() {
    const char line[] = "BxUpdate: --check: the decoder speaks\n";
    std::fputs(line, stdout);
    std::fputs(line, stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        DWORD written = 0;
        ::WriteFile(::GetStdHandle(which), line, sizeof(line) - 1, &written, nullptr);
    }
}

std::string WriteTo(std::string_view number) {
    const std::string digits(number);
    const auto value = static_cast<std::uintptr_t>(std::strtoull(digits.c_str(), nullptr, 10));
    const char bytes[] = "the decoder was here";
    DWORD written = 0;
    const bool wrote = ::WriteFile(reinterpret_cast<HANDLE>(value), bytes, sizeof(bytes) - 1,
                                   &written, nullptr) != 0 &&
                       written > 0;
    return "handle " + digits + (wrote ? ": written" : ": not ours");
}

// Starts `program` with `arguments`, inheriting the host's inheritable handles or none.
bool Start(const std::wstring& program, const std::wstring& arguments, bool inherit) {
    std::wstring command = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, inherit, 0, nullptr,
                          nullptr, &startup, &started)) {
        return false;
    }
    ::CloseHandle(started.hThread);
    ::CloseHandle(started.hProcess);
    return true;
}

std::wstring ModulePath(HMODULE module) {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(module, path, MAX_PATH);
    return path;
}

std::string Spawn() {
    return Start(ModulePath(nullptr), L"--decoder-host", false) ? "spawned" : "refused";
}

// Leaves a program behind that holds whatever the host let it inherit, then ends the host.
[[noreturn]] void LeaveAProgram() {
    HMODULE self = nullptr;
    ::GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&LeaveAProgram), &self);
    wchar_t system[MAX_PATH] = {};
    ::GetSystemDirectoryW(system, MAX_PATH);
    Start(std::wstring(system) + L"\\rundll32.exe", L"\"" + ModulePath(self) + L"\",Linger", true);
    std::_Exit(0);
}

}  // namespace

extern "C" __declspec(dllexport) void __stdcall Varnok(char* code, char* text) {
    const char* last = std::strrchr(code, ',');
    const std::string_view act(last != nullptr ? last + 1 : code);
    if (act == "print") {
        Print();
        Say(text, code);
    } else if (act.substr(0, 7) == "handle=") {
        Say(text, WriteTo(act.substr(7)));
    } else if (act == "spawn") {
        Say(text, Spawn());
    } else if (act == "linger") {
        LeaveAProgram();
    } else {
        Say(text, code);
    }
}

// rundll32's entry for "linger": stays 30 s.
extern "C" __declspec(dllexport) void __stdcall Linger(HWND /*window*/, HINSTANCE /*instance*/,
                                                       char* /*arguments*/, int /*show*/) {
    ::Sleep(30000);
}
