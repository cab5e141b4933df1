#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/link_racer.h"

namespace bx::test {

LinkRacer::LinkRacer(const std::filesystem::path& name, const std::filesystem::path& target,
                     std::string text, const OtherUser& user, int swaps) {
    WriteBytes(name, text);
    EXPECT_EQ(lchown(name.c_str(), user.uid, user.gid), 0) << name;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return;
    }
    const std::string file = (name.parent_path() / ".racer-file").string();
    const std::string link = (name.parent_path() / ".racer-link").string();
    child_ = fork();
    if (child_ == 0) {
        close(report[0]);
        if (!BecomeUser(user)) {
            _exit(1);
        }
        int made = 0;
        for (int i = 0; swaps == 0 || i < swaps; ++i) {
            if (i % 2 == 0) {
                unlink(link.c_str());
                if (symlink(target.c_str(), link.c_str()) == 0 &&
                    rename(link.c_str(), name.c_str()) == 0) {
                    ++made;
                }
            } else {
                const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
                if (fd >= 0) {
                    (void)!write(fd, text.data(), text.size());
                    close(fd);
                }
                if (rename(file.c_str(), name.c_str()) == 0) {
                    ++made;
                }
            }
        }
        (void)!write(report[1], &made, sizeof made);
        _exit(0);
    }
    close(report[1]);
    report_ = report[0];
    fcntl(report_, F_SETFL, O_NONBLOCK);
    if (child_ < 0) {
        ADD_FAILURE() << "fork";
    }
}

LinkRacer::~LinkRacer() { Stop(); }

bool LinkRacer::Done() {
    if (made_ < 0 && report_ >= 0 &&
        read(report_, &made_, sizeof made_) != static_cast<ssize_t>(sizeof made_)) {
        made_ = -1;
    }
    return made_ >= 0;
}

int LinkRacer::Stop() {
    if (child_ > 0) {
        if (!Done()) {
            kill(child_, SIGKILL);
        }
        waitpid(child_, nullptr, 0);
        child_ = -1;
    }
    if (report_ >= 0) {
        close(report_);
        report_ = -1;
    }
    return made_;
}

}  // namespace bx::test
