#include "platform/linux/assets/installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/error.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/store.h"

namespace clipwright::linux_platform {

namespace {

[[noreturn]] void failInstall(const std::string& tag, int error) {
  throw Error(kAssetDomain, kInstallFailed,
              "cannot install the " + tag + " model: " + files::systemMessage(error));
}

void check(const std::string& tag, int error) {
  if (error != 0) failInstall(tag, error);
}

// ---------------------------------------------------------------------------
// Progress over every model of one request.

class ProgressMeter {
public:
  ProgressMeter(Progress& progress, const std::vector<CatalogEntry>& entries)
      : progress_(progress), last_(progress.fractionCompleted()) {
    for (const CatalogEntry& e : entries) {
      Model m;
      for (const CatalogFile& f : e.files)
        m.files.push_back(FileState{f.size.value_or(0), f.size.has_value(), 0});
      models_.push_back(std::move(m));
    }
  }

  // A file's length, when the catalog did not know it (from Content-Length).
  void expect(std::size_t model, std::size_t file, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    FileState& f = models_[model].files[file];
    if (!f.known) f.expected = bytes, f.known = true;
    publish();
  }
  void received(std::size_t model, std::size_t file, std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    models_[model].files[file].received += bytes;
    publish();
  }
  void unpacked(std::size_t model, double fraction) {
    std::lock_guard lock(mutex_);
    models_[model].unpacked = std::max(models_[model].unpacked, std::min(fraction, 1.0));
    publish();
  }
  // The model is in the store, whether installed now or found there.
  void complete(std::size_t model) {
    std::lock_guard lock(mutex_);
    for (FileState& f : models_[model].files) {
      if (!f.known) f.expected = f.received, f.known = true;
      f.received = std::max(f.received, f.expected);
    }
    models_[model].unpacked = 1.0;
    publish();
  }
  void finish() {
    std::lock_guard lock(mutex_);
    last_ = 1.0;
    progress_.setFractionCompleted(1.0);
  }

private:
  struct FileState {
    std::uint64_t expected;
    bool known;
    std::uint64_t received;
  };
  struct Model {
    std::vector<FileState> files;
    double unpacked = 0;
  };

  void publish() {
    double done = 0, total = 0;
    for (const Model& m : models_) {
      double bytes = 0;
      for (const FileState& f : m.files) {
        const double expected = double(f.known ? std::max(f.expected, f.received) : f.received);
        bytes += expected;
        done += double(f.received);
      }
      // Unpacking and verifying weigh one twentieth of the model.
      const double unpack = std::max(1.0, bytes / 19.0);
      total += bytes + unpack;
      done += unpack * m.unpacked;
    }
    const double fraction = std::min(total > 0 ? done / total : 0.0, 0.999);
    if (fraction > last_) {
      last_ = fraction;
      progress_.setFractionCompleted(fraction);
    }
  }

  Progress& progress_;
  std::mutex mutex_;
  double last_;
  std::vector<Model> models_;
};

// ---------------------------------------------------------------------------
// Download.

std::string hex(const unsigned char* bytes, unsigned length) {
  static const char* const kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0xF];
  }
  return out;
}

