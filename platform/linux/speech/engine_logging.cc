/*
 * Discards the engine's log output process-wide, passing only fatal messages to a handler.
 */
#include "platform/linux/speech/engine_logging.h"

#include <sphinxbase/err.h>

namespace clipwright::linux_platform {

namespace {

void (*fatalHandler)() = nullptr;

void onMessage(void*, err_lvl_t level, const char*, ...) {
  if (level == ERR_FATAL && fatalHandler) fatalHandler();
}

}  // namespace

void silenceEngineLogging(void (*onFatal)()) {
  // Set before the callback is installed, so no message finds it stale.
  fatalHandler = onFatal;
  err_set_logfp(nullptr);
  err_set_callback(onMessage, nullptr);
}

}  // namespace clipwright::linux_platform
