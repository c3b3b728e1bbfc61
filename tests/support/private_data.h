// A private XDG_DATA_HOME and XDG_DATA_DIRS for every run of the built tool,
// so that no catalog or model in the developer's home or in the machine's
// data directories can change a test's result. Only the tool's own data
// directory (the source tree's share/) is seen besides what a test puts
// here itself. A private XDG_RUNTIME_DIR too: the runs of one test share a
// worker budget, and no other test's runs take from it.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace clipwright::testing {

// The folder of whisper-tiny that the ctest fixture whisper_tiny fills, from
// CLIPWRIGHT_TEST_WHISPER_TINY: the model of every run of the built tool
// unless a test chooses another. Without that variable, a value that the
// tool refuses with an error naming it, so that a test registered without
// the fixture fails at its first run rather than downloading a model.
std::string testModelFolder();

class PrivateData {
public:
  // Makes a fresh temporary directory holding an empty data home, an empty
  // system data directory and a home directory.
  PrivateData();
  // Removes the directory with everything a run left in it.
  ~PrivateData();
  PrivateData(const PrivateData&) = delete;
  PrivateData& operator=(const PrivateData&) = delete;

  const std::string& root() const { return root_; }
  // $XDG_DATA_HOME of the runs; the store is under it.
  const std::string& dataHome() const { return dataHome_; }
  // The one directory of $XDG_DATA_DIRS of the runs.
  const std::string& systemData() const { return systemData_; }
  // $XDG_DATA_HOME/clipwright-speech/models
  std::string store() const;
  // $XDG_RUNTIME_DIR of the runs (mode 0700); the worker budget is under it.
  const std::string& runtimeDir() const { return runtime_; }

  // Writes <dataDir>/clipwright-speech/catalog.json with `text`.
  static void writeCatalog(const std::string& dataDir, const std::string& text);

  // For RunOptions::env: XDG_DATA_HOME, XDG_DATA_DIRS, XDG_RUNTIME_DIR,
  // HOME and HF_HOME (the hub cache) pointing here, no proxy, so that
  // downloads reach loopback servers directly, and CLIPWRIGHT_SPEECH_MODEL
  // naming the whisper-tiny fixture folder (testModelFolder()): a test of
  // another model, or of an install, says so.
  std::map<std::string, std::optional<std::string>> environment() const;

private:
  std::string root_, dataHome_, systemData_, home_, runtime_;
};

}  // namespace clipwright::testing
