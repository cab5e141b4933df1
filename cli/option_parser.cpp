// The meaning of a set of options, and the parser that finds them in the Windows program's
// arguments (the Linux program has Qt's find them): option names looked up in the option table,
// values taken, faults of form and of meaning worded as usage errors.
#include "cli/command_line.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ascii.h"

namespace bx {
namespace {

const OptionSpec* FindLong(std::string_view name) {
    for (const OptionSpec& option : kOptions) {
        if (option.long_name == name) {
            return &option;
        }
    }
    return nullptr;
}

const OptionSpec* FindShort(char name) {
    for (const OptionSpec& option : kOptions) {
        if (option.short_name != '\0' && option.short_name == name) {
            return &option;
        }
    }
    return nullptr;
}

void Take(FoundOptions& found, const OptionSpec& option, std::string value) {
    switch (option.id) {
        case OptionId::kHelp:
            found.help = true;
            break;
        case OptionId::kVersion:
            found.version = true;
            break;
        case OptionId::kSettings:
            found.settings.push_back(std::move(value));
            break;
        case OptionId::kCarrier:
            found.carrier.push_back(std::move(value));
            break;
        case OptionId::kCheck:
            found.check = true;
            break;
        case OptionId::kDiff:
            found.diff = true;
            break;
        case OptionId::kJson:
            found.json = true;
            break;
        case OptionId::kBackup:
            found.backup = true;
            break;
        case OptionId::kRestore:
            found.restore.push_back(std::move(value));
            break;
        case OptionId::kShow:
            found.show = true;
            break;
    }
}

CommandLine WithAction(Action action) {
    CommandLine command;
    command.action = action;
    return command;
}

CommandLine UsageError(std::string error) {
    CommandLine command = WithAction(Action::kUsageError);
    command.error = std::move(error);
    return command;
}

}  // namespace

CommandLine Decide(const FoundOptions& found) {
    if (!found.error.empty()) {
        return UsageError(found.error);
    }
    if (found.help) {
        return WithAction(Action::kHelp);
    }
    if (found.version) {
        return WithAction(Action::kVersion);
    }
    if (!found.positional.empty()) {
        return UsageError("Unexpected argument '" + found.positional.front() + "'.");
    }
    for (const auto& [name, values] :
         {std::pair{"--settings", &found.settings}, std::pair{"--carrier", &found.carrier},
          std::pair{"--restore", &found.restore}}) {
        if (values->size() > 1) {
            return UsageError(std::string(name) + " is given more than once.");
        }
        if (values->size() == 1 && values->front().empty()) {
            return UsageError(std::string(name) + " needs a file name.");
        }
    }
    if (found.settings.empty()) {
        for (const auto& [name, given] :
             {std::pair{"--check", found.check}, std::pair{"--diff", found.diff},
              std::pair{"--json", found.json}, std::pair{"--backup", found.backup},
              std::pair{"--restore", !found.restore.empty()}, std::pair{"--show", found.show}}) {
            if (given) {
                return UsageError(std::string(name) + " needs --settings.");
            }
        }
        // The window, with the carrier named in place of a:\CODE.INI.
        CommandLine command;
        if (!found.carrier.empty()) {
            command.carrier_file = found.carrier.front();
        }
        return command;
    }
    if (found.show) {
        for (const auto& [name, given] :
             {std::pair{"--carrier", !found.carrier.empty()}, std::pair{"--check", found.check},
              std::pair{"--diff", found.diff}, std::pair{"--backup", found.backup},
              std::pair{"--restore", !found.restore.empty()}}) {
            if (given) {
                return UsageError("--show takes no " + std::string(name) + ".");
            }
        }
    }
    if (!found.restore.empty() && !found.carrier.empty()) {
        return UsageError("--restore takes no --carrier.");
    }
    CommandLine command = WithAction(found.show ? Action::kShow : Action::kUpdate);
    command.settings_file = found.settings.front();
    command.check = found.check;
    command.diff = found.diff;
    command.json = found.json;
    command.backup = found.backup;
    if (!found.restore.empty()) {
        command.restore_file = found.restore.front();
    }
    if (!found.carrier.empty()) {
        command.carrier_file = found.carrier.front();
    }
    return command;
}

CommandLine ParseArguments(const std::vector<std::string>& args, bool windows_switches) {
    FoundOptions found;
    // As Qt's parser words them: every unknown option named at once, else the last other fault.
    std::vector<std::string> unknown;
    bool options_ended = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_ended) {
            // After "--" every argument is one, whatever it looks like.
            found.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
        } else if (windows_switches && EqualsIgnoringAsciiCase(arg, "/?")) {
            found.help = true;
        } else if (windows_switches && EqualsIgnoringAsciiCase(arg, "/version")) {
            found.version = true;
        } else if (arg.rfind("--", 0) == 0) {
            const std::size_t equals = arg.find('=');
            const std::string name =
                arg.substr(2, equals == std::string::npos ? equals : equals - 2);
            const OptionSpec* option = FindLong(name);
            if (option == nullptr) {
                unknown.push_back("--" + name);
            } else if (option->value_name.empty()) {
                if (equals != std::string::npos) {
                    found.error = "Unexpected value after '--" + name + "'.";
                } else {
                    Take(found, *option, {});
                }
            } else if (equals != std::string::npos) {
                Take(found, *option, arg.substr(equals + 1));
            } else if (i + 1 < args.size()) {
                Take(found, *option, args[++i]);
            } else {
                found.error = "Missing value after '" + arg + "'.";
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            for (std::size_t k = 1; k < arg.size(); ++k) {
                const OptionSpec* option = FindShort(arg[k]);
                if (option == nullptr) {
                    unknown.push_back(std::string("-") + arg[k]);
                } else {
                    Take(found, *option, {});
                }
            }
        } else {
            found.positional.push_back(arg);
        }
    }
    if (!unknown.empty()) {
        found.error = UnknownOptionsError(unknown);
    }
    return Decide(found);
}

std::string UnknownOptionsError(const std::vector<std::string>& names) {
    if (names.empty()) {
        return {};
    }
    if (names.size() == 1) {
        return "Unknown option '" + names.front() + "'.";
    }
    std::string error = "Unknown options: " + names.front();
    for (std::size_t k = 1; k < names.size(); ++k) {
        error += ", " + names[k];
    }
    return error + ".";
}

std::string CarrierFileOf(const CommandLine& command) {
    // a:\CODE.INI itself goes through the drive mapping as it stands.
    return command.carrier_file == kCarrierFile ? command.carrier_file
                                                : FullPath(command.carrier_file);
}

}  // namespace bx
