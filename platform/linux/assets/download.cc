/*
 * Streams one HTTP or HTTPS body into a new file, hashing it on the way, and turns every failure
 * into an Error that names its cause. download() sets up the file, the curl handle and the digest,
 * perform() drives the transfer, and curl hands each piece of the body to onData(). A Transfer
 * carries the state between them: onData() can only tell curl to stop, so it leaves the reason
 * there for download() to read afterwards. Size and digest are judged complete only once the
 * transfer has ended without an error.
 */
#include "platform/linux/assets/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/base/fd.h"
#include "platform/base/fd_io.h"
#include "platform/base/scope_exit.h"
#include "platform/base/text.h"
#include "platform/error.h"
#include "platform/linux/assets/install_errors.h"
#include "platform/linux/error_codes.h"

namespace clipwright::linux_platform {

namespace {

// The state of one transfer, shared with curl's write callback.
struct Transfer {
  CURL* curl = nullptr;
  // Like the two handles around it, borrowed: download() holds the owners for as long as the
  // transfer runs.
  int fd = -1;  // the file being written, owned by download()
  EVP_MD_CTX* sha = nullptr;
  std::optional<std::uint64_t> limit;  // the catalog's size
  std::uint64_t freeSpaceMargin = 0;
  std::uint64_t received = 0;
  // This, `overLimit` and `tooLarge` tell why onData() refused a chunk. A refusal ends the
  // transfer, so no more than one of them is set.
  int writeError = 0;
  bool overLimit = false;
  // A declared length that does not fit: the length and the free space.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> tooLarge;
  // Set by the first body chunk, so it also tells download() whether a failure came before any
  // body.
  bool lengthSeen = false;
  bool stopped = false;
  const DownloadObserver* observer = nullptr;

  // Once true it stays true and the observer is not asked again, so download() still sees the stop
  // after the transfer has unwound.
  bool stopRequested() {
    if (!stopped && observer->stopRequested && observer->stopRequested()) stopped = true;
    return stopped;
  }
};

// The bytes an unprivileged writer may still put on the file system of `fd`.
std::optional<std::uint64_t> freeBytes(int fd) {
  struct statvfs st {};
  if (::fstatvfs(fd, &st) != 0) return std::nullopt;
  // f_bavail counts units of f_frsize: 1000 units of 4096 bytes are 4096000 bytes. An empty result
  // means unknown, and the callers then skip their check.
  return std::uint64_t(st.f_bavail) * std::uint64_t(st.f_frsize);
}

// Returning anything but `n` makes curl end the transfer with CURLE_WRITE_ERROR. Each refusal
// records its reason first, then returns 0.
std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.stopRequested()) return 0;
  if (!t.lengthSeen) {
    t.lengthSeen = true;
    // Read at the first chunk, when the headers of the final response are known. It stays -1 when
    // the server declares no length, and the checks on it are then skipped.
    curl_off_t declared = -1;
    if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK)
      declared = -1;
    if (declared >= 0 && t.limit && std::uint64_t(declared) > *t.limit) {
      t.overLimit = true;
      return 0;
    }
    if (declared >= 0 && !t.limit) {
      const auto available = freeBytes(t.fd);
      if (available && std::uint64_t(declared) > *available) {
        t.tooLarge.emplace(std::uint64_t(declared), *available);
        return 0;
      }
      if (t.observer->announced) t.observer->announced(std::uint64_t(declared));
    }
  }
  // Guards against a body longer than declared, or without a declared length. With a limit of 1000
  // and 900 received, a chunk of 100 is written, while one of 101 is refused whole.
  if (t.limit && t.received + n > *t.limit) {
    t.overLimit = true;
    return 0;
  }
  if (!t.limit) {
    // Measured again for every chunk, since other writers use the same file system. ENOSPC gives
    // the same message as a disk that is really full.
    const auto available = freeBytes(t.fd);
    if (available && *available < t.freeSpaceMargin + n) {
      t.writeError = ENOSPC;
      return 0;
    }
  }
  if (const int error = base::writeAll(t.fd, std::string_view(data, n))) {
    t.writeError = error;
    return 0;
  }
  // Hashed and counted only after the whole chunk is written, so the digest and `received`
  // describe what the file holds.
  EVP_DigestUpdate(t.sha, data, n);
  t.received += n;
  if (t.observer->received) t.observer->received(n);
  return n;
}

