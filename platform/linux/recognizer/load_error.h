// The error of a model that cannot load, as every part of the recognizer
// words it. Internal to the recognizer executable.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/linux/model_inventory.h"

namespace clipwright::linux_platform::speech {

// Error(kSpeechDomain, kModelLoadFailed): `model` cannot load, for `cause`,
// with the model's tag and its folder as the context.
Error modelLoadError(const InstalledModel& model, const std::string& cause);

}  // namespace clipwright::linux_platform::speech
