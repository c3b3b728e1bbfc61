// The errors every part of the installer raises, built where the failure
// happens: "cannot install the <tag> model: <cause>" for the store, and for
// a file the model must not hold.
#pragma once

#include <cerrno>
#include <string>

#include "platform/error.h"
#include "platform/linux/assets/catalog.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/error_codes.h"

namespace clipwright::linux_platform {

[[noreturn]] inline void failInstall(const std::string& tag, int error) {
  throw Error(kAssetDomain, kInstallFailed,
              "cannot install the " + tag + " model: " + files::systemMessage(error));
}

[[noreturn]] inline void failAborted(const std::string& tag) {
  throw Error(kAssetDomain, kInstallAborted, "cannot install the " + tag + " model: interrupted");
}

// The result of a step that returns an errno value. ECANCELED is how the
// steps that take a stop request say that it came.
inline void checkInstall(const std::string& tag, int error) {
  if (error == ECANCELED) failAborted(tag);
  if (error != 0) failInstall(tag, error);
}

[[noreturn]] inline void failUnsafe(const std::string& tag, const std::string& what) {
  throw Error(kAssetDomain, kArchiveUnsafe, "cannot install the " + tag + " model: " + what);
}

}  // namespace clipwright::linux_platform
