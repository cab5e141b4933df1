// A racer for the link rule's tests: a child process, running as another user, that swaps a
// settings file's name between a regular file of its own and a symbolic link to a file it may not
// touch, while the test writes through that name as root. POSIX only.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "tests/support/run_as.h"

namespace bx::test {

class LinkRacer {
  public:
    // Starts the child as `user`: `swaps` times (or until Stop, with `swaps` 0) it makes a link to
    // `target` or a file holding `text` beside `name` and renames it over `name`, taking turns.
    // `name` is first made a file of `user`'s holding `text`. Fails the test when it cannot start.
    LinkRacer(const std::filesystem::path& name, const std::filesystem::path& target,
              std::string text, const OtherUser& user, int swaps = 0);
    // Stops the child if it still runs.
    ~LinkRacer();
    LinkRacer(const LinkRacer&) = delete;
    LinkRacer& operator=(const LinkRacer&) = delete;

    // Whether the child has made its `swaps` (never, with 0); does not wait.
    bool Done();
    // Ends the child (killing it when it still runs) and gives the swaps it made by then that
    // took effect, as far as it reported them: -1 when killed before it reported.
    int Stop();

  private:
    pid_t child_ = -1;
    int report_ = -1;  // the child's count, written when it is done
    int made_ = -1;
};

}  // namespace bx::test
