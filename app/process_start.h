// What both executables do first: prepare the process, then make the main
// loop and the real platform and run the program on a thread of its own. A
// process that cannot have them (too few descriptors, no memory, no thread)
// ends at once in one error event and status 1.
#pragma once

#include <memory>
#include <optional>

#include "platform/platform.h"

namespace clipwright::app {

struct Runtime {
  std::optional<MainLoop> loop;
  std::unique_ptr<Platform> platform;
};

// The program once it has its runtime; it ends the process itself.
using Program = void (*)(Runtime& runtime, int argc, char** argv);

// Prepares the process and runs `program` on the main loop's thread, whose
// stack prepareProcess sized: the main thread's stack is what RLIMIT_STACK
// allows, which may be too little for the run. The main thread only waits.
[[noreturn]] void runProgram(int argc, char** argv, Program program);

}  // namespace clipwright::app
