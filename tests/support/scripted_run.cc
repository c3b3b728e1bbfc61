/*
 * Starts the run sequence on the platform's loop, blocks until that loop is stopped, then copies
 * out the text of the platform's lines.
 */
#include "tests/support/scripted_run.h"

#include "driver/run_sequence.h"

namespace clipwright::testing {

std::vector<std::string> runTool(scripted::ScriptedPlatform& platform,
                                 std::vector<std::string> arguments) {
  MainLoop& loop = platform.loop();
  Task<void> run = startTask(platform.mainExecutor(), driver::runSequence(platform, arguments));
  // Stops the loop if the run sequence ends without an exit call, or hangs.
  startTask(platform.mainExecutor(), [](Task<void> run, MainLoop& loop) -> Async<void> {
    // The task and loop come in as parameters, not captures: the closure dies with this statement,
    // while the coroutine may still be suspended.
    try {
      co_await run.value();
    } catch (const ProcessExit&) {
    }
    loop.stop();
  }(run, loop));
  asio::steady_timer watchdog(platform.mainExecutor(), std::chrono::seconds(20));
  // A cancelled wait completes with ec set; only real expiry, after 20 s, stops the loop.
  watchdog.async_wait([&loop](std::error_code ec) {
    if (!ec) loop.stop();
  });
  loop.run();
  std::vector<std::string> lines;
  for (const auto& line : platform.lines) lines.push_back(line.text);
  return lines;
}

}  // namespace clipwright::testing
