// The language model conversion mode of clipwright-speech-recognizer, and
// what the installer and that mode agree on:
//
//   clipwright-speech-recognizer convert-language-model <tool pid> <arpa> <binary>
//
// reads the ARPA text model <arpa> with the engine, writes its binary form to
// the new file <binary>, loads that back and checks that it is the same
// model. The answer is the exit status alone (below); 0, 1 and 2 are
// /dev/null. The engine ends its process when an allocation fails, and a
// model's peak memory while it is read is large: in a process of its own,
// both end with the conversion. The process dies with the thread that
// started it (PR_SET_PDEATHSIG).
#pragma once

namespace clipwright::linux_platform {

inline constexpr const char* kLanguageModelConversionMode = "convert-language-model";

// Exit statuses of the conversion mode.
namespace conversion_exit {
inline constexpr int kConverted = 0;
inline constexpr int kBadArguments = 2;
inline constexpr int kTextUnreadable = 10;  // the engine cannot read the text model
inline constexpr int kOutOfMemory = 11;     // an allocation of the engine failed
inline constexpr int kReadsBackWrong = 12;  // the written file is not the model it was given
// kWriteFailed + errno: <binary> could not be created or written.
inline constexpr int kWriteFailed = 64;
inline constexpr int kMaxWriteError = 255 - kWriteFailed;
}  // namespace conversion_exit

// The conversion mode's main: argv[1] is kLanguageModelConversionMode.
// Returns the exit status.
int runLanguageModelConversion(int argc, char** argv);

}  // namespace clipwright::linux_platform
