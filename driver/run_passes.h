// The pass loop and the final report.
#pragma once

#include <vector>

#include "platform/platform.h"

namespace clipwright::driver {

// Probes the audio file, runs one pass per entry of `supportedLocales`, keeps
// the earliest pass of greatest confidence and writes the result; then ends
// the process with status 0. Any failure is thrown to the caller.
Async<void> runPasses(Platform& platform, FileURL audioURL, std::vector<Locale> supportedLocales,
                      double floor);

}  // namespace clipwright::driver
