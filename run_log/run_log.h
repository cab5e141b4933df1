// The log of runs: one line per run of the update, appended to a file of the user's, so that a
// technician can tell afterwards what happened on a machine and why. Never the option code or the
// option text. Linux: run_log/run_log_posix.cpp; Windows: run_log/run_log_win32.cpp; the line's
// form is shared (run_log/run_log.cpp). No OS header here.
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
#include <vector>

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

// Where the log goes: a folder that the user owns and that the program takes as it is named
// (`root`), the folders below it that the program makes and opens itself (`folders`, each one
// name), and the log's file name. Linux: the state folder is $XDG_STATE_HOME, or ~/.local/state
// when XDG_STATE_HOME is unset, empty or relative; root is the state folder, or where it is not
// there yet the nearest folder above it that is, and the folders are those that lead from root to
// the state folder, then "bxupdate"; the name "bxupdate.log". A root that another user owns is not
// taken: the run (root's, through sudo -E, say) logs in its own user's ~/.local/state, the home
// folder as the password database has it (getpwuid_r(geteuid())), so that it never makes folders
// of its own in another user's state folder. Windows: %LOCALAPPDATA% (which must be there),
// "BxUpdate", "BxUpdate.log". root "" when there is no such place (no home folder, a state folder
// that names a file, no LOCALAPPDATA).
struct RunLogPlace {
    std::string root;
    std::vector<std::string> folders;
    std::string name;
};

// The place of the log for this run, as above. Never throws but for memory.
RunLogPlace RunLogPlaceNow();

// The whole name of the log at `place` ("" when its root is ""): what the log's place is called
// in a line that says it could not be written.
std::string RunLogPathOf(const RunLogPlace& place);

// RunLogPathOf(RunLogPlaceNow()).
std::string RunLogPath();

// How long a run waits for its turn at the log: another run holds it for a write and a rename,
// which under Wine on a busy machine took eight runs together more than 150 ms.
inline constexpr int kRunLogTurnWaitMs = 1000;

// Appends `line` to the log at `place` with one write, creating the missing folders below its root
// (Linux: mode 0700) and the file. A log that has reached `limit` is first moved to "<name>.1";
// runs take turns at this (Linux: a lock on the log's folder; Windows: on the log), so that two
// never both move it and the history in "<name>.1" is never replaced by a log just begun.
//
// Only the log's own places are written, as the file system says what they are after they are
// opened: the root a folder of the user's own; each folder below it the user's own folder and no
// link (Linux: made and opened relative to the one above, never following a link; Windows: no
// reparse point, and the name the system gives the opened folder is the one opened, so that a
// link that Wine follows unseen is caught too); the log the user's own regular file with one link
// (not a symbolic link, a second name of another file, a directory, FIFO or device).
//
// Returns "" when the line went in, else why not in a few words ("its folder ... is a symbolic
// link", the system's message). Never throws. Never waits on a reader; waits at most
// kRunLogTurnWaitMs for another run's turn (a lock held by another user, say) at each log it
// writes, and then appends without moving the log aside.
std::string AppendToRunLog(const RunLogPlace& place, std::string_view line,
                           std::uint64_t limit = kRunLogLimit) noexcept;

// Whether a log of `size` bytes is moved aside before `line_size` more bytes are appended: when it
// holds something and would then pass `limit`. A single line longer than the limit goes into a log
// of its own, which the next run moves aside.
bool RunLogIsFull(std::uint64_t size, std::size_t line_size, std::uint64_t limit) noexcept;

// RunLogLine at LocalTimeNow appended at RunLogPlaceNow. A log that cannot be written changes
// nothing of the run's outcome; it is said in one line on standard error:
// "BxUpdate: the log of runs <file> could not be written: <reason>" (RunLogFaultLine). Never
// throws.
void LogRun(const RunLogEntry& entry) noexcept;

// The line, ended by LF, that says that the log at `path` could not be written for `reason`;
// control bytes in either written as in a log's field.
std::string RunLogFaultLine(std::string_view path, std::string_view reason);

// Writes `text` to the process's standard error as it stands, where there is one. Never throws.
void WriteToStandardError(std::string_view text) noexcept;

}  // namespace bx
