// sphinxbase's logging, which would otherwise go to standard error: one
// switch for the language model conversion of platform/linux/assets/, which
// alone still runs it (and takes this file with it when it leaves). The
// recognizer does not link it.
#pragma once

namespace clipwright::linux_platform {

// Drops every message the engine logs, in the whole process, from now on.
// `onFatal`, when given, runs on a fatal message, just before the engine
// calls exit(): errno is still the engine's then, and `onFatal` may end the
// process its own way.
void silenceEngineLogging(void (*onFatal)() = nullptr);

}  // namespace clipwright::linux_platform