struct Transfer {
  CURL* curl = nullptr;
  int fd = -1;
  EVP_MD_CTX* sha = nullptr;
  std::optional<std::uint64_t> limit;  // the catalog's size
  std::uint64_t received = 0;
  int writeError = 0;
  bool overLimit = false;
  bool lengthSeen = false;
  ProgressMeter* meter = nullptr;
  std::size_t model = 0, file = 0;
};

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.lengthSeen) {
    t.lengthSeen = true;
    curl_off_t length = -1;
    if (!t.limit &&
        curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0)
      t.meter->expect(t.model, t.file, std::uint64_t(length));
  }
  if (t.limit && t.received + n > *t.limit) {
    t.overLimit = true;
    return 0;
  }
  std::size_t written = 0;
  while (written < n) {
    const ssize_t w = ::write(t.fd, data + written, n - written);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      t.writeError = errno;
      return 0;
    }
    written += std::size_t(w);
  }
  EVP_DigestUpdate(t.sha, data, n);
  t.received += n;
  t.meter->received(t.model, t.file, n);
  return n;
}

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Fetches `file` into `path`, checking its size and SHA-256.
void download(const std::string& tag, const CatalogFile& file, const std::string& path,
              const InstallerOptions& options, ProgressMeter& meter, std::size_t model,
              std::size_t index) {
  initCurlOnce();
  const std::string context = "cannot download the " + tag + " model from " + file.url + ": ";

  Transfer t;
  t.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (t.fd < 0) failInstall(tag, errno);
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closeFd{t.fd};
  if (!curl || !sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
    failInstall(tag, ENOMEM);
  t.curl = curl.get();
  t.sha = sha.get();
  t.limit = file.size;
  t.meter = &meter;
  t.model = model;
  t.file = index;

  char errorText[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, file.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, options.maxRedirects);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, long(options.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(options.stallTimeout.count()));
  // The archive is stored as sent: no transparent decompression.
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);

  const CURLcode result = curl_easy_perform(c);
  switch (result) {
    case CURLE_OK:
      break;
    case CURLE_WRITE_ERROR:
      if (t.writeError) failInstall(tag, t.writeError);
      if (t.overLimit)
        throw Error(kAssetDomain, kDownloadCorrupt,
                    "the " + tag + " model download is corrupt: more than the expected " +
                        std::to_string(*file.size) + " bytes");
      throw Error(kAssetDomain, kDownloadFailed, context + "write failed");
    case CURLE_HTTP_RETURNED_ERROR: {
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      throw Error(kAssetDomain, kDownloadFailed, context + "HTTP " + std::to_string(status));
    }
    case CURLE_COULDNT_CONNECT: {
      long os = 0;
      curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os);
      throw Error(kAssetDomain, kDownloadFailed,
                  context + (os ? files::systemMessage(int(os)) : std::string("cannot connect")));
    }
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
      throw Error(kAssetDomain, kDownloadFailed,
                  context + (connected > 0 ? "transfer stalled" : "connection timed out"));
    }
    case CURLE_PARTIAL_FILE:
      throw Error(kAssetDomain, kDownloadFailed, context + "transfer cut short");
    case CURLE_TOO_MANY_REDIRECTS:
      throw Error(kAssetDomain, kDownloadFailed, context + "too many redirects");
    default:
      throw Error(kAssetDomain, kDownloadFailed,
                  context + (errorText[0] ? std::string(errorText) : curl_easy_strerror(result)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300)  // a redirect without a Location, or one not followed
    throw Error(kAssetDomain, kDownloadFailed, context + "HTTP " + std::to_string(status));
  if (file.size && t.received != *file.size)
    throw Error(kAssetDomain, kDownloadCorrupt,
                "the " + tag + " model download is corrupt: " + std::to_string(t.received) +
                    " bytes, expected " + std::to_string(*file.size));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &length);
  const std::string actual = hex(digest, length);
  if (actual != file.sha256)
    throw Error(kAssetDomain, kDownloadCorrupt,
                "the " + tag + " model download is corrupt: SHA-256 " + actual + ", expected " +
                    file.sha256);
  if (::fsync(t.fd) != 0) failInstall(tag, errno);
}

// ---------------------------------------------------------------------------
// Unpacking.

[[noreturn]] void failUnsafe(const std::string& tag, const std::string& what) {
  throw Error(kAssetDomain, kArchiveUnsafe, "the " + tag + " model archive holds " + what);
}

// The entry's path with `strip` leading components removed, "" when nothing
// is left; fails on a path that could leave the model directory.
std::string strippedPath(const std::string& tag, const std::string& original, int strip) {
  if (original.empty() || original.front() == '/')
    failUnsafe(tag, "an unsafe path \"" + original + "\"");
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(original.find('/', start), original.size());
    const std::string part = original.substr(start, end - start);
    if (part == "..") failUnsafe(tag, "an unsafe path \"" + original + "\"");
    if (!part.empty() && part != ".") parts.push_back(part);
    if (end == original.size()) break;
    start = end + 1;
  }
  if (parts.size() <= std::size_t(strip)) return "";
  std::string out;
  for (std::size_t i = std::size_t(strip); i < parts.size(); ++i)
    out += (out.empty() ? "" : "/") + parts[i];
  if (!isSafeRelativePath(out)) failUnsafe(tag, "an unsafe path \"" + original + "\"");
  return out;
}

[[noreturn]] void failWrite(const std::string& tag, archive* disk) {
  const int e = archive_errno(disk);
  if (e > 0) failInstall(tag, e);
  throw Error(kAssetDomain, kInstallFailed,
              "cannot install the " + tag + " model: " +
                  (archive_error_string(disk) ? archive_error_string(disk) : "unpacking failed"));
}

