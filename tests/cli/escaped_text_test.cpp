// The one escaping of outside text: what a terminal is shown and what the log of runs writes.
// Needs GoogleTest and the platform library (the log's own escaping, which it must match).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/escaped_text.h"
#include "run_log/run_log.h"

namespace {

TEST(Escaped, EveryByteValue) {
    for (int value = 0; value < 256; ++value) {
        const std::string byte(1, static_cast<char>(value));
        SCOPED_TRACE(value);
        const bool control = value < 0x20 ? value != '\t' : value == 0x7F;
        char hex[4];
        std::snprintf(hex, sizeof(hex), "%%%02X", value);
        EXPECT_EQ(bx::Escaped(byte), control ? std::string(hex) : byte);
        // The log's field escapes TAB and '%' besides, and is the log's own escaping.
        const bool logged = control || value == '\t' || value == '%';
        EXPECT_EQ(bx::Escaped(byte, bx::EscapeSet::kLogField), logged ? std::string(hex) : byte);
        EXPECT_EQ(bx::Escaped(byte, bx::EscapeSet::kLogField), bx::EscapeRunLogField(byte));
    }
    EXPECT_EQ(bx::Escaped("a\x1b]52;c;eA==\x07z\tq%"), "a%1B]52;c;eA==%07z\tq%");
    EXPECT_EQ(bx::Escaped(""), "");
}

}  // namespace
