#include "platform/linux/speech/model_checks.h"

#include <dirent.h>

#include <cerrno>
#include <fstream>
#include <memory>

#include "platform/base/fd.h"
#include "platform/base/file_status.h"
#include "platform/base/regular_file.h"
#include "platform/linux/error_codes.h"
#include "platform/linux/file_digest.h"
#include "platform/linux/speech/recognizer_protocol.h"

namespace clipwright::linux_platform::speech {

namespace {

enum class FileState { regular, missing, notRegular };

// What `path` is for the engine: opened (without blocking) only when a first
// look shows a regular file, so that a FIFO swapped in cannot stall the
// check (nor, refused here, the engine's own open, which would wait for a
// writer). An open that fails for want of descriptors or memory says
// nothing about the file: it throws the system's cause.
FileState fileState(const InstalledModel& model, const std::string& path) {
  base::Fd fd;
  const int error = base::openRegularFile(path, fd);
  if (error == 0) return FileState::regular;
  if (error == EISDIR || error == base::kNotRegularFile) return FileState::notRegular;
  if (isSystemCause(error)) throw modelLoadError(model, systemMessage(error));
  return FileState::missing;  // absent or unreadable
}

// The first entry of the acoustic model directory that the engine might
// open and that is neither a regular file nor a directory (feat.params and
// noisedict are optional and read when present), or "".
std::string irregularModelEntry(const InstalledModel& model) {
  const std::string& dir = model.acousticModelDir;
  const std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return {};
  while (const dirent* e = ::readdir(d.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    if (base::fileKind(path) == base::FileKind::directory) continue;
    if (fileState(model, path) == FileState::notRegular) return path;
  }
  return {};
}

// Why the engine would not load `model`, or empty when its files are all
// there.
std::string missingModelFile(const InstalledModel& model) {
  if (model.acousticModelDir.empty() || model.languageModel.empty() || model.dictionary.empty())
    return "the model's file list is incomplete";
  if (base::fileKind(model.acousticModelDir) != base::FileKind::directory)
    return "the acoustic model directory does not exist";
  if (const std::string odd = irregularModelEntry(model); !odd.empty())
    return "\"" + odd + "\" is not a regular file";
  for (const std::string* path : {&model.languageModel, &model.dictionary})
    if (fileState(model, *path) == FileState::notRegular)
      return "\"" + *path + "\" is not a regular file";
  auto readable = [&](const std::string& path) {
    return fileState(model, path) == FileState::regular;
  };
  for (const char* name : {"mdef", "means", "variances", "transition_matrices"}) {
    const std::string path = model.acousticModelDir + "/" + name;
    if (!readable(path)) return "\"" + path + "\" is missing or unreadable";
  }
  if (!readable(model.acousticModelDir + "/mixture_weights") &&
      !readable(model.acousticModelDir + "/sendump"))
    return "the acoustic model has no mixture weights";
  if (!readable(model.languageModel))
    return "the language model \"" + model.languageModel + "\" is missing or unreadable";
  if (!readable(model.dictionary))
    return "the dictionary \"" + model.dictionary + "\" is missing or unreadable";
  return {};
}

// The first file of `model` that is not what was installed, as the cause of
// the failed load, or "".
std::string damagedModelFile(const InstalledModel& model) {
  for (const ModelFileDigest& recorded : model.digests) {
    const std::string quoted = "\"" + recorded.path + "\"";
    FileDigest now;
    if (const int error = digestFile(recorded.path, now)) {
      if (isSystemCause(error)) return systemMessage(error);
      if (error == ENOENT) return quoted + " is missing";
      if (error == EINVAL) return quoted + " is not a regular file";
      return quoted + " cannot be read: " + systemMessage(error);
    }
    if (now.size != recorded.size)
      return quoted + " is damaged: it holds " + std::to_string(now.size) + " bytes, not the " +
             std::to_string(recorded.size) + " it held when the model was installed";
    if (now.sha256 != recorded.sha256)
      return quoted +
             " is damaged: its SHA-256 is not the one recorded when the model was installed";
  }
  return {};
}

// The engine accepts a dictionary without a single word and then recognizes
// nothing while reporting success; such a dictionary is a damaged model.
bool holdsAWord(const std::string& dictionary) {
  std::ifstream in(dictionary);
  std::string line;
  while (std::getline(in, line))
    if (line.find_first_not_of(" \t\r") != std::string::npos) return true;
  return false;
}

}  // namespace

Error modelLoadError(const InstalledModel& model, const std::string& cause) {
  const std::string& where =
      model.engine == ModelEngine::kWhisper ? model.modelDir : model.acousticModelDir;
  return Error(kSpeechDomain, kModelLoadFailed,
               "cannot load the " + model.tag + " model from \"" + where + "\": " + cause);
}

void checkModelFiles(const InstalledModel& model) {
  if (const std::string missing = missingModelFile(model); !missing.empty())
    throw modelLoadError(model, missing);
  if (const std::string damaged = damagedModelFile(model); !damaged.empty())
    throw modelLoadError(model, damaged);
  if (!holdsAWord(model.dictionary))
    throw modelLoadError(model, "the dictionary \"" + model.dictionary + "\" holds no words");
}

}  // namespace clipwright::linux_platform::speech