[[noreturn]] void failRead(const std::string& tag, archive* reader) {
  throw Error(kAssetDomain, kDownloadCorrupt,
              "the " + tag + " model archive is damaged: " +
                  (archive_error_string(reader) ? archive_error_string(reader) : "unreadable"));
}

// Unpacks `archivePath` into the current directory, which the caller has
// made the destination on a thread with a file system context of its own.
void unpackHere(const std::string& tag, const std::string& archivePath, const CatalogFile& file,
                ProgressMeter& meter, std::size_t model) {
  std::unique_ptr<archive, int (*)(archive*)> reader(archive_read_new(), archive_read_free);
  std::unique_ptr<archive, int (*)(archive*)> disk(archive_write_disk_new(), archive_write_free);
  if (!reader || !disk) failInstall(tag, ENOMEM);
  archive_read_support_filter_all(reader.get());
  archive_read_support_format_all(reader.get());
  archive_write_disk_set_options(disk.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                 ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                 ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS);
  if (archive_read_open_filename(reader.get(), archivePath.c_str(), 65536) != ARCHIVE_OK)
    failRead(tag, reader.get());

  struct stat st {};
  const double archiveBytes =
      ::stat(archivePath.c_str(), &st) == 0 && st.st_size > 0 ? double(st.st_size) : 1.0;

  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(reader.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) failRead(tag, reader.get());
    const char* name = archive_entry_pathname(entry);
    const std::string original = name ? name : "";
    const std::string relative = strippedPath(tag, original, file.stripComponents);
    const auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) ||
        (type != AE_IFREG && type != AE_IFDIR))
      failUnsafe(tag, "\"" + original + "\", which is neither a file nor a directory");
    if (relative.empty()) continue;  // a stripped leading directory

    archive_entry_set_pathname(entry, relative.c_str());
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
    if (archive_write_header(disk.get(), entry) < ARCHIVE_WARN) failWrite(tag, disk.get());
    if (type == AE_IFREG) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int d = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        if (d < ARCHIVE_WARN) failRead(tag, reader.get());
        if (archive_write_data_block(disk.get(), block, size, offset) < ARCHIVE_WARN)
          failWrite(tag, disk.get());
        meter.unpacked(model, 0.9 * double(archive_filter_bytes(reader.get(), -1)) / archiveBytes);
      }
    }
    if (archive_write_finish_entry(disk.get()) < ARCHIVE_WARN) failWrite(tag, disk.get());
  }
  if (archive_write_close(disk.get()) != ARCHIVE_OK) failWrite(tag, disk.get());
}

// libarchive's secure extraction refuses absolute target paths, so it writes
// relative to the working directory: a thread of its own with a private
// file system context (unshare) changes into the destination without
// touching the rest of the process.
void unpack(const std::string& tag, const std::string& archivePath, const std::string& destination,
            const CatalogFile& file, ProgressMeter& meter, std::size_t model) {
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      if (::unshare(CLONE_FS) != 0) failInstall(tag, errno);
      if (::chdir(destination.c_str()) != 0) failInstall(tag, errno);
      unpackHere(tag, archivePath, file, meter, model);
    } catch (...) {
      error = std::current_exception();
    }
  });
  worker.join();
  if (error) std::rethrow_exception(error);
}

// ---------------------------------------------------------------------------
// The store's locks and working directories.

