#include "driver/entry_point.h"

#include "driver/run_sequence.h"

namespace clipwright::driver {

void entryPoint(Platform& platform, MainLoop& loop, int argc, char** argv) {
  startTask(platform.mainExecutor(),
            runSequence(platform, std::vector<std::string>(argv, argv + argc)));
  try {
    loop.run();
  } catch (const std::exception&) {
    // A handler outside every task failed (one that hands a worker's result
    // over could not allocate): the run cannot go on, and ends as a failure.
    endWithError(platform, std::current_exception());
  }
  // The run sequence ends the process itself; the loop never stops.
  platform.exitProcess(1);
}

}  // namespace clipwright::driver
