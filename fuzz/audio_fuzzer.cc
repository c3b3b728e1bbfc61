// The audio probe and reader over arbitrary file contents: the bytes are
// written to a file (the last byte picks its extension, since FFmpeg also
// guesses from the name) and opened, probed and read as the recognizer
// would. Failures must be the audio domain's errors; the probe's length
// must not be negative. Reading stops after a minute of output so that a
// long file (which is not a fault) does not read as a hang.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/linux/decoded_audio.h"

namespace lp = clipwright::linux_platform;

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "audio_fuzzer: %s\n", what);
  std::abort();
}

constexpr const char* kExtensions[] = {".wav", ".flac", ".mp3",  ".ogg", ".opus",
                                       ".m4a", ".webm", ".aiff", ".bin", ""};
constexpr std::size_t kMaxSamples = 60 * lp::kRecognizerSampleRate;

struct Directory {
  std::string path;
  Directory() {
    char dir[] = "/tmp/audio_fuzzer-XXXXXX";
    if (!::mkdtemp(dir)) fault("mkdtemp");
    path = dir;
  }
  ~Directory() { ::rmdir(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Directory directory;
  const std::size_t pick = size ? data[size - 1] % std::size(kExtensions) : 0;
  const std::string path = directory.path + "/input" + kExtensions[pick];
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  try {
    std::unique_ptr<lp::DecodedAudioFile> audio = lp::openAudioFile(path);
    if (audio->length() < 0) fault("negative length");
    if (!(audio->sampleRate() > 0)) fault("sample rate not positive");
    std::vector<std::int16_t> buffer(4096);
    std::size_t total = 0;
    while (total < kMaxSamples) {
      const std::size_t n = audio->read16kMono(buffer.data(), buffer.size());
      if (n > buffer.size()) fault("read more than asked");
      if (n == 0) break;
      total += n;
    }
  } catch (const clipwright::Error& e) {
    if (e.domain() != clipwright::kAudioDomain) fault("audio error outside the audio domain");
  }
  ::unlink(path.c_str());
  return 0;
}
