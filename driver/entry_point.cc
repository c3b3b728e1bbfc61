#include "driver/entry_point.h"

#include "driver/run_sequence.h"

namespace clipwright::driver {

void entryPoint(Platform& platform, MainLoop& loop, int argc, char** argv) {
  startTask(platform.mainExecutor(),
            runSequence(platform, std::vector<std::string>(argv, argv + argc)));
  loop.run();
  // The run sequence ends the process itself; the loop never stops.
  platform.exitProcess(1);
}

}  // namespace clipwright::driver
