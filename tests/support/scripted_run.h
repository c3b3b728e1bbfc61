// Runs the whole tool in process on a scripted platform, from the command
// line to the exit call.
#pragma once

#include <string>
#include <vector>

#include "platform/scripted/scripted_platform.h"

namespace clipwright::testing {

// Returns the lines written; platform.exitStatus holds the exit status (none
// when the run sequence returned without ending the process, a fault).
std::vector<std::string> runTool(scripted::ScriptedPlatform& platform,
                                 std::vector<std::string> arguments);

}  // namespace clipwright::testing