class TagLock {
public:
  TagLock(const std::string& storeDir, const std::string& tag, bool wait) {
    fd_ = ::open((storeDir + "/.lock-" + tag).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error_ = errno;
      return;
    }
    int r;
    do r = ::flock(fd_, LOCK_EX | (wait ? 0 : LOCK_NB));
    while (r != 0 && errno == EINTR);
    if (r != 0) {
      error_ = errno;
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~TagLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  TagLock(const TagLock&) = delete;
  TagLock& operator=(const TagLock&) = delete;
  bool held() const { return fd_ >= 0; }
  int error() const { return error_; }

private:
  int fd_ = -1;
  int error_ = 0;
};

constexpr std::string_view kPartialPrefix = ".partial-";
constexpr std::size_t kPartialSuffix = 7;  // "-XXXXXX" from mkdtemp

// Removes working directories left by installs that died. A directory of
// `heldTag` is stale because this process holds that lock; one of another tag
// only when its lock can be taken now.
void removeStalePartials(const std::string& storeDir, const std::string& heldTag) {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(storeDir.c_str())) {
    while (const dirent* e = ::readdir(dir)) {
      const std::string_view name = e->d_name;
      if (name.substr(0, kPartialPrefix.size()) == kPartialPrefix &&
          name.size() > kPartialPrefix.size() + kPartialSuffix)
        names.emplace_back(name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : names) {
    const std::string tag =
        name.substr(kPartialPrefix.size(), name.size() - kPartialPrefix.size() - kPartialSuffix);
    if (!isValidTag(tag)) continue;
    if (tag == heldTag) {
      files::removeTree(storeDir + "/" + name);
    } else {
      TagLock lock(storeDir, tag, false);
      if (lock.held()) files::removeTree(storeDir + "/" + name);
    }
  }
}

struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    if (!path.empty()) files::removeTree(path);
  }
};

void verifyModel(const CatalogEntry& entry, const std::string& root) {
  const std::pair<const std::string*, files::Kind> wanted[] = {
      {&entry.acousticModel, files::Kind::directory},
      {&entry.languageModel, files::Kind::file},
      {&entry.dictionary, files::Kind::file},
  };
  for (const auto& [path, kind] : wanted) {
    if (files::kindOf(root + "/" + *path) != kind)
      throw Error(kAssetDomain, kModelIncomplete,
                  "the " + entry.tag + " model is incomplete: it has no " +
                      (kind == files::Kind::directory ? "directory" : "file") + " \"" + *path +
                      "\"");
  }
}

void installOne(const std::string& storeDir, const CatalogEntry& entry,
                const InstallerOptions& options, ProgressMeter& meter, std::size_t model) {
  const std::string& tag = entry.tag;
  if (!isValidTag(tag)) failInstall(tag, EINVAL);
  check(tag, files::makeDirectories(storeDir));
  TagLock lock(storeDir, tag, true);
  if (!lock.held()) failInstall(tag, lock.error());
  if (storedModel(storeDir, tag)) return;  // another process was quicker
  removeStalePartials(storeDir, tag);

  std::string work = storeDir + "/" + std::string(kPartialPrefix) + tag + "-XXXXXX";
  if (!::mkdtemp(work.data())) failInstall(tag, errno);
  RemoveOnExit cleanup{work};
  const std::string root = work + "/model";
  if (::mkdir(root.c_str(), 0755) != 0) failInstall(tag, errno);

  std::vector<std::string> downloads;
  for (std::size_t i = 0; i < entry.files.size(); ++i) {
    downloads.push_back(work + "/download-" + std::to_string(i));
    download(tag, entry.files[i], downloads.back(), options, meter, model, i);
  }
  for (std::size_t i = 0; i < entry.files.size(); ++i) {
    const CatalogFile& file = entry.files[i];
    if (file.unpack) {
      const std::string destination = file.path.empty() ? root : root + "/" + file.path;
      check(tag, files::makeDirectories(destination));
      unpack(tag, downloads[i], destination, file, meter, model);
      ::unlink(downloads[i].c_str());
    } else {
      const std::string target = root + "/" + file.path;
      check(tag, files::makeDirectories(target.substr(0, target.rfind('/'))));
      if (files::kindOf(target) != files::Kind::missing)
        failUnsafe(tag, "a second file at \"" + file.path + "\"");
      if (::rename(downloads[i].c_str(), target.c_str()) != 0) failInstall(tag, errno);
    }
  }
  verifyModel(entry, root);
  check(tag, files::writeFileSynced(root + "/" + kManifestName, manifestFor(entry)));
  check(tag, files::syncTree(root));

  // A directory of that name without a valid manifest is an earlier
  // incomplete model: move it out of the way into the working directory.
  const std::string final = storeDir + "/" + tag;
  if (files::kindOf(final) != files::Kind::missing &&
      ::rename(final.c_str(), (work + "/previous").c_str()) != 0)
    failInstall(tag, errno);
  if (::rename(root.c_str(), final.c_str()) != 0) failInstall(tag, errno);
  check(tag, files::syncDirectory(storeDir));
}

}  // namespace

void installModels(const std::string& storeDir, const std::vector<CatalogEntry>& entries,
                   const InstallerOptions& options, Progress& progress) {
  ProgressMeter meter(progress, entries);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    installOne(storeDir, entries[i], options, meter, i);
    meter.complete(i);
  }
  meter.finish();
}

}  // namespace clipwright::linux_platform
