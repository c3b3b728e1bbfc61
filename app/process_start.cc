#include "app/process_start.h"

#include <unistd.h>

#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "output/event.h"
#include "platform/linux/linux_platform.h"

namespace clipwright::app {

namespace {

// Without a runtime there is no platform to speak through; the one event is
// written to fd 1 the way the platform writes every event, then the process
// ends as every failed run does.
[[noreturn]] void endBeforeTheRuntime(const std::string& cause) {
  std::string line = "{\"error\":\"out of memory\"}\n";
  try {
    if (std::optional<std::string> event =
            encodeEvent({{"error", "cannot start the runtime: " + cause}}))
      line = *event + "\n";
  } catch (const std::bad_alloc&) {
  }
  linux_platform::standardOutput().write(line);  // nothing is left to do when it fails
  ::_exit(1);
}

// The runtime needs descriptors (epoll, an eventfd, a signalfd) and memory;
// without them the run cannot even begin.
void startRuntime(Runtime& runtime) {
  try {
    runtime.loop.emplace();
    runtime.platform = linux_platform::makeLinuxPlatform(runtime.loop->executor());
  } catch (const std::system_error& error) {
    endBeforeTheRuntime(error.code().message());
  } catch (const std::bad_alloc&) {
    endBeforeTheRuntime("out of memory");
  } catch (const std::exception& error) {
    endBeforeTheRuntime(error.what());
  }
}

}  // namespace

void runProgram(int argc, char** argv, Program program) {
  linux_platform::prepareProcess();
  try {
    std::thread loop([=] {
      Runtime runtime;
      startRuntime(runtime);
      program(runtime, argc, argv);
      ::_exit(1);  // a program ends the process itself
    });
    loop.join();
  } catch (const std::system_error& error) {
    endBeforeTheRuntime(error.code().message());
  }
  ::_exit(1);
}

}  // namespace clipwright::app
