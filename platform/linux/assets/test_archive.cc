/*
 * Builds tar archives in memory for tests, computes SHA-256 checksums and supplies ready-made
 * lists of model items. A list from fakeModelItems or debianModelItems goes to makeTar, which
 * writes the entries in order through libarchive into a string. Items carry their bytes directly
 * or name a file that is read only when makeTar reaches it. Failures while building an archive are
 * thrown as runtime_error.
 */
#include "platform/linux/assets/test_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "platform/base/text.h"

namespace clipwright::testing {

namespace {
// libarchive's write callback: user is the output string, and returning the full size reports that
// everything was taken.
la_ssize_t appendToString(archive*, void* user, const void* data, size_t size) {
  static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
  return la_ssize_t(size);
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

std::string makeTar(const std::vector<ArchiveItem>& items, bool gzip) {
  std::string out;
  // Declared after out, so that when an exception unwinds, the archive is freed while the string
  // its callback may append to still exists.
  std::unique_ptr<archive, int (*)(archive*)> a(archive_write_new(), archive_write_free);
  archive_write_set_format_pax_restricted(a.get());
  if (gzip) archive_write_add_filter_gzip(a.get());
  // A value of 1 turns off the padding of the last output block, so the result has no filler after
  // the compressed data.
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open(a.get(), &out, nullptr, appendToString, nullptr) != ARCHIVE_OK)
    throw std::runtime_error("archive_write_open failed");
  for (const ArchiveItem& item : items) {
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> e(archive_entry_new(),
                                                               archive_entry_free);
    archive_entry_set_pathname(e.get(), item.path.c_str());
    std::string data;
    switch (item.type) {
      case ArchiveItem::Type::file:
        data = item.sourceFile.empty() ? item.contents : readWhole(item.sourceFile);
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_set_size(e.get(), la_int64_t(data.size()));
        // The apparent size replaces the data size set above, and the sparse map marks the one
        // region that holds real bytes.
        if (item.apparentSize >= 0) {
          archive_entry_set_size(e.get(), item.apparentSize);
          archive_entry_sparse_add_entry(e.get(), item.dataOffset, la_int64_t(data.size()));
        }
        break;
      case ArchiveItem::Type::directory:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        archive_entry_set_perm(e.get(), 0755);
        break;
      case ArchiveItem::Type::symlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_perm(e.get(), 0777);
        archive_entry_set_symlink(e.get(), item.linkTarget.c_str());
        break;
      // Carries no data and no size; the entry only refers to linkTarget, the path of another
      // entry.
      case ArchiveItem::Type::hardlink:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_set_hardlink(e.get(), item.linkTarget.c_str());
        break;
      case ArchiveItem::Type::fifo:
        archive_entry_set_filetype(e.get(), AE_IFIFO);
        archive_entry_set_perm(e.get(), 0644);
        break;
    }
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK)
      throw std::runtime_error(std::string("archive_write_header: ") +
                               archive_error_string(a.get()));
    const auto append = [&a](const char* bytes, std::size_t size) {
      if (size > 0 && archive_write_data(a.get(), bytes, size) < 0)
        throw std::runtime_error("archive_write_data failed");
    };
    // Items other than files normally arrive here with empty data, for which append does nothing.
    if (item.apparentSize < 0) {
      append(data.data(), data.size());
      continue;
    }
    // A sparse entry takes the whole file and keeps only its data region:
    // the holes are written as zeros, which the writer drops.
    const std::string zeros(1 << 20, '\0');
    // Writes in pieces of at most 1 MiB: a hole of 2621440 bytes goes out as 1048576, 1048576 and
    // 524288. Zero or less writes nothing.
    const auto holes = [&](std::int64_t bytes) {
      for (; bytes > 0; bytes -= std::int64_t(zeros.size()))
        append(zeros.data(), std::size_t(std::min<std::int64_t>(bytes, zeros.size())));
    };
    // The three parts must add up to the apparent size: with size 100, offset 40 and 10 bytes of
    // data they are 40, 10 and 50.
    holes(item.dataOffset);
    append(data.data(), data.size());
    holes(item.apparentSize - item.dataOffset - std::int64_t(data.size()));
  }
  // Closing flushes the compressor and the end of the archive into out, so it has to come before
  // out is returned.
  archive_write_close(a.get());
  return out;
}

// SHA-256 yields 32 bytes, hence 64 digits.
std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return base::hexDigits(digest, length);
}

std::vector<ArchiveItem> fakeModelItems(const std::string& top) {
  using T = ArchiveItem::Type;
  // Incompressible, so that the archive has some size to show progress over.
  std::string means(5000, '\0');
  // The fixed seed gives the same bytes on each run, so archives of these items keep the same
  // contents.
  unsigned state = 12345;
  // Unsigned arithmetic wraps by definition. The shift takes higher bits because the lowest bits
  // of such a generator repeat after a few steps.
  for (char& c : means) c = char((state = state * 1103515245u + 12345u) >> 16);
  return {
      {top, T::directory, "", "", ""},
      {top + "/hmm", T::directory, "", "", ""},
      {top + "/hmm/mdef", T::file, std::string(3000, 'm'), "", ""},
      {top + "/hmm/means", T::file, means, "", ""},
      {top + "/lm.bin", T::file, "a language model\n", "", ""},
      {top + "/words.dict", T::file, "hello HH AH L OW\n", "", ""},
  };
}

// If the model directory cannot be opened, its files are simply left out, while the last two items
// are still added; a missing file then shows up as an exception in makeTar.
std::vector<ArchiveItem> debianModelItems(const std::string& top) {
  using T = ArchiveItem::Type;
  const std::string base = CLIPWRIGHT_DEBIAN_MODEL_DIR;
  std::vector<ArchiveItem> items{{top, T::directory, "", "", ""},
                                 {top + "/en-us", T::directory, "", "", ""}};
  std::vector<std::string> names;
  if (DIR* d = ::opendir((base + "/en-us").c_str())) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    ::closedir(d);
  }
  // Keeps the order of entries the same whatever order readdir gives.
  std::sort(names.begin(), names.end());
  for (const std::string& n : names)
    items.push_back({top + "/en-us/" + n, T::file, "", base + "/en-us/" + n, ""});
  items.push_back({top + "/en-us.lm.bin", T::file, "", base + "/en-us.lm.bin", ""});
  items.push_back({top + "/cmudict-en-us.dict", T::file, "", base + "/cmudict-en-us.dict", ""});
  return items;
}

}  // namespace clipwright::testing
