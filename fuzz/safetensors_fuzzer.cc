// The safetensors header reader over arbitrary bytes as a whole file: it
// either throws Error(kWeightsInvalid) or returns a table whose every tensor
// lies inside the data area, aligned, sized as its dtype and shape say, and
// apart from every other.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "whisper/error.h"
#include "whisper/weights.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "safetensors_fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const std::byte> file(reinterpret_cast<const std::byte*>(data), size);
  whisper::SafetensorsHeader header;
  try {
    header = whisper::parseSafetensorsHeader(file, "model.safetensors");
  } catch (const whisper::Error& e) {
    if (e.code() != whisper::ErrorCode::kWeightsInvalid)
      fault("an error other than kWeightsInvalid");
    return 0;
  }
  if (header.dataStart < 8 || header.dataStart > size) fault("data area outside the file");
  const uint64_t dataSize = size - header.dataStart;
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const auto& [name, entry] : header.tensors) {
    if (entry.begin > entry.end || entry.end > dataSize) fault("tensor outside the data area");
    uint64_t count = 1;
    for (int64_t n : entry.shape) {
      if (n < 0) fault("negative size");
      count *= static_cast<uint64_t>(n);
    }
    if (entry.dtype == "F32" &&
        (entry.end - entry.begin != count * 4 || (header.dataStart + entry.begin) % 4 != 0)) {
      fault("F32 tensor of the wrong size or alignment");
    }
    ranges.emplace_back(entry.begin, entry.end);
  }
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) fault("overlapping tensors");
  }
  return 0;
}
