/*
 * Tells the form of a language model file from its first bytes, names the file its binary form
 * goes to, and has a helper process make that form. The conversion hands the helper both paths,
 * waits for it, and turns its exit status into a ConversionOutcome. That status is the helper's
 * whole answer, so each failure has to be told from its number.
 */
#include "platform/linux/assets/language_model.h"

#include <unistd.h>

#include <string_view>
#include <vector>

#include "platform/linux/assets/files.h"
#include "platform/linux/assets/language_model_conversion.h"
#include "platform/linux/process/child_process.h"

namespace clipwright::linux_platform {

JudgedForm languageModelForm(const std::string& path) {
  std::string head;
  if (const int error = files::readFile(path, head, 64 * 1024))
    return {LanguageModelForm::other, error};
  const std::string_view bytes = head;
  // The trie form starts with its name; the older DMP form with a 32-bit
  // length and then its name.
  if (bytes.rfind("Trie Language Model", 0) == 0 ||
      bytes.substr(0, 32).find("Darpa Trie LM") != std::string_view::npos)
    return {LanguageModelForm::binary, 0};
  // ARPA text may have free text before its "\data\" line.
  for (std::size_t at = 0; at < bytes.size();) {
    // On a last line without a newline, find gives npos and the count exceeds what is left, so
    // substr takes the rest and the line is still compared.
    const std::string_view line = bytes.substr(at, bytes.find('\n', at) - at);
    if (line == "\\data\\" || line == "\\data\\\r") return {LanguageModelForm::arpa, 0};
    const std::size_t next = bytes.find('\n', at);
    if (next == std::string_view::npos) break;
    at = next + 1;
  }
  return {LanguageModelForm::other, 0};
}

std::string binaryLanguageModelPath(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // The dot must lie inside the file name, past its first character: in "dir.d/model" the dot is
  // at 3 and the name starts at 6, so the suffix is appended to the whole path.
  const bool hasExtension = dot != std::string::npos && dot > nameStart;
  return (hasExtension ? path.substr(0, dot) : path) + ".lm.bin";
}

ConversionOutcome convertLanguageModel(const std::string& helper, const std::string& arpaPath,
                                       const std::string& binaryPath,
                                       const std::function<bool()>& stopRequested) {
  using Status = ConversionOutcome::Status;
  ChildProcess child;
  // The helper exits unless this pid is its parent's, so it does not work on for an installer
  // already gone.
  if (const int error = child.start(
          {helper, kLanguageModelConversionMode, std::to_string(::getpid()), arpaPath, binaryPath}))
    return {Status::cannotStart, error, 0};
  const ChildProcess::Ended ended = child.wait(stopRequested);
  switch (ended.how) {
    case ChildProcess::Ended::How::aborted:
      return {Status::aborted, 0, 0};
    case ChildProcess::Ended::How::waitFailed:
      return {Status::cannotStart, ended.error, 0};
    case ChildProcess::Ended::How::exited:
      break;
  }
  const int status = ended.status;
  if (!WIFEXITED(status)) return {Status::crashed, 0, status};
  namespace exit = conversion_exit;
  const int code = WEXITSTATUS(status);
  switch (code) {
    case exit::kConverted:
      return {Status::converted, 0, 0};
    case exit::kTextUnreadable:
      return {Status::textUnreadable, 0, 0};
    case exit::kOutOfMemory:
      return {Status::outOfMemory, 0, 0};
    case exit::kReadsBackWrong:
      return {Status::readsBackWrong, 0, 0};
    default:
      // The helper adds the errno to 64, so 91 gives back 27 (EFBIG). Other statuses up to 64,
      // such as 2 for bad arguments, count as crashed.
      if (code > exit::kWriteFailed) return {Status::writeFailed, code - exit::kWriteFailed, 0};
      return {Status::crashed, 0, status};
  }
}

}  // namespace clipwright::linux_platform
