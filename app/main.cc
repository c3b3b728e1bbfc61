#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "driver/entry_point.h"
#include "output/event.h"
#include "platform/linux/linux_platform.h"

namespace {

// Without a runtime there is no platform to speak through; the one event is
// written to fd 1 the way the platform writes every event, then the process
// ends as every failed run does.
[[noreturn]] void endBeforeTheRuntime(const std::string& cause) {
  std::string line = "{\"error\":\"out of memory\"}\n";
  try {
    if (std::optional<std::string> event =
            clipwright::encodeEvent({{"error", "cannot start the runtime: " + cause}}))
      line = *event + "\n";
  } catch (const std::bad_alloc&) {
  }
  clipwright::linux_platform::standardOutput().write(line);  // nothing is left to do when it fails
  ::_exit(1);
}

// The run, on the main loop's thread.
[[noreturn]] void run(int argc, char** argv) {
  // The runtime needs descriptors (epoll, an eventfd) and memory; without
  // them the run cannot even begin.
  std::optional<clipwright::MainLoop> loop;
  std::unique_ptr<clipwright::Platform> platform;
  try {
    loop.emplace();
    platform = clipwright::linux_platform::makeLinuxPlatform(loop->executor());
  } catch (const std::system_error& error) {
    endBeforeTheRuntime(error.code().message());
  } catch (const std::bad_alloc&) {
    endBeforeTheRuntime("out of memory");
  } catch (const std::exception& error) {
    endBeforeTheRuntime(error.what());
  }
  clipwright::driver::entryPoint(*platform, *loop, argc, argv);  // never returns
}

}  // namespace

int main(int argc, char** argv) {
  clipwright::linux_platform::prepareProcess();
  // The main loop runs on a thread of its own, whose stack prepareProcess
  // sized: the main thread's stack is what RLIMIT_STACK allows, which may be
  // too little for the run. The main thread only waits; the run ends the
  // process with _exit.
  try {
    std::thread loop(run, argc, argv);
    loop.join();
  } catch (const std::system_error& error) {
    endBeforeTheRuntime(error.code().message());
  }
  ::_exit(1);
}
