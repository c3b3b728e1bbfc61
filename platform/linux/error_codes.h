// The codes of the Linux platform's error domains (the domains themselves
// are in platform/error.h, beside the core's codes). Error events carry only
// the message; the code is what the tool and its tests tell failures apart
// by, and the recognizer sends it across its frames, so a code keeps its
// number.
#pragma once

#include <cstdint>

namespace clipwright {

namespace models {
// Codes of kModelsDomain: what the models command refuses.
enum ErrorCode : std::int64_t {
  kUsage = 1,               // no subcommand, an unknown one, or a locale missing or extra
  kNotALocale = 2,          // an argument that is not a locale identifier
  kNoModel = 3,             // install: no model, installed or catalogued, for a locale
  kNotInstalled = 4,        // remove: the store holds no model for a locale
  kSystemModel = 5,         // remove: the model is Debian's, owned by its package
  kStoreNotADirectory = 6,  // the model store's path holds something else
  kRemoveFailed = 7,        // the store could not be changed
};
}  // namespace models

namespace linux_platform {
// Error codes of the audio domain besides FFmpeg's own (which are negative).
inline constexpr int kNotARegularFile = 1;
inline constexpr int kUnusableSampleRate = 2;
inline constexpr int kTooMuchAudio = 3;
inline constexpr int kProbeStopped = 4;  // the audio probe's process died or sent garbage

// Codes of the errors in kAssetDomain.
enum AssetErrorCode : std::int64_t {
  kCatalogUnreadable = 1,        // a catalog exists but cannot be read or is malformed
  kDownloadFailed = 2,           // the server or the network failed
  kDownloadCorrupt = 3,          // the bytes arrived but are not the ones catalogued
  kInstallFailed = 4,            // the store could not be written
  kArchiveUnsafe = 5,            // an archive entry would land outside the model or is no file
  kModelIncomplete = 6,          // the installed tree lacks a file the catalog names
  kInstallAborted = 7,           // the install was stopped from another thread
  kLanguageModelUnreadable = 8,  // the speech engine cannot read the language model
  kDownloadOffline = 9,          // a download was needed, but HF_HUB_OFFLINE forbids them
  kNotEnoughSpace = 10,          // the store's file system has less room than an install needs
  kModelDamaged = 14,            // a model's file is not the one its catalog or install recorded
  kModelChoice = 15,             // CLIPWRIGHT_SPEECH_MODEL names no model, or a folder without one
};
}  // namespace linux_platform

namespace linux_platform::speech {
// Codes of the speech domain's errors.
enum ErrorCode : std::int64_t {
  kNoModel = 1,           // no installed model for the transcriber's locale
  kModelLoadFailed = 2,   // the model's files are missing or were rejected
  kDecodeFailed = 3,      // the engine failed while decoding
  kBadModules = 5,        // the analyzer was given modules it cannot drive
  kAnalysisBusy = 6,      // a second analysis while one is running
  kRecognizerFailed = 7,  // the recognizer process failed, stopped or sent garbage
  kBadWorkerCount = 8,    // CLIPWRIGHT_SPEECH_WORKERS is not a usable count
  kFrameTooLarge = 9,     // a frame to the tool or the recognizer would be too large to read
};
}  // namespace linux_platform::speech

}  // namespace clipwright
