// What both executables do first: prepare the process, then make the main
// loop and the real platform. A process that cannot have them (too few
// descriptors, no memory) ends at once in one error event and status 1.
#pragma once

#include <memory>
#include <optional>

#include "platform/platform.h"

namespace clipwright::app {

struct Runtime {
  std::optional<MainLoop> loop;
  std::unique_ptr<Platform> platform;
};

// Fills `runtime` or ends the process.
void startRuntime(Runtime& runtime);

}  // namespace clipwright::app
