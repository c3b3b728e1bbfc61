// What a Whisper model's files must be before anyone reads them: the sizes
// and SHA-256 digests its catalog (or its install) gives. Hashing the small
// model's 967 MB at every run would cost a short clip about a second, so a
// file hashed once is trusted again while its stamp (device, inode, size,
// modification time, taken when it was hashed) is unchanged; a changed
// stamp means hashing again before the file is read.
//
// Runs where the model is handed to its reader: the recognizer process,
// before the Whisper engine opens the files (one hashing of a new or changed
// file, off the tool's main thread), and the models command's install of a
// model found in place. Never writes the model's own folder; only the stamp
// file, in the store.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/linux/model_inventory.h"

namespace clipwright::linux_platform {

// The stamp file for the model whose files lie in `modelDir`:
// <store>/.stamps/<32 hexadecimal digits of the SHA-256 of modelDir>.
std::string stampFileFor(const std::string& storeDir, const std::string& modelDir);

// Checks every file of `model.digests` (absolute paths, catalogued size and
// SHA-256): it must be a regular file (links followed) of that size, and
// either carry the stamp recorded in `model.stampFile` for that digest, or
// hash to it now, which records its stamp (a stamp file that cannot be
// written only means hashing again next time; no stamp file given, every
// file is hashed). Returns the error (kAssetDomain, kModelDamaged) naming the
// first file that does not match, or nullopt. `stopRequested`, asked
// between MiBs hashed, ends it early in an error (kInstallAborted).
std::optional<Error> verifyModelFiles(const InstalledModel& model,
                                      const std::function<bool()>& stopRequested = nullptr);

// Records in `stampFile` the stamps the files of `digests` have now, as
// hashed to those digests just before (the installer, at commit). Best
// effort, as above.
void recordStamps(const std::string& stampFile, const std::vector<ModelFileDigest>& digests);

}  // namespace clipwright::linux_platform
