// Where the running executable lies, for the files installed beside it (the
// recognizer, the tool's own data directory).
#pragma once

#include <optional>
#include <string>

namespace clipwright::base {

// The directory of the running executable, as /proc/self/exe names it
// (links resolved); none when the kernel does not say.
std::optional<std::string> executableDirectory();

}  // namespace clipwright::base
