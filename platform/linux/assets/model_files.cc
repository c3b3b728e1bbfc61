/*
 * Prepares downloaded files so that the speech engine can read them. storeDecompressed unpacks one
 * gzip file under a size limit; readyForEngine works on the assembled folder, refusing a
 * compressed dictionary and turning a text language model into a binary one. The caller must go on
 * with the entry that readyForEngine returns, because its language model path may differ from the
 * one passed in. Failures leave as thrown errors, not as results to check.
 */
#include "platform/linux/assets/model_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/fd.h"
#include "platform/base/fd_io.h"
#include "platform/base/file_status.h"
#include "platform/error.h"
#include "platform/linux/assets/assemble.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/install_errors.h"
#include "platform/linux/assets/language_model.h"
#include "platform/linux/error_codes.h"
#include "platform/linux/process/child_process.h"

namespace clipwright::linux_platform {

void storeDecompressed(const std::string& tag, const std::string& path, const std::string& fetched,
                       const std::string& target,
                       const std::function<void(double fraction)>& progress,
                       const std::function<bool()>& stopRequested) {
  struct stat st {};
  // The limit is worked out from the compressed size, which is why the fetched file is measured
  // first.
  if (::stat(fetched.c_str(), &st) != 0) failInstall(tag, errno);
  const std::uint64_t limit = decompressionLimit(std::uint64_t(st.st_size));
  gunzipFile(fetched, target, limit, tag, path, progress, stopRequested);
}

namespace {

// Looks at the content, not the name: a gzip stream begins with the bytes 1f 8b. A file that
// cannot be opened or is shorter than two bytes counts as not gzip, so a missing dictionary passes
// here.
bool isGzip(const std::string& path) {
  const base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  unsigned char magic[2] = {};
  std::size_t n = 0;
  return fd && base::readUpTo(fd.get(), magic, sizeof magic, n) == 0 && n == 2 &&
         magic[0] == 0x1f && magic[1] == 0x8b;
}

}  // namespace

CatalogEntry readyForEngine(const CatalogEntry& entry, const std::string& root,
                            const std::string& converter,
                            const std::function<bool()>& stopRequested) {
  const std::string& tag = entry.tag;
  if (entry.engine == ModelEngine::kWhisper) return entry;  // read as downloaded
  if (isGzip(root + "/" + entry.dictionary))
    throw Error(kAssetDomain, kModelIncomplete,
                "the " + tag + " model's dictionary \"" + entry.dictionary +
                    "\" is gzip-compressed, and the speech engine reads no words from it");

  CatalogEntry installed = entry;
  const std::string text = root + "/" + entry.languageModel;
  if (base::entryKind(text) != base::FileKind::file) return installed;
  // Only a file judged to be ARPA text goes on to conversion; another form returns the copy
  // unchanged, and an error while judging ends the install.
  const JudgedForm judged = languageModelForm(text);
  if (judged.error) failInstall(tag, judged.error);
  if (judged.form != LanguageModelForm::arpa) return installed;

  installed.languageModel = binaryLanguageModelPath(entry.languageModel);
  const std::string binary = root + "/" + installed.languageModel;
  // The test is for "missing", not for "no regular file", because a folder at the binary's path
  // would also be in the way.
  if (base::entryKind(binary) != base::FileKind::missing)
    failUnsafe(tag, "a second file at \"" + installed.languageModel + "\"");
  const ConversionOutcome o = convertLanguageModel(converter, text, binary, stopRequested);
  const std::string context =
      "the " + tag + " model's language model \"" + entry.languageModel + "\" ";
  using Status = ConversionOutcome::Status;
  // Only converted leaves the switch normally. The cases that call failInstall or failAborted have
  // no break, so those helpers must throw; otherwise control would run into the next case or on to
  // the unlink.
  switch (o.status) {
    case Status::converted:
      break;
    case Status::textUnreadable:
      throw Error(kAssetDomain, kLanguageModelUnreadable,
                  context + "cannot be read by the speech engine");
    case Status::outOfMemory:
      throw Error(kAssetDomain, kLanguageModelUnreadable,
                  context + "could not be converted: the speech engine ran out of memory");
    case Status::crashed:
      throw Error(kAssetDomain, kLanguageModelUnreadable,
                  context + "could not be converted: the converter stopped (" +
                      describeStatus(o.waitStatus) + ")");
    case Status::writeFailed:
      failInstall(tag, o.error);
    case Status::readsBackWrong:
      throw Error(kAssetDomain, kInstallFailed,
                  "cannot install the " + tag + " model: its converted language model \"" +
                      installed.languageModel + "\" does not read back as the model");
    case Status::cannotStart:
      throw Error(kAssetDomain, kInstallFailed,
                  "cannot install the " + tag + " model: cannot run the converter \"" + converter +
                      "\": " + files::systemMessage(o.error));
    case Status::aborted:
      failAborted(tag);
  }
  // Removed only after a successful conversion, so no failure above costs the source text. If it
  // cannot be removed, the install fails rather than keep both forms.
  if (::unlink(text.c_str()) != 0) failInstall(tag, errno);
  return installed;
}

}  // namespace clipwright::linux_platform
