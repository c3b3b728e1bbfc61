#include "platform/linux/decoded_audio.h"

namespace clipwright::linux_platform {

std::unique_ptr<DecodedAudioFile> openAudioFile(const std::string& path) {
  throw Error(kAudioDomain, 38, "cannot open audio file \"" + path + "\": audio decoding is not built yet");
}

}  // namespace clipwright::linux_platform
