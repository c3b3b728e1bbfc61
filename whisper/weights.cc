/*
 * Maps a safetensors file into memory and hands out typed pointers into it without copying.
 * Weights::open maps the file and passes its bytes to parseSafetensorsHeader, which decodes the
 * length prefix and the JSON, sends each tensor entry through readEntry and then compares the byte
 * ranges of the tensors with each other. Later lookups through f32 compare only name, dtype and
 * shape, and rely on the ranges verified at open. A Weights object owns its mapping, so a pointer
 * from f32 lasts until the owner is destroyed or assigned over; a move hands the mapping on at the
 * same address.
 */
#include "whisper/weights.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "whisper/error.h"

namespace whisper {
namespace {

// The header may not be larger than this (the reference reader's limit);
// the whole-model headers are a few tens of kilobytes.
constexpr uint64_t kMaxHeaderBytes = 100'000'000;

// Never returns, so code after a check may rely on the checked condition, such as an iterator not
// being end().
[[noreturn]] void invalid(const std::string& name, const std::string& cause) {
  throw Error(ErrorCode::kWeightsInvalid, name + ": " + cause);
}

// Gives 0 for a name outside the table. readEntry turns that 0 into an error, so the alignment
// check can divide by this size.
int dtypeSize(const std::string& dtype) {
  static const std::map<std::string, int> sizes = {
      {"BOOL", 1}, {"U8", 1},  {"I8", 1},  {"F8_E4M3", 1}, {"F8_E5M2", 1},
      {"I16", 2},  {"U16", 2}, {"F16", 2}, {"BF16", 2},    {"I32", 4},
      {"U32", 4},  {"F32", 4}, {"F64", 8}, {"I64", 8},     {"U64", 8}};
  auto it = sizes.find(dtype);
  return it == sizes.end() ? 0 : it->second;
}

std::string shapeText(const std::vector<int64_t>& shape) {
  std::string text = "[";
  for (size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + std::to_string(shape[i]);
  return text + "]";
}

// Checks one entry against a data area of dataSize bytes. Each field is tested for its type before
// get(), which would otherwise throw the JSON library's exception instead of Error.
TensorEntry readEntry(const std::string& name, const std::string& tensor,
                      const nlohmann::json& value, uint64_t dataSize) {
  const std::string where = "tensor " + tensor;
  if (!value.is_object()) invalid(name, where + ": not an object");
  TensorEntry entry;
  auto dtype = value.find("dtype");
  if (dtype == value.end() || !dtype->is_string()) invalid(name, where + ": no dtype");
  entry.dtype = dtype->get<std::string>();
  const int elementSize = dtypeSize(entry.dtype);
  if (elementSize == 0) invalid(name, where + ": unknown dtype " + entry.dtype);

  auto shape = value.find("shape");
  if (shape == value.end() || !shape->is_array()) invalid(name, where + ": no shape");
  // Element count in bytes, checked against overflow as it grows.
  uint64_t bytes = static_cast<uint64_t>(elementSize);
  // An empty shape is a scalar and keeps the size of one element. Dividing before multiplying
  // avoids a wrapped product: F32 [4294967296, 4294967296] has reached 2^34 at the second size,
  // more than (2^64 - 1) / 2^32, and is refused.
  for (const auto& size : *shape) {
    // The parser stores only non-negative integers as unsigned, so -2 and 2.0 both fail here.
    if (!size.is_number_unsigned()) invalid(name, where + ": a shape size is not a count");
    const uint64_t n = size.get<uint64_t>();
    if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        (n != 0 && bytes > std::numeric_limits<uint64_t>::max() / n)) {
      invalid(name, where + ": shape too large");
    }
    bytes *= n;
    entry.shape.push_back(static_cast<int64_t>(n));
  }

  auto offsets = value.find("data_offsets");
  if (offsets == value.end() || !offsets->is_array() || offsets->size() != 2 ||
      !(*offsets)[0].is_number_unsigned() || !(*offsets)[1].is_number_unsigned()) {
    invalid(name, where + ": data_offsets is not a pair of offsets");
  }
  entry.begin = (*offsets)[0].get<uint64_t>();
  entry.end = (*offsets)[1].get<uint64_t>();
  // Comes before the subtraction below, which would wrap for a reversed pair.
  if (entry.begin > entry.end) invalid(name, where + ": data_offsets end before they begin");
  if (entry.end > dataSize) {
    invalid(name, where + ": data_offsets end at " + std::to_string(entry.end) +
                      ", past the data's " + std::to_string(dataSize) + " bytes");
  }
  if (entry.end - entry.begin != bytes) {
    invalid(name, where + ": " + std::to_string(entry.end - entry.begin) + " bytes for " +
                      entry.dtype + " " + shapeText(entry.shape));
  }
  return entry;
}

}  // namespace

SafetensorsHeader parseSafetensorsHeader(std::span<const std::byte> file, const std::string& name) {
  // Guards the eight byte reads and the unsigned file.size() - 8 below.
  if (file.size() < 8) invalid(name, "shorter than its 8-byte header length");
  uint64_t length = 0;
  // Goes from byte 7 down so that byte 0 ends up lowest: E8 03 followed by six zero bytes gives
  // 1000.
  for (int i = 7; i >= 0; --i) length = (length << 8) | std::to_integer<uint64_t>(file[i]);
  if (length > file.size() - 8) {
    invalid(name, "header length " + std::to_string(length) + " runs past the end of the file (" +
                      std::to_string(file.size()) + " bytes)");
  }
  if (length > kMaxHeaderBytes)
    invalid(name, "header length " + std::to_string(length) + " too large");

  SafetensorsHeader header;
  header.dataStart = 8 + length;
  const uint64_t dataSize = file.size() - header.dataStart;
  const char* text = reinterpret_cast<const char*>(file.data() + 8);
  // With exceptions turned off, a syntax error comes back as a discarded value.
  nlohmann::json json = nlohmann::json::parse(text, text + length, nullptr, false);
  if (json.is_discarded()) invalid(name, "the header is not JSON");
  if (!json.is_object()) invalid(name, "the header is not a JSON object");

  std::vector<const std::pair<const std::string, TensorEntry>*> byOffset;
  for (const auto& [key, value] : json.items()) {
    if (key == "__metadata__") {
      if (!value.is_object()) invalid(name, "__metadata__ is not an object");
      continue;
    }
    TensorEntry entry = readEntry(name, key, value, dataSize);
    // The mapping starts on a page boundary, so alignment in the file is alignment in memory.
    // After a 58-byte header the data starts at 66, and 66 % 4 = 2 refuses an F32 tensor at offset
    // 0.
    if ((header.dataStart + entry.begin) % dtypeSize(entry.dtype) != 0) {
      invalid(name, "tensor " + key + ": data not aligned to its " + entry.dtype + " elements");
    }
    header.tensors.emplace(key, std::move(entry));
  }
  for (const auto& item : header.tensors) byOffset.push_back(&item);
  // The end breaks ties so that an empty range [8, 8) sorts before [8, 16) and isn't taken for an
  // overlap.
  std::sort(byOffset.begin(), byOffset.end(), [](const auto* a, const auto* b) {
    return std::pair(a->second.begin, a->second.end) < std::pair(b->second.begin, b->second.end);
  });
  // Comparing neighbours is enough: while none overlap, the ends never decrease along the sorted
  // list. Gaps between tensors are accepted.
  for (size_t i = 1; i < byOffset.size(); ++i) {
    const auto& previous = *byOffset[i - 1];
    const auto& current = *byOffset[i];
    if (current.second.begin < previous.second.end) {
      invalid(name, "tensor " + current.first + ": data overlaps that of tensor " + previous.first);
    }
  }
  return header;
}

Weights Weights::open(const std::filesystem::path& path) {
  Weights weights;
  weights.name_ = path.string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw Error(ErrorCode::kFileUnreadable,
                weights.name_ + ": cannot open: " + std::strerror(errno));
  }
  struct stat info {};
  // Opening a folder read-only succeeds, so the file type is checked here.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = errno;
    ::close(fd);
    throw Error(ErrorCode::kFileUnreadable,
                weights.name_ + ": not a readable file" +
                    (error ? std::string(": ") + std::strerror(error) : std::string()));
  }
  weights.size_ = static_cast<size_t>(info.st_size);
  // mmap refuses a length of 0, so an empty file gets its own error first.
  if (weights.size_ == 0) {
    ::close(fd);
    invalid(weights.name_, "empty file");
  }
  void* map = ::mmap(nullptr, weights.size_, PROT_READ, MAP_SHARED, fd, 0);
  const int error = errno;
  ::close(fd);
  // MAP_FAILED is not null; storing it in map_ would make the destructor unmap it.
  if (map == MAP_FAILED) {
    throw Error(ErrorCode::kFileUnreadable,
                weights.name_ + ": cannot map: " + std::strerror(error));
  }
  weights.map_ = static_cast<const std::byte*>(map);
  // From here the destructor unmaps on a throw.
  weights.header_ = parseSafetensorsHeader({weights.map_, weights.size_}, weights.name_);
  return weights;
}

