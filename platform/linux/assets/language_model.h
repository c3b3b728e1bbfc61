// Language models in the engine's binary form. An ARPA text model is read
// anew, slowly and with much memory, by every run; the binary form loads in a
// fraction of the time. Models are therefore converted once, at install, with
// the engine's own reader and writer, in a helper process.
#pragma once

#include <functional>
#include <string>

namespace clipwright::linux_platform {

enum class LanguageModelForm {
  binary,  // one of the engine's binary forms
  arpa,    // ARPA text: a "\data\" line near the start
  other,   // neither; left for the engine to judge when it loads the model
};

struct JudgedForm {
  LanguageModelForm form = LanguageModelForm::other;
  int error = 0;  // the errno value (or files::kNotRegularFile) of a failed read
};

// The form of the language model at `path` judged from its first 64 KiB.
// Only a regular file is read.
JudgedForm languageModelForm(const std::string& path);

// Where the binary form of the text model at `path` goes: its extension
// replaced by ".lm.bin" ("lm/base.txt" -> "lm/base.lm.bin").
std::string binaryLanguageModelPath(const std::string& path);

struct ConversionOutcome {
  enum class Status {
    converted,
    textUnreadable,  // the engine cannot read the text model (it says no more)
    outOfMemory,     // the engine ran out of memory reading or converting it
    writeFailed,     // the binary form could not be written: `error`
    readsBackWrong,  // what was written does not load back as the same model
    crashed,         // the helper ended otherwise: `waitStatus`
    cannotStart,     // the helper could not be started or waited for: `error`
    aborted,         // stopRequested() said so; the helper was killed and reaped
  };
  Status status = Status::converted;
  int error = 0;       // writeFailed, cannotStart: an errno value
  int waitStatus = 0;  // crashed: as waitpid reported it
};

// Reads the ARPA model `arpaPath` and writes its binary form to the new file
// `binaryPath`, in the conversion mode of `helper`
// (clipwright-speech-recognizer; see language_model_conversion.h), which
// loads the result back before it is accepted. A failure may leave a part
// of `binaryPath` behind, for the caller's working directory to remove.
// `stopRequested`, when given, is asked at least every 50 ms while the
// helper works.
ConversionOutcome convertLanguageModel(const std::string& helper, const std::string& arpaPath,
                                       const std::string& binaryPath,
                                       const std::function<bool()>& stopRequested = nullptr);

}  // namespace clipwright::linux_platform
