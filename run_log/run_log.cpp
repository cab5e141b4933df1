// The log line's form and the run's whole logging step, the same on every platform. Needs only the
// C++ standard library; the clock, the log's place and the append are per platform.
#include "run_log/run_log.h"

#include <cstdio>

#include "platform/escaped_text.h"

namespace bx {
namespace {

std::string TwoDigits(int n) {
    char text[4];
    std::snprintf(text, sizeof(text), "%02d", n % 100);
    return text;
}

}  // namespace

std::string_view RunOutcomeWord(RunOutcome outcome) {
    switch (outcome) {
        case RunOutcome::kCompleted:
            return "completed";
        case RunOutcome::kUnchanged:
            return "unchanged";
        case RunOutcome::kPartial:
            return "partial";
        case RunOutcome::kFailed:
            break;
    }
    return "failed";
}

std::string FormatLocalTime(const LocalTime& time) {
    char date[16];
    std::snprintf(date, sizeof(date), "%04d", time.year % 10000);
    const int offset =
        time.utc_offset_minutes < 0 ? -time.utc_offset_minutes : time.utc_offset_minutes;
    return std::string(date) + "-" + TwoDigits(time.month) + "-" + TwoDigits(time.day) + "T" +
           TwoDigits(time.hour) + ":" + TwoDigits(time.minute) + ":" + TwoDigits(time.second) +
           (time.utc_offset_minutes < 0 ? "-" : "+") + TwoDigits(offset / 60) + ":" +
           TwoDigits(offset % 60);
}

std::string EscapeRunLogField(std::string_view field) {
    return Escaped(field, EscapeSet::kLogField);
}

std::string RunLogLine(const LocalTime& time, const RunLogEntry& entry) {
    std::string line = FormatLocalTime(time);
    for (const std::string_view field :
         {entry.face, RunOutcomeWord(entry.outcome), std::string_view(entry.driver_type),
          std::string_view(entry.version_tag), std::string_view(entry.settings_file),
          std::string_view(entry.reason)}) {
        line += '\t';
        line += EscapeRunLogField(field);
    }
    line += '\n';
    return line;
}

bool RunLogIsFull(std::uint64_t size, std::size_t line_size, std::uint64_t limit) noexcept {
    return size > 0 && size + line_size > limit;
}

std::string RunLogFaultLine(std::string_view path, std::string_view reason) {
    std::string line = "BxUpdate: the log of runs ";
    if (!path.empty()) {
        line += EscapeRunLogField(path) + " ";
    }
    return line + "could not be written: " + EscapeRunLogField(reason) + "\n";
}

void LogRun(const RunLogEntry& entry) noexcept {
    try {
        const RunLogPlace place = RunLogPlaceNow();
        const std::string path = RunLogPathOf(place);
        const std::string reason = place.root.empty()
                                       ? std::string("no folder of the user's own to keep it in")
                                       : AppendToRunLog(place, RunLogLine(LocalTimeNow(), entry));
        if (!reason.empty()) {
            WriteToStandardError(RunLogFaultLine(path, reason));
        }
    } catch (...) {
        // Out of memory while making the line: the run goes on without its log line.
    }
}

}  // namespace bx
