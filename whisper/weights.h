// A read-only view of a model.safetensors file: the file is mapped shared and
// read-only, so every process and run reading the same model shares its pages
// through the page cache, and no weight is copied. The header (an 8-byte
// little-endian length, then a JSON object naming each tensor's dtype, shape
// and byte range in the data area after it) is checked whole when the file is
// opened: every later lookup only reads the checked table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace whisper {

struct TensorEntry {
  std::string dtype;           // "F32", "F16", ...
  std::vector<int64_t> shape;  // row-major
  uint64_t begin = 0;          // byte range in the data area
  uint64_t end = 0;
};

// The checked table of a safetensors file whose bytes are `file`: the header
// length inside the file, a JSON object of entries with a known dtype, a
// shape of non-negative sizes and data offsets [begin, end) inside the data
// area whose length is the shape's element count times the dtype's size; the
// ranges do not overlap and each starts aligned to its element size. Throws
// Error(kWeightsInvalid) as "<name>: <cause>", naming the tensor at fault.
struct SafetensorsHeader {
  uint64_t dataStart = 0;  // file offset of the data area
  std::map<std::string, TensorEntry> tensors;
};
SafetensorsHeader parseSafetensorsHeader(std::span<const std::byte> file, const std::string& name);

class Weights {
public:
  // Maps `path` and checks its header. Throws Error(kFileUnreadable) when it
  // cannot be opened or mapped, Error(kWeightsInvalid) for its contents.
  static Weights open(const std::filesystem::path& path);

  Weights(Weights&&) noexcept;
  Weights& operator=(Weights&&) noexcept;
  Weights(const Weights&) = delete;
  Weights& operator=(const Weights&) = delete;
  ~Weights();

  bool contains(const std::string& tensor) const;

  // The float32 tensor `tensor`, which must have exactly `shape`; throws
  // Error(kWeightsInvalid) naming the file and the tensor otherwise. Reads
  // no weight: the pointer is into the mapping.
  const float* f32(const std::string& tensor, std::initializer_list<int64_t> shape) const;

  const std::string& fileName() const { return name_; }
  const std::map<std::string, TensorEntry>& tensors() const { return header_.tensors; }

private:
  Weights() = default;
  std::string name_;
  const std::byte* map_ = nullptr;
  size_t size_ = 0;
  SafetensorsHeader header_;
};

}  // namespace whisper