void initCurlOnce() {
  static std::once_flag once;
  // Downloads may start on several threads, and the global set-up must run once, before the first
  // handle is made.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Runs the transfer on a multi handle of its own, so that a stop request is
// seen within one poll interval even while the server sends nothing.
CURLcode perform(CURL* easy, Transfer& t) {
  CURLM* multi = curl_multi_init();
  if (!multi) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    curl_multi_cleanup(multi);
    return CURLE_OUT_OF_MEMORY;
  }
  // Runs on every return below. The easy handle must leave the multi handle before either is
  // cleaned up; the easy one itself stays with download().
  const base::ScopeExit release([multi, easy] {
    curl_multi_remove_handle(multi, easy);
    curl_multi_cleanup(multi);
  });
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
    // Asked before looking at completion, so a stop that arrives together with the end of the
    // transfer still wins.
    if (t.stopRequested()) return CURLE_ABORTED_BY_CALLBACK;
    // The multi calls report only their own failures; the outcome of the transfer is in the DONE
    // message.
    if (running == 0) {
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE) return message->data.result;
      return CURLE_OK;
    }
    // Returns early when a socket is ready, and after 100 ms at the latest, which brings the loop
    // back to the stop check.
    if (curl_multi_poll(multi, nullptr, 0, 100, nullptr) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  }
}

}  // namespace

void download(const std::string& tag, const CatalogFile& file, const std::string& path,
              const DownloadSettings& settings, const DownloadObserver& observer) {
  initCurlOnce();
  const std::string context = "cannot download the " + tag + " model from " + file.url + ": ";

  Transfer t;
  // O_EXCL makes an existing file fail with EEXIST before any request is sent, and leaves its
  // contents alone.
  const base::Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!out) failInstall(tag, errno);
  t.fd = out.get();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!curl || !sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
    failInstall(tag, ENOMEM);
  t.curl = curl.get();
  t.sha = sha.get();
  // An empty size switches onData() from the catalog's limit to the free space checks.
  t.limit = file.size;
  t.freeSpaceMargin = settings.freeSpaceMargin;
  t.observer = &observer;

  char errorText[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, file.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects have a protocol list of their own; without it the target of one would follow curl's
  // defaults.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, settings.maxRedirects);
  // A status of 400 or more fails the transfer, so an error page is not stored as the model.
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  // Keeps curl from using signals for its timeouts, which would affect the whole process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, long(settings.connectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, settings.stallBytesPerSecond);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(settings.stallTimeout.count()));
  // The archive is stored as sent: no transparent decompression.
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);

  const CURLcode result = perform(c, t);
  // Comes before the switch because a stop shows up as CURLE_ABORTED_BY_CALLBACK from perform() or
  // as CURLE_WRITE_ERROR from onData().
  if (t.stopped) failAborted(tag);
  switch (result) {
    case CURLE_OK:
      break;
    case CURLE_WRITE_ERROR:
      if (t.writeError) failInstall(tag, t.writeError);
      if (t.tooLarge)
        throw Error(kAssetDomain, kInstallFailed,
                    "cannot install the " + tag + " model: " + files::systemMessage(ENOSPC) +
                        " (the server announces " + std::to_string(t.tooLarge->first) + " bytes, " +
                        std::to_string(t.tooLarge->second) + " are free)");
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
      // The connect time stays 0 until a connection is made, which tells the two timeouts apart:
      // both arrive as the same curl code.
      curl_off_t connected = 0;
      curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connected);
      throw Error(kAssetDomain, kDownloadFailed,
                  context + (connected > 0 ? "transfer stalled" : "connection timed out"));
    }
    case CURLE_PARTIAL_FILE:
      throw Error(kAssetDomain, kDownloadFailed, context + "transfer cut short");
    case CURLE_TOO_MANY_REDIRECTS:
      throw Error(kAssetDomain, kDownloadFailed, context + "too many redirects");
    case CURLE_OUT_OF_MEMORY: {
      // curl reports a response header over its limit (100 KiB) as out of
      // memory, without a text: after a status line and before any body,
      // that is what it means.
      long status = 0;
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      if (status > 0 && !t.lengthSeen)
        throw Error(kAssetDomain, kDownloadFailed,
                    context + "the server's response header is too large");
      failInstall(tag, ENOMEM);
    }
    default:
      throw Error(kAssetDomain, kDownloadFailed,
                  context + (errorText[0] ? std::string(errorText) : curl_easy_strerror(result)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300)  // a redirect without a Location, or one not followed
    throw Error(kAssetDomain, kDownloadFailed, context + "HTTP " + std::to_string(status));
  // onData() catches a body that is too long; this catches one that is too short. A server that
  // declares and sends 900 bytes of a catalogued 1000 satisfies curl and fails here.
  if (file.size && t.received != *file.size)
    throw Error(kAssetDomain, kDownloadCorrupt,
                "the " + tag + " model download is corrupt: " + std::to_string(t.received) +
                    " bytes, expected " + std::to_string(*file.size));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &length);
  const std::string actual = base::hexDigits(digest, length);
  // Compared as text, so the catalog's digest must use the same letter case as hexDigits().
  if (actual != file.sha256)
    throw Error(kAssetDomain, kDownloadCorrupt,
                "the " + tag + " model download is corrupt: SHA-256 " + actual + ", expected " +
                    file.sha256);
  // Not flushed here: what of it stays in the model is flushed at the
  // commit, the rest (parts, archives) is removed before.
}

}  // namespace clipwright::linux_platform
