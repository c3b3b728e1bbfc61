// The process's entry: one task for the run sequence on the main executor,
// then the main thread is given to the main loop for good.
#pragma once

#include "platform/platform.h"

namespace clipwright::driver {

[[noreturn]] void entryPoint(Platform& platform, MainLoop& loop, int argc, char** argv);

}  // namespace clipwright::driver
