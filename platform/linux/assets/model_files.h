// The installer's steps that make downloaded files into files the speech
// engine reads well: gzip files stored decompressed (within a limit), and a
// model checked and converted before it is committed.
#pragma once

#include <functional>
#include <string>

#include "platform/linux/assets/catalog.h"

namespace clipwright::linux_platform {

// Decompresses the downloaded gzip file `fetched` (catalogued at `path` of
// the `tag` model) into the new file `target`, stopping past
// decompressionLimit(). Throws an Error (kAssetDomain): kDownloadCorrupt for
// damaged data or data past the limit, kInstallFailed for the file system,
// kInstallAborted once `stopRequested` says so.
void storeDecompressed(const std::string& tag, const std::string& path, const std::string& fetched,
                       const std::string& target,
                       const std::function<void(double fraction)>& progress,
                       const std::function<bool()>& stopRequested);

// The entry as it is to be installed from the model assembled at `root`: an
// ARPA text language model is converted to the engine's binary form (the
// text removed, the entry naming the binary file). A gzip-compressed
// dictionary, from which the engine would silently read no words, fails the
// install (kModelIncomplete); a language model the engine cannot read fails
// it too (kLanguageModelUnreadable). The conversion runs in `converter`
// (clipwright-speech-recognizer, language_model.h); a binary form that
// cannot be written fails the install with the system's cause
// (kInstallFailed: "File too large"). Files missing here are left for the
// commit to report. A conversion under way ends when `stopRequested` says so
// (kInstallAborted).
CatalogEntry readyForEngine(const CatalogEntry& entry, const std::string& root,
                            const std::string& converter,
                            const std::function<bool()>& stopRequested);

}  // namespace clipwright::linux_platform
