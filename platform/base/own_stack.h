// A stack of its own size for a process's work, whatever RLIMIT_STACK gives
// the main thread (`prlimit --stack=65536` leaves 64 KiB), without a second
// thread: for a process that forks, and so must stay single-threaded.
#pragma once

#include <cstddef>

namespace clipwright::base {

// Runs `body(argc, argv)` (main's arguments) on the calling thread, on a
// stack of `bytes` (and a guard page below it) mapped for it, and ends the
// process with `_exit` and the value `body` returns. The thread never
// returns to its old stack, and nothing on it may be used any more. When the
// stack cannot be mapped, `body` runs where it is. Threads the process
// starts afterwards get stacks of at least `bytes` too (glibc would size
// them by RLIMIT_STACK).
[[noreturn]] void exitFromOwnStack(std::size_t bytes, int (*body)(int, char**), int argc,
                                   char** argv);

}  // namespace clipwright::base