Weights::Weights(Weights&& other) noexcept
    : name_(std::move(other.name_)),
      map_(std::exchange(other.map_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      header_(std::move(other.header_)) {}

Weights& Weights::operator=(Weights&& other) noexcept {
  if (this != &other) {
    // Releases the old mapping before taking the other; the self-check above keeps this from
    // unmapping the pages still in use.
    if (map_) ::munmap(const_cast<std::byte*>(map_), size_);
    name_ = std::move(other.name_);
    map_ = std::exchange(other.map_, nullptr);
    size_ = std::exchange(other.size_, 0);
    header_ = std::move(other.header_);
  }
  return *this;
}

Weights::~Weights() {
  if (map_) ::munmap(const_cast<std::byte*>(map_), size_);
}

bool Weights::contains(const std::string& tensor) const { return header_.tensors.contains(tensor); }

const float* Weights::f32(const std::string& tensor, std::initializer_list<int64_t> shape) const {
  auto it = header_.tensors.find(tensor);
  if (it == header_.tensors.end()) invalid(name_, "tensor " + tensor + " is missing");
  const TensorEntry& entry = it->second;
  if (entry.dtype != "F32")
    invalid(name_, "tensor " + tensor + ": dtype " + entry.dtype + ", not F32");
  // Compares the number of dimensions too, so {4} does not match [2, 2].
  if (!std::equal(entry.shape.begin(), entry.shape.end(), shape.begin(), shape.end())) {
    invalid(name_, "tensor " + tensor + ": shape " + shapeText(entry.shape) + ", not " +
                       shapeText(std::vector<int64_t>(shape)));
  }
  return reinterpret_cast<const float*>(map_ + header_.dataStart + entry.begin);
}

}  // namespace whisper
