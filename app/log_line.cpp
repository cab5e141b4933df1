// The log's line for an update, the same from either face.
#include "app/log_line.h"

#include "platform/native_text.h"

namespace bx {

RunLogEntry RunLogEntryOf(const Outcome& outcome, std::string_view face) {
    // The log is the platform's own text, as the settings file's name and the reason are.
    RunOutcome logged = RunOutcome::kFailed;
    if (outcome.completed) {
        logged = outcome.unchanged ? RunOutcome::kUnchanged : RunOutcome::kCompleted;
    } else if (outcome.partial) {
        logged = RunOutcome::kPartial;
    }
    // The log's fields are fixed: the backup made goes at the end of the reason.
    std::string reason = outcome.reason;
    if (!outcome.backup_file.empty()) {
        reason += (reason.empty() ? "" : "; ") + std::string("backup: ") + outcome.backup_file;
    }
    return RunLogEntry{face,
                       logged,
                       NativeText(outcome.driver_type),
                       NativeText(outcome.version_tag),
                       outcome.settings_file,
                       reason};
}

}  // namespace bx
