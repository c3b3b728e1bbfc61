/*
 * Joins a model's tag, its quoted folder and the cause into one error's message.
 */
#include "platform/linux/recognizer/load_error.h"

#include "platform/linux/error_codes.h"

namespace clipwright::linux_platform::speech {

Error modelLoadError(const InstalledModel& model, const std::string& cause) {
  // An empty cause leaves the message ending in a colon and space.
  return Error(kSpeechDomain, kModelLoadFailed,
               "cannot load the " + model.tag + " model from \"" + model.modelDir + "\": " + cause);
}

}  // namespace clipwright::linux_platform::speech
