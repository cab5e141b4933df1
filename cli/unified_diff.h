// A unified diff of two texts, as `diff -u` writes it, for showing on a terminal what an update did
// to a settings file. Plain C++.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace bx {

// Receives a text piece by piece, in order.
using TextSink = std::function<void(std::string_view)>;

// The unified diff from `before` to `after`, with `context` unchanged lines around each change:
// "--- <name>", "+++ <name>", then hunks "@@ -l,n +l,n @@" (",n" left out where n is 1) of lines
// beginning with ' ', '-' or '+'. Lines are split after each LF; a last line without an LF is
// followed by "\ No newline at end of file". Nothing is written when the two are equal.
//
// What it writes is safe on a terminal: the bytes of a line stand as they are but for control
// bytes (below 20 hex but TAB, and 7F), which are written as %HH as the log writes them ("%1B"),
// a CR too, unless it ends the line before its LF (CR LF lines keep their line end). A name that
// holds a control byte, a TAB or a double quote is written in double quotes with C's escapes, as
// git writes such names ("a\nb", "\033", "\"", "\\"); bytes from 80 hex on are its text, and a
// backslash alone (a Windows folder separator) is no reason to quote it.
//
// The diff is handed to `sink` in pieces of some tens of KiB, so that it never stands whole in
// memory: beyond the two texts, what it needs is bounded by the lines that differ. Throws only
// std::bad_alloc, and what `sink` throws.
void WriteUnifiedDiff(std::string_view before, std::string_view after, std::string_view name,
                      const TextSink& sink, std::size_t context = 3);

// WriteUnifiedDiff's text whole; "" when the two are equal. Throws only std::bad_alloc.
std::string UnifiedDiff(std::string_view before, std::string_view after, std::string_view name,
                        std::size_t context = 3);

// `name` as a diff's header writes it (see above). Throws only std::bad_alloc.
std::string DiffHeaderName(std::string_view name);

}  // namespace bx
