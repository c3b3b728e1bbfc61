// The checks a model's files pass before the engine reads any of them. The
// engine ends its process on several missing files instead of failing, waits
// for ever on a FIFO, and takes many damaged files without complaint (and
// then reports wrong words), so each of these is refused here first, with a
// cause that names the file. Internal to the speech piece.
#pragma once

#include <string>

#include "platform/error.h"
#include "platform/linux/error_codes.h"
#include "platform/linux/model_inventory.h"

namespace clipwright::linux_platform::speech {

// Error(kSpeechDomain, kModelLoadFailed): `model` cannot load, for `cause`,
// with the model's tag and its folder (PocketSphinx: the acoustic model
// directory) as the context.
Error modelLoadError(const InstalledModel& model, const std::string& cause);

// Throws modelLoadError for the first problem of `model`'s files: an
// incomplete file list; a file the engine reads that is missing, unreadable
// or not a regular file (a FIFO or device among the acoustic model's files
// too); a file unlike what its install recorded; a dictionary without a
// word. A file that could not be opened for want of descriptors or memory
// gives the system's cause instead.
void checkModelFiles(const InstalledModel& model);

}  // namespace clipwright::linux_platform::speech
