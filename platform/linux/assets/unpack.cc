#include "platform/linux/assets/unpack.h"

#include <archive.h>
#include <archive_entry.h>
#include <limits.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "platform/base/file_status.h"
#include "platform/base/text.h"
#include "platform/error.h"
#include "platform/linux/assets/catalog.h"
#include "platform/linux/assets/install_errors.h"
#include "platform/linux/error_codes.h"

namespace clipwright::linux_platform {

// The whole path is checked before components are dropped, so ".." is refused even among those
// that would be stripped: "pkg/../../a" with strip 1 throws. Empty and "." components do not count
// towards `strip`: "./pkg//a" with strip 1 gives "a".
std::string strippedEntryPath(const std::string& tag, const std::string& original, int strip) {
  if (original.empty() || original.front() == '/')
    failUnsafe(tag, "an unsafe path \"" + original + "\"");
  std::vector<std::string_view> parts;
  for (const std::string_view part : base::split(original, '/')) {
    if (part == "..") failUnsafe(tag, "an unsafe path \"" + original + "\"");
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  if (parts.size() <= std::size_t(strip)) return "";
  std::string out;
  for (std::size_t i = std::size_t(strip); i < parts.size(); ++i) {
    if (!out.empty()) out += '/';
    out += parts[i];
  }
  if (!isSafeRelativePath(out)) failUnsafe(tag, "an unsafe path \"" + original + "\"");
  return out;
}

namespace {

// A positive archive_errno is reported as a system error. Libarchive's miscellaneous error is -1,
// which is no errno, so its message is used instead, with a fallback because that string may be
// null.
[[noreturn]] void failWrite(const std::string& tag, archive* disk) {
  const int e = archive_errno(disk);
  if (e > 0) failInstall(tag, e);
  throw Error(kAssetDomain, kInstallFailed,
              "cannot install the " + tag + " model: " +
                  (archive_error_string(disk) ? archive_error_string(disk) : "unpacking failed"));
}

// The errno is not looked at here: whatever stops the reader, a failed open included, counts as
// damage.
[[noreturn]] void failRead(const std::string& tag, archive* reader) {
  throw Error(kAssetDomain, kDownloadCorrupt,
              "the " + tag + " model archive is damaged: " +
                  (archive_error_string(reader) ? archive_error_string(reader) : "unreadable"));
}

using ArchivePtr = std::unique_ptr<archive, int (*)(archive*)>;

}  // namespace

void unpackArchive(const std::string& tag, const std::string& archivePath,
                   const std::string& destination, const UnpackOptions& options) {
  const auto stop = [&] {
    if (options.stopRequested && options.stopRequested()) failAborted(tag);
  };
  ArchivePtr reader(archive_read_new(), archive_read_free);
  ArchivePtr disk(archive_write_disk_new(), archive_write_free);
  if (!reader || !disk) failInstall(tag, ENOMEM);
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_all(reader.get());
  // Absolute target paths are ours (destination + a checked relative path),
  // so NOABSOLUTEPATHS is not wanted; the other two guards stay.
  archive_write_disk_set_options(disk.get(),
                                 ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  if (archive_read_open_filename(reader.get(), archivePath.c_str(), 65536) != ARCHIVE_OK)
    failRead(tag, reader.get());

  const std::uint64_t size = base::fileSize(archivePath).value_or(0);
  const double archiveBytes = size > 0 ? double(size) : 1.0;
  const std::uint64_t limit =
      std::max(options.minimumLimit, options.sizeFactor * std::uint64_t(archiveBytes));
  std::uint64_t unpacked = 0;
  const auto count = [&](std::uint64_t bytes) {
    unpacked += std::min(bytes, limit + 1);  // no overflow past the limit
    if (unpacked > limit)
      throw Error(
          kAssetDomain, kArchiveUnsafe,
          "the " + tag + " model archive unpacks to more than " + std::to_string(limit) + " bytes");
  };

  for (;;) {
    stop();
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) failRead(tag, reader.get());
    const char* name = archive_entry_pathname(entry);
    const std::string original = name ? name : "";
    const std::string relative = strippedEntryPath(tag, original, options.stripComponents);
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) ||
        (type != AE_IFREG && type != AE_IFDIR))
      failUnsafe(tag, "\"" + original + "\", which is neither a file nor a directory");
    if (relative.empty()) continue;  // a stripped leading directory
    count(512);

    const std::string target = destination + "/" + relative;
    // libarchive reaches a path longer than PATH_MAX by chdir, which would
    // move every thread of the process: such an entry is refused here.
    if (target.size() >= PATH_MAX) failInstall(tag, ENAMETOOLONG);
    // A file's apparent size is what it costs to hold and to hash: the size
    // its header declares (a sparse file is made that long), and beyond it
    // the furthest byte a data block reaches. Each is charged before it is
    // written.
    std::uint64_t charged = 0;
    const auto reach = [&](std::uint64_t end) {
      if (end > charged) count(end - charged);
      charged = std::max(charged, end);
    };
    if (type == AE_IFREG && archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
      reach(std::uint64_t(archive_entry_size(entry)));
    archive_entry_set_pathname(entry, target.c_str());
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
    if (archive_write_header(disk.get(), entry) < ARCHIVE_WARN) failWrite(tag, disk.get());
    if (type == AE_IFREG) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        stop();
        const int d = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN) failRead(tag, reader.get());
        if (offset < 0) failRead(tag, reader.get());
        reach(std::uint64_t(offset) + size);
        // libarchive reports a failed or short write to disk (ENOSPC, EFBIG)
        // as a mere warning: for a model, any warning here is a failure.
        if (archive_write_data_block(disk.get(), block, size, offset) != ARCHIVE_OK)
          failWrite(tag, disk.get());
        if (options.progress)
          options.progress(double(archive_filter_bytes(reader.get(), -1)) / archiveBytes);
      }
    }
    if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN) failWrite(tag, disk.get());
  }
  if (archive_write_close(disk.get()) != ARCHIVE_OK) failWrite(tag, disk.get());
}

}  // namespace clipwright::linux_platform
