// Language models in the engine's binary form. An ARPA text model is read
// anew, slowly and with much memory, by every run; the binary form loads in a
// fraction of the time. Models are therefore converted once, at install, with
// the engine's own reader and writer.
#pragma once

#include <functional>
#include <string>

namespace clipwright::linux_platform {

enum class LanguageModelForm {
  binary,  // one of the engine's binary forms
  arpa,    // ARPA text: a "\data\" line near the start
  other,   // neither; left for the engine to judge when it loads the model
};

// The form of the language model at `path` judged from its first 64 KiB.
// Returns the errno value of a failed read through `error`.
LanguageModelForm languageModelForm(const std::string& path, int& error);

// Where the binary form of the text model at `path` goes: its extension
// replaced by ".lm.bin" ("lm/base.txt" -> "lm/base.lm.bin").
std::string binaryLanguageModelPath(const std::string& path);

struct ConversionOutcome {
  enum class Status {
    ok,
    unreadable,  // the engine cannot read the text model (it says no more)
    unwritable,  // the engine could not write the binary form
    stopped,     // the engine ended the converting process (out of memory)
    aborted,     // stopRequested() said so; the converting process is ended
    systemError,
  };
  Status status = Status::ok;
  int detail = 0;  // stopped: the exit status or signal; systemError: errno
};

// Reads the ARPA model `arpaPath` and writes its binary form to the new file
// `binaryPath`. The engine runs in a child process of its own: on a failed
// allocation it ends the process instead of returning, and a model's peak
// memory while it is read is given back when the child ends.
// `stopRequested`, when given, is asked every 50 ms while the child works.
ConversionOutcome convertLanguageModel(const std::string& arpaPath, const std::string& binaryPath,
                                       const std::function<bool()>& stopRequested = nullptr);

}  // namespace clipwright::linux_platform
