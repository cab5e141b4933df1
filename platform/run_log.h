// The log of runs: one line per run of the update, appended to a file of the user's, so that a
// technician can tell afterwards what happened on a machine and why. Never the option code or the
// option text. Linux: run_log_posix.cpp; Windows: run_log_win32.cpp; the line's form is shared
// (run_log.cpp). No OS header here.
//
// A line is seven fields separated by TAB and ended by LF:
//   time       local time with its offset, ISO 8601: 2025-03-14T09:26:53+01:00
//   face       how the program was run: "window" or "command-line"
//   outcome    "completed"; "unchanged" (completed, the file already held the update, nothing
//              written); "failed"; "partial" (failed, and the file was left with the new Code
//              and the old OPT)
//   driver type, version tag, settings file, reason (each may be empty)
// Inside a field a byte below 20 (hex), 7F or '%' is written as '%' and two hex digits (a TAB in a
// file name is %09, a line break %0A), so that every line stays one line of seven fields and
// Windows paths keep their backslashes. Other bytes are written as they stand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace bx {

// A log that reaches this size is moved to "<log>.1" (replacing an older one) before the next line.
inline constexpr std::uint64_t kRunLogLimit = std::uint64_t{1024} * 1024;

inline constexpr std::string_view kWindowFace = "window";
inline constexpr std::string_view kCommandLineFace = "command-line";

// How one run ended, as the log's outcome field names it.
enum class RunOutcome { kCompleted, kUnchanged, kFailed, kPartial };

// The outcome field's word: "completed", "unchanged", "failed", "partial".
std::string_view RunOutcomeWord(RunOutcome outcome);

// What one run came to, as the log keeps it.
struct RunLogEntry {
    std::string_view face;  // kWindowFace or kCommandLineFace
    RunOutcome outcome = RunOutcome::kFailed;
    std::string driver_type;
    std::string version_tag;
    std::string settings_file;
    std::string reason;
};

// A local time and its offset from UTC.
struct LocalTime {
    int year = 1970;
    int month = 1;  // 1..12
    int day = 1;    // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int utc_offset_minutes = 0;  // east of UTC positive: +60 for 10:00 local at 09:00 UTC
};

// "2025-03-14T09:26:53+01:00"; "Z" is never used, UTC is "+00:00".
std::string FormatLocalTime(const LocalTime& time);

// `field` with the bytes that would break a line (see above) written as %HH.
std::string EscapeRunLogField(std::string_view field);

// The whole line for `entry` at `time`, ended by LF.
std::string RunLogLine(const LocalTime& time, const RunLogEntry& entry);

// The clock, now. Never throws.
LocalTime LocalTimeNow();

// Where the log goes: Linux $XDG_STATE_HOME/bxupdate/bxupdate.log, where an unset, empty or
// relative XDG_STATE_HOME means ~/.local/state; Windows %LOCALAPPDATA%\BxUpdate\BxUpdate.log.
// "" when there is no such place (no home folder, no LOCALAPPDATA).
std::string RunLogPath();

// Appends `line` to the log at `path` with one write, creating the missing folders above it
// (Linux: mode 0700) and the file. A log that has reached `limit` is first moved to "<path>.1";
// runs take turns at this (Linux: a lock on the log's folder; Windows: on the log), so that two
// never both move it and the history in "<path>.1" is never replaced by a log just begun. Only the
// user's own regular file with one link is written: a symbolic link (Windows: any reparse point),
// a file with a second name (hard link), another user's file (Linux), a directory, FIFO or device
// in the log's place is skipped, and so is a log that cannot be written (a folder that cannot be
// made, a full disk): false, without throwing. Never waits on a reader; waits at most a second
// for another run's turn, and then appends without moving the log.
bool AppendToRunLog(const std::string& path, std::string_view line,
                    std::uint64_t limit = kRunLogLimit) noexcept;

// Whether a log of `size` bytes is moved aside before `line_size` more bytes are appended: when it
// holds something and would then pass `limit`. A single line longer than the limit goes into a log
// of its own, which the next run moves aside.
bool RunLogIsFull(std::uint64_t size, std::size_t line_size, std::uint64_t limit) noexcept;

// RunLogLine at LocalTimeNow appended at RunLogPath. A log that cannot be written is skipped
// without a word: it never changes or delays the outcome. Never throws.
void LogRun(const RunLogEntry& entry) noexcept;

}  // namespace bx
