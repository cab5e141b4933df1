// The decoder's host on Linux, shut off from acting: a seccomp filter that refuses, with EPERM,
// every call that would write a file, open a socket, start a program or a process, signal or
// reach into another process, keep the host alive after the program, or change the system.
// Reading stays allowed. The kernel hands each such call to a thread of the host, which refuses
// it and leaves a note (one byte) on a descriptor that the program reads when the host ends
// without an answer. Needs nothing outside the C++ standard library.
#pragma once

#include <string>

namespace bx::decoder_host {

// Installs the filter in the calling process, for the calling thread and every thread it starts
// later (start none before but the one that answers `listener`). The filter cannot be lifted.
// `listener` receives the descriptor on which the kernel hands over the calls to refuse, or -1
// where the kernel cannot (they then fail with EPERM at once, without a note). Returns false,
// with nothing installed, when the kernel or libseccomp refuses the filter.
bool Confine(int& listener);

// Takes the next call from `listener` (when poll finds it readable), writes its note to
// `notes_fd` (-1: none) and makes it fail with EPERM. False when `listener` no longer works.
bool RefuseOne(int listener, int notes_fd);

// What the notes in `notes` (bytes read from the notes' descriptor) say the decoder tried, each
// once, in the order first tried: "to open a file for writing and to start a program"; "" for
// none. Bytes that are no note are skipped.
std::string RefusedAttempts(const std::string& notes);

}  // namespace bx::decoder_host
