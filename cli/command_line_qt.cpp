// QCommandLineParser over the option table; the meaning is Decide's, as on Windows.
// Needs Qt6 Core.
#include "cli/command_line_qt.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QStringList>

#include <algorithm>
#include <map>

namespace bx {
namespace {

// Each byte one character and back, so that Qt's parser sees the ASCII option names and hands
// back every other byte untouched.
QString Bytes(const std::string& bytes) {
    // Latin-1 gives byte values 00 to FF the code points of the same numbers, so byte E9 becomes
    // U+00E9 and Bytes(QString) turns it back into E9. A UTF-8 decoding would lose bytes that are
    // not valid UTF-8.
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// Lossless for text made by the other Bytes; a character above U+00FF has no Latin-1 byte.
std::string Bytes(const QString& text) { return text.toLatin1().toStdString(); }

std::vector<std::string> AllBytes(const QStringList& texts) {
    std::vector<std::string> out;
    for (const QString& text : texts) {
        out.push_back(Bytes(text));
    }
    return out;
}

}  // namespace

CommandLine ParseCommandLineQt(const std::vector<std::string>& args) {
    QCommandLineParser parser;
    // "-hv" is read as -h and -v, and a long name after a single dash falls apart into letters:
    // "-json" is not --json.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    // QCommandLineOption has no default constructor, hence emplace and at() instead of operator[].
    std::map<OptionId, QCommandLineOption> options;
    for (const OptionSpec& entry : kOptions) {
        QStringList names;
        if (entry.short_name != '\0') {
            names << QString(QChar::fromLatin1(entry.short_name));
        }
        names << QString::fromLatin1(entry.long_name.data(),
                                     static_cast<qsizetype>(entry.long_name.size()));
        QCommandLineOption option(names);
        // A value name is what makes Qt expect a value; an option without one is a switch, and
        // "--check=x" fails the parse.
        if (!entry.value_name.empty()) {
            option.setValueName(QString::fromLatin1(
                entry.value_name.data(), static_cast<qsizetype>(entry.value_name.size())));
        }
        parser.addOption(option);
        options.emplace(entry.id, option);
    }

    // Qt skips the first entry as the program's name; without it the first real argument would be
    // lost.
    QStringList arguments{QStringLiteral("bxupdate")};
    for (const std::string& arg : args) {
        arguments << Bytes(arg);
    }
    FoundOptions found;
    // Unlike process(), parse() returns on a fault instead of printing and exiting, and needs no
    // application object.
    if (!parser.parse(arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        // The fault is then of another kind, such as a missing value, and Qt's own message
        // describes it.
        if (unknown.isEmpty()) {
            found.error = Bytes(parser.errorText());
            return Decide(found);
        }
        // Qt names them without their dashes: each as it was given, "--name" or "-x".
        std::vector<std::string> names;
        for (const QString& name : unknown) {
            const std::string bytes = Bytes(name);
            // In the compacted mode a name of several letters can only have had two dashes. A
            // single letter is looked up in the arguments: "--x" or "--x=1" gives "--x", otherwise
            // it is "-x".
            const bool long_form =
                bytes.size() > 1 ||
                std::any_of(args.begin(), args.end(), [&](const std::string& a) {
                    return a == "--" + bytes || a.rfind("--" + bytes + "=", 0) == 0;
                });
            names.push_back((long_form ? "--" : "-") + bytes);
        }
        found.error = UnknownOptionsError(names);
        return Decide(found);
    }
    found.help = parser.isSet(options.at(OptionId::kHelp));
    found.version = parser.isSet(options.at(OptionId::kVersion));
    // Values are kept as a list so that Decide can see an option given twice; isSet gives a
    // repeated switch as one.
    found.settings = AllBytes(parser.values(options.at(OptionId::kSettings)));
    found.carrier = AllBytes(parser.values(options.at(OptionId::kCarrier)));
    found.check = parser.isSet(options.at(OptionId::kCheck));
    found.diff = parser.isSet(options.at(OptionId::kDiff));
    found.json = parser.isSet(options.at(OptionId::kJson));
    found.backup = parser.isSet(options.at(OptionId::kBackup));
    found.restore = AllBytes(parser.values(options.at(OptionId::kRestore)));
    found.show = parser.isSet(options.at(OptionId::kShow));
    // Arguments after "--" land here too, even when they begin with a dash.
    found.positional = AllBytes(parser.positionalArguments());
    return Decide(found);
}

}  // namespace bx
