// What the install tests serve: whisper-tiny's files from the whisper_tiny
// fixture (CLIPWRIGHT_TEST_WHISPER_TINY) on a loopback hub, at the paths the
// tool asks HF_ENDPOINT for, and a clip of speech to run the tool on once
// the model is installed. Runs choose the shipped catalog's whisper-tiny
// (CLIPWRIGHT_SPEECH_MODEL=tiny, its real sizes and SHA-256).
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/assets/test_http_server.h"

namespace clipwright::testing {

inline const std::string kInstallAudio =
    CLIPWRIGHT_SPEECH_TEST_DATA "/sense_and_sensibility_01_austen_64kb-0880.wav";

// The store's name for the model, and the run's locale.
inline const std::string kTiny = "whisper-tiny";
inline const std::string kLocale = "en-GB";

// The files the catalog lists, in the order the installer fetches them.
inline const std::vector<std::string> kTinyFiles = {"config.json", "generation_config.json",
                                                    "vocab.json", "added_tokens.json",
                                                    "model.safetensors"};
inline const std::string kWeights = "model.safetensors";

inline std::string hubPath(const std::string& file) {
  return "/openai/whisper-tiny/resolve/main/" + file;
}

inline std::string tinyFixture() {
  const char* dir = std::getenv("CLIPWRIGHT_TEST_WHISPER_TINY");
  return dir ? dir : "";
}

// The fixture's bytes of `file`, read once and shared by every response
// that sends them; empty when it is missing.
inline const std::shared_ptr<const std::string>& sharedTinyFile(const std::string& file) {
  static std::map<std::string, std::shared_ptr<const std::string>> cache;
  auto [it, added] = cache.try_emplace(file);
  if (added) {
    std::ifstream in(tinyFixture() + "/" + file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    it->second = std::make_shared<const std::string>(std::move(bytes).str());
  }
  return it->second;
}
inline const std::string& tinyFile(const std::string& file) { return *sharedTinyFile(file); }

// Whether the fixture and the clip are there.
inline bool haveTinyAndAudio() {
  std::ifstream audio(kInstallAudio);
  if (!audio) return false;
  for (const std::string& file : kTinyFiles)
    if (tinyFile(file).empty()) return false;
  return true;
}

// A loopback hub serving whisper-tiny: every file whole, the weights as
// `weights` says (it sends the fixture's weights).
class TinyHub {
public:
  explicit TinyHub(CannedResponse weights = {}) {
    for (const std::string& file : kTinyFiles) {
      CannedResponse whole;
      whole.sharedBody = sharedTinyFile(file);
      server_.route(hubPath(file), std::move(whole));
    }
    serveWeights(std::move(weights));
  }

  void serveWeights(CannedResponse weights) {
    weights.sharedBody = sharedTinyFile(kWeights);
    server_.route(hubPath(kWeights), std::move(weights));
  }
  // The weights sent `bytes` at a time with `pause` between the pieces.
  void trickleWeights(std::size_t bytes, std::chrono::milliseconds pause) {
    serveWeights(TestHttpServer::trickled("", bytes, pause));
  }
  // The weights slowly: minutes for the whole file, so that a test can stop
  // a run mid-download.
  void serveWeightsSlowly() { trickleWeights(64 * 1024, std::chrono::milliseconds(100)); }

  void route(const std::string& file, CannedResponse response) {
    server_.route(hubPath(file), std::move(response));
  }

  // HF_ENDPOINT naming this hub, and the shipped whisper-tiny chosen.
  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"HF_ENDPOINT", server_.url("")}, {"CLIPWRIGHT_SPEECH_MODEL", "tiny"}};
  }

  std::string url(const std::string& file) const { return server_.url(hubPath(file)); }
  int requests(const std::string& file) { return server_.requests(hubPath(file)); }
  // Requests for every file of the model.
  int requests() {
    int n = 0;
    for (const std::string& file : kTinyFiles) n += requests(file);
    return n;
  }
  std::uint64_t bytesSent(const std::string& file) { return server_.bytesSent(hubPath(file)); }
  TestHttpServer& server() { return server_; }

private:
  TestHttpServer server_;
};

}  // namespace clipwright::testing
