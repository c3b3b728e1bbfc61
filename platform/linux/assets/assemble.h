// Turning downloaded files into a model's files: joining the parts of a file
// that is fetched in several downloads, and gzip decompression that stops at
// a bound, so a small download can never fill the disk. Both write a new file
// and leave the caller to remove it when they fail.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace clipwright::linux_platform {

// The most a gzip file of `compressedBytes` may decompress to: twenty times
// its size, at least 64 MiB (dictionaries and small models compress well) and
// never more than 4 GiB.
std::uint64_t decompressionLimit(std::uint64_t compressedBytes);

// Appends `parts`, in order, to the new file `target` (created exclusively).
// Returns 0 or the errno value of the first failure.
int joinParts(const std::vector<std::string>& parts, const std::string& target);

struct GunzipOutcome {
  enum class Status { ok, corrupt, tooLarge, systemError };
  Status status = Status::ok;
  int error = 0;       // systemError: the errno value
  std::string detail;  // corrupt: what is wrong with the data
  std::uint64_t written = 0;
};

// Decompresses the gzip file `source` (one or more members) into the new file
// `target` (created exclusively), stopping with tooLarge as soon as more than
// `limit` bytes would be written. `progress`, when given, is called with the
// fraction of `source` read so far.
GunzipOutcome gunzipFile(const std::string& source, const std::string& target, std::uint64_t limit,
                         const std::function<void(double)>& progress = nullptr);

}  // namespace clipwright::linux_platform
