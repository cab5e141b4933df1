// A console that keeps what the command line writes to standard output and error, for the
// command line's tests.
#pragma once

#include <string>
#include <string_view>

#include "cli/console.h"

namespace bx::test {

class CaughtConsole final : public bx::Console {
  public:
    void Write(bx::Stream stream, std::string_view text) override {
        (stream == bx::Stream::kOutput ? output : error) += text;
    }
    std::string output;
    std::string error;
};

}  // namespace bx::test
