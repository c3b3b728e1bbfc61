// Turning downloaded files into a model's files: joining the parts of a file
// that is fetched in several downloads, and gzip decompression that stops at
// a bound, so a small download can never fill the disk. Both make a new file
// and leave the caller to remove it when they fail, and both ask
// `stopRequested` (when given) before every block of work, a few
// milliseconds apart, and stop at once when it says so.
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

// Makes the new file `target` of `parts`, in order, using them up: the first
// part becomes `target` (renamed, so it must be on the same file system) and
// each later one is appended and then removed. So the parts' bytes are on
// disk once, and a stop part-way leaves no more to remove than the parts.
// Returns 0, the errno value of the first failure, or ECANCELED when
// `stopRequested` said so; what is left then is the caller's to remove.
[[nodiscard]] int joinParts(const std::vector<std::string>& parts, const std::string& target,
                            const std::function<bool()>& stopRequested = nullptr);

// Decompresses the gzip file `source` (one or more members), downloaded for
// `path` of the `tag` model, into the new file `target` (created
// exclusively), and returns the bytes written. Throws an Error
// (kAssetDomain): kDownloadCorrupt for damaged data, or as soon as more than
// `limit` bytes would be written; kInstallFailed for the file system;
// kInstallAborted when `stopRequested` said so. `progress`, when given, is
// called with the fraction of `source` read so far.
std::uint64_t gunzipFile(const std::string& source, const std::string& target, std::uint64_t limit,
                         const std::string& tag, const std::string& path,
                         const std::function<void(double)>& progress = nullptr,
                         const std::function<bool()>& stopRequested = nullptr);

}  // namespace clipwright::linux_platform
