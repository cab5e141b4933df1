// A unified diff of two texts, as `diff -u` writes it, for showing what an update did to a
// settings file. Plain C++.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace bx {

// The unified diff from `before` to `after`, with `context` unchanged lines around each change:
// "--- <name>", "+++ <name>", then hunks "@@ -l,n +l,n @@" (",n" left out where n is 1) of lines
// beginning with ' ', '-' or '+'. Lines are split after each LF and keep their bytes as they
// stand, a CR before the LF too; a last line without an LF is followed by
// "\ No newline at end of file". Gives "" when the two are equal. Throws only std::bad_alloc.
std::string UnifiedDiff(std::string_view before, std::string_view after, std::string_view name,
                        std::size_t context = 3);

}  // namespace bx
