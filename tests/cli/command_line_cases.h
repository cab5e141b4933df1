// Command lines and what they mean, one row a case, as the programs' parser (ParseArguments) must
// read them.
#pragma once

#include <string>
#include <vector>

#include "cli/command_line.h"

namespace bx::test {

struct CommandLineCase {
    std::vector<std::string> args;  // without the program's name
    Action action;
    std::string settings{};  // the FILE of --settings, "" when there is none
    std::string carrier = kCarrierFile;
    bool check = false;
    bool diff = false;
    bool json = false;
    bool backup = false;
    std::string restore{};  // the BACKUP of --restore, "" when there is none
};

// clang-format off
inline const CommandLineCase kCommandLineCases[] = {
    {{}, Action::kWindow},
    {{"--help"}, Action::kHelp},
    {{"-h"}, Action::kHelp},
    {{"--version"}, Action::kVersion},
    {{"-v"}, Action::kVersion},
    {{"-hv"}, Action::kHelp},
    {{"--settings", "/srv/DrvK7.ini"}, Action::kUpdate, "/srv/DrvK7.ini"},
    {{"--settings=/srv/DrvK7.ini"}, Action::kUpdate, "/srv/DrvK7.ini"},
    {{"--carrier", "/media/usb/CODE.INI", "--settings", "DrvK7.ini"}, Action::kUpdate,
     "DrvK7.ini", "/media/usb/CODE.INI"},
    {{"--settings", "a=b.ini", "--carrier=x=y.ini"}, Action::kUpdate, "a=b.ini", "x=y.ini"},
    {{"--settings", "DrvK7.ini", "--check"}, Action::kUpdate, "DrvK7.ini", kCarrierFile, true},
    {{"--diff", "--settings=DrvK7.ini"}, Action::kUpdate, "DrvK7.ini", kCarrierFile, false, true},
    {{"--check", "--diff", "--settings", "DrvK7.ini", "--check"}, Action::kUpdate, "DrvK7.ini",
     kCarrierFile, true, true},
    {{"--settings", "DrvK7.ini", "--json"}, Action::kUpdate, "DrvK7.ini", kCarrierFile, false,
     false, true},
    {{"--json", "--check", "--diff", "--settings=DrvK7.ini"}, Action::kUpdate, "DrvK7.ini",
     kCarrierFile, true, true, true},
    {{"--settings", "DrvK7.ini", "--backup"}, Action::kUpdate, "DrvK7.ini", kCarrierFile, false,
     false, false, true},
    {{"--restore", "b~", "--settings", "DrvK7.ini", "--backup", "--check", "--json"},
     Action::kUpdate, "DrvK7.ini", kCarrierFile, true, false, true, true, "b~"},
    {{"--settings=DrvK7.ini", "--restore=DrvK7.ini.2025-03-14@09-26-53.42~"}, Action::kUpdate,
     "DrvK7.ini", kCarrierFile, false, false, false, false, "DrvK7.ini.2025-03-14@09-26-53.42~"},
    {{"--show", "--settings", "DrvK7.ini"}, Action::kShow, "DrvK7.ini"},
    {{"--settings", "DrvK7.ini", "--show", "--json"}, Action::kShow, "DrvK7.ini", kCarrierFile,
     false, false, true},
    // A value is the next argument whatever it looks like.
    {{"--settings", "--help"}, Action::kUpdate, "--help"},
    {{"--settings", "-"}, Action::kUpdate, "-"},
    // --help and --version win over the rest, as long as the rest is well formed.
    {{"--settings", "DrvK7.ini", "--help"}, Action::kHelp},
    {{"--version", "stray"}, Action::kVersion},
    // Usage errors.
    {{"--bogus"}, Action::kUsageError},
    {{"--help=yes"}, Action::kUsageError},
    {{"-x"}, Action::kUsageError},
    {{"-settings", "DrvK7.ini"}, Action::kUsageError},
    {{"--HELP"}, Action::kUsageError},
    {{"--settings"}, Action::kUsageError},
    {{"--settings="}, Action::kUsageError},
    {{"--settings", ""}, Action::kUsageError},
    {{"DrvK7.ini"}, Action::kUsageError},
    {{"--settings", "DrvK7.ini", "extra"}, Action::kUsageError},
    {{"--settings", "a.ini", "--settings", "b.ini"}, Action::kUsageError},
    {{"--carrier", "CODE.INI"}, Action::kWindow, "", "CODE.INI"},  // the window reads it
    {{"--carrier", "CODE.INI", "--check"}, Action::kUsageError},
    {{"--carrier", ""}, Action::kUsageError},
    {{"--check"}, Action::kUsageError},
    {{"--diff"}, Action::kUsageError},
    {{"--check=yes", "--settings", "DrvK7.ini"}, Action::kUsageError},
    {{"--settings", "DrvK7.ini", "--carrier", "a", "--carrier", "b"}, Action::kUsageError},
    {{"--", "--help"}, Action::kUsageError},
    {{"/?"}, Action::kUsageError},  // a Windows switch means nothing on Linux
    {{"-platform", "offscreen"}, Action::kUsageError},
    {{"--x"}, Action::kUsageError},
    {{"--bogus", "-x", "--settings", "DrvK7.ini"}, Action::kUsageError},
    {{"--json"}, Action::kUsageError},
    {{"--show"}, Action::kUsageError},
    {{"--show", "--settings", "DrvK7.ini", "--check"}, Action::kUsageError},
    {{"--show", "--settings", "DrvK7.ini", "--diff"}, Action::kUsageError},
    {{"--show", "--settings", "DrvK7.ini", "--carrier", "CODE.INI"}, Action::kUsageError},
    {{"--show=yes", "--settings", "DrvK7.ini"}, Action::kUsageError},
    {{"--backup"}, Action::kUsageError},
    {{"--restore", "b~"}, Action::kUsageError},
    {{"--settings", "DrvK7.ini", "--restore"}, Action::kUsageError},
    {{"--settings", "DrvK7.ini", "--restore", ""}, Action::kUsageError},
    {{"--settings", "DrvK7.ini", "--restore", "a~", "--restore", "b~"}, Action::kUsageError},
    {{"--settings", "DrvK7.ini", "--restore", "b~", "--carrier", "CODE.INI"},
     Action::kUsageError},
    {{"--backup=yes", "--settings", "DrvK7.ini"}, Action::kUsageError},
    {{"--show", "--settings", "DrvK7.ini", "--backup"}, Action::kUsageError},
    {{"--show", "--settings", "DrvK7.ini", "--restore", "b~"}, Action::kUsageError},
};
// clang-format on

inline std::string Joined(const std::vector<std::string>& args) {
    std::string out;
    for (const std::string& arg : args) {
        out += "[" + arg + "]";
    }
    return out;
}

}  // namespace bx::test
