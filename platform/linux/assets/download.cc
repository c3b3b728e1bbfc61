#include "platform/linux/assets/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/base/fd.h"
#include "platform/base/fd_io.h"
#include "platform/base/scope_exit.h"
#include "platform/base/text.h"
#include "platform/error.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/install_errors.h"
#include "platform/linux/error_codes.h"

namespace clipwright::linux_platform {

namespace {

std::string environment(const char* name) {
  const char* value = ::getenv(name);
  return value ? std::string(value) : std::string();
}

constexpr long kReceiveBufferBytes = 512L * 1024;  // libcurl's largest (CURL_MAX_READ_SIZE)

// The hub's client takes these words for true.
bool isTrue(const std::string& value) {
  for (const char* word : {"1", "true", "yes", "on"})
    if (::strcasecmp(value.c_str(), word) == 0) return true;
  return false;
}

// Unreserved characters stay as they are, so do the '/' between the
// components of a path inside the repository.
std::string percentEncoded(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || c == '/') {
      out += c;
    } else {
      out += '%';
      out += digits[u >> 4];
      out += digits[u & 15];
    }
  }
  return out;
}

// scheme://host:port of `url`, lowercased, with the scheme's default port
// filled in; empty when curl cannot parse it.
std::string originOf(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string origin;
  for (const CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(u.get(), part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK) return {};
    for (const char* c = text; *c; ++c) origin += char(::tolower(static_cast<unsigned char>(*c)));
    origin += '\n';
    curl_free(text);
  }
  return origin;
}

// `url` as messages name it: without the user and password an endpoint may
// carry (scheme://user:password@host/...).
std::string urlWithoutCredentials(std::string url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const std::size_t host = scheme + 3;
  const std::size_t authorityEnd = std::min(url.find_first_of("/?#", host), url.size());
  const std::size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
  if (at != std::string::npos && at >= host && at < authorityEnd) url.erase(host, at + 1 - host);
  return url;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// What the state file of a partial download holds: the ETag the server
// named when the transfer started (may be empty) and the file's whole
// length (0 when unknown).
struct ResumeState {
  std::string etag;
  std::uint64_t total = 0;
};

std::string stateText(const ResumeState& s) {
  return "etag " + s.etag + "\nsize " + std::to_string(s.total) + "\n";
}

std::optional<ResumeState> readState(const std::string& path) {
  std::string text;
  if (files::readFile(path, text, 4096) != 0) return std::nullopt;
  const std::size_t newline = text.find('\n');
  if (newline == std::string::npos || text.compare(0, 5, "etag ") != 0) return std::nullopt;
  ResumeState s;
  s.etag = text.substr(5, newline - 5);
  const std::string_view size = std::string_view(text).substr(newline + 1);
  if (size.substr(0, 5) != "size ") return std::nullopt;
  const char* first = size.data() + 5;
  const char* last = size.data() + size.size();
  if (last > first && last[-1] == '\n') --last;
  if (std::from_chars(first, last, s.total).ptr != last) return std::nullopt;
  return s;
}

// "bytes <first>-<last>/<total>" of a 206 answer.
struct ContentRange {
  std::uint64_t first = 0, last = 0, total = 0;
};

std::optional<ContentRange> parseContentRange(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  if (!startsWithNoCase(v, "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  ContentRange r;
  const char* p = v.data();
  const char* end = v.data() + v.size();
  auto number = [&](std::uint64_t& n, char after) {
    const auto [q, ec] = std::from_chars(p, end, n);
    if (ec != std::errc() || q == end || *q != after) return false;
    p = q + 1;
    return true;
  };
  if (!number(r.first, '-') || !number(r.last, '/')) return std::nullopt;
  const auto [q, ec] = std::from_chars(p, end, r.total);
  if (ec != std::errc()) return std::nullopt;
  for (const char* c = q; c != end; ++c)
    if (*c != ' ' && *c != '\t' && *c != '\r' && *c != '\n') return std::nullopt;
  return r;
}

std::string headerValue(std::string_view line, std::size_t nameLength) {
  std::string_view v = line.substr(nameLength);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
    v.remove_suffix(1);
  return std::string(v);
}

// The state of one transfer, shared with curl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  int fd = -1;  // the file being written, owned by download()
  EVP_MD_CTX* sha = nullptr;
  std::optional<std::uint64_t> limit;  // the catalog's size
  std::uint64_t freeSpaceMargin = 0;
  std::string statePath;
  // Bytes the file holds (and `sha` has seen); the range asked for starts
  // there when `resuming`.
  std::uint64_t offset = 0;
  bool resuming = false;
  ResumeState resumeState;    // what the partial file was started against
  std::uint64_t fetched = 0;  // body bytes written by this transfer
  // The current response's headers (reset at each status line: a redirect
  // has its own).
  std::string etag, contentRange;
  int writeError = 0;
  bool overLimit = false;
  // The server's answer to the range does not continue the partial file:
  // fetch the file again from its start.
  bool restart = false;
  // A declared length that does not fit: the length and the free space.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> tooLarge;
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

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (startsWithNoCase(line, "HTTP/")) {
    t.etag.clear();
    t.contentRange.clear();
  } else if (startsWithNoCase(line, "etag:")) {
    t.etag = headerValue(line, 5);
  } else if (startsWithNoCase(line, "content-range:")) {
    t.contentRange = headerValue(line, 14);
  }
  return n;
}

// The file is empty again and the digest fresh: the body now arriving is
// the whole file.
bool startOver(Transfer& t) {
  if (::ftruncate(t.fd, 0) != 0 || ::lseek(t.fd, 0, SEEK_SET) != 0) {
    t.writeError = errno;
    return false;
  }
  EVP_DigestInit_ex(t.sha, EVP_sha256(), nullptr);
  t.offset = 0;
  t.resuming = false;
  return true;
}

// At the first byte of the body: whether it continues the partial file,
// and the state the file is kept under from now on.
bool onBodyStart(Transfer& t) {
  long status = 0;
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t declared = -1;
  if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK)
    declared = -1;
  if (t.resuming && status == 206) {
    const auto range = parseContentRange(t.contentRange);
    const std::uint64_t total = t.limit ? *t.limit : t.resumeState.total;
    const bool sameFile =
        range && range->first == t.offset && range->last < range->total &&
        (total == 0 || range->total == total) &&
        (t.etag.empty() || t.resumeState.etag.empty() || t.etag == t.resumeState.etag);
    if (!sameFile) {
      t.restart = true;
      return false;
    }
    if (t.observer->received) t.observer->received(t.offset);
    return true;
  }
  // Anything else is the whole file from its start (a server that ignores
  // the range, or one whose file changed and says so through If-Range).
  if (t.resuming && !startOver(t)) return false;
  ResumeState state;
  state.etag = t.etag;
  state.total = t.limit ? *t.limit : declared > 0 ? std::uint64_t(declared) : 0;
  // Written before any byte of the body, so bytes in the file always come
  // with the state they were fetched under.
  if (const int error = files::writeFileSynced(t.statePath + ".new", stateText(state))) {
    t.writeError = error;
    return false;
  }
  if (::rename((t.statePath + ".new").c_str(), t.statePath.c_str()) != 0) {
    t.writeError = errno;
    return false;
  }
  t.resumeState = state;
  return true;
}

std::size_t onData(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.stopRequested()) return 0;
  if (!t.lengthSeen) {
    t.lengthSeen = true;
    if (!onBodyStart(t)) return 0;
    curl_off_t declared = -1;
    if (curl_easy_getinfo(t.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) != CURLE_OK)
      declared = -1;
    if (declared >= 0 && t.limit && t.offset + std::uint64_t(declared) > *t.limit) {
      t.overLimit = true;
      return 0;
    }
    if (declared >= 0 && !t.limit) {
      const auto available = freeBytes(t.fd);
      if (available && std::uint64_t(declared) > *available) {
        t.tooLarge.emplace(std::uint64_t(declared), *available);
        return 0;
      }
      if (t.observer->announced) t.observer->announced(t.offset + std::uint64_t(declared));
    }
  }
  if (t.limit && t.offset + n > *t.limit) {
    t.overLimit = true;
    return 0;
  }
  if (!t.limit) {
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
  EVP_DigestUpdate(t.sha, data, n);
  t.offset += n;
  t.fetched += n;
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

// Feeds the first `bytes` of `fd` to `sha`, asking for a stop between MiBs.
// 0, an errno value, or ECANCELED.
int hashPrefix(int fd, std::uint64_t bytes, EVP_MD_CTX* sha, Transfer& t) {
  std::string buffer(std::size_t{1} << 20, '\0');
  std::uint64_t done = 0;
  while (done < bytes) {
    if (t.stopRequested()) return ECANCELED;
    std::size_t got = 0;
    const std::size_t want = std::size_t(std::min<std::uint64_t>(buffer.size(), bytes - done));
    if (const int error = base::readUpToAt(fd, std::int64_t(done), buffer.data(), want, got))
      return error;
    if (got == 0) return EIO;  // shorter than it was a moment ago
    EVP_DigestUpdate(sha, buffer.data(), got);
    done += got;
  }
  return 0;
}

void removePartial(const std::string& path, const std::string& statePath) {
  ::unlink(statePath.c_str());
  ::unlink(path.c_str());
}

}  // namespace

HubEnvironment hubEnvironment() {
  HubEnvironment hub;
  std::string endpoint = environment("HF_ENDPOINT");
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  if (!endpoint.empty()) hub.endpoint = endpoint;
  hub.token = environment("HF_TOKEN");
  hub.offline = isTrue(environment("HF_HUB_OFFLINE"));
  // As the curl tool reads them: CURL_CA_BUNDLE alone when set, else
  // OpenSSL's pair.
  if (const char* bundle = ::getenv("CURL_CA_BUNDLE")) {
    hub.caBundle = bundle;
  } else {
    hub.caBundle = environment("SSL_CERT_FILE");
    hub.caPath = environment("SSL_CERT_DIR");
  }
  return hub;
}

std::string hubFileUrl(const HubEnvironment& hub, const std::string& repo,
                       const std::string& file) {
  return hub.endpoint + "/" + percentEncoded(repo) + "/resolve/main/" + percentEncoded(file);
}

std::string hubFileUrl(const std::string& repo, const std::string& file) {
  return hubFileUrl(hubEnvironment(), repo, file);
}

std::string downloadStatePath(const std::string& path) { return path + ".state"; }

std::uint64_t resumableBytes(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  if (!readState(downloadStatePath(path))) return 0;
  return std::uint64_t(st.st_size);
}

DownloadOutcome download(const std::string& tag, const CatalogFile& file, const std::string& path,
                         const DownloadSettings& settings, const DownloadObserver& observer) {
  if (settings.hub.offline)
    throw Error(
        kAssetDomain, kDownloadOffline,
        "cannot download the " + tag + " model: downloads are turned off (HF_HUB_OFFLINE is set)");
  initCurlOnce();
  const std::string context =
      "cannot download the " + tag + " model from " + urlWithoutCredentials(file.url) + ": ";
  const std::string statePath = downloadStatePath(path);

  // A partial file of an earlier call, with the state it was fetched under,
  // or else a new file. An empty file without its state is one that died
  // before its first byte.
  std::optional<ResumeState> earlier = readState(statePath);
  base::Fd out(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  std::uint64_t held = 0;
  if (!out && errno == EEXIST) {
    out = base::Fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!out) failInstall(tag, errno);
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) failInstall(tag, errno);
    if (!S_ISREG(st.st_mode) || (st.st_size > 0 && !earlier)) failInstall(tag, EEXIST);
    held = std::uint64_t(st.st_size);
  }
  if (!out) failInstall(tag, errno);
  if (!earlier) held = 0;
  const std::uint64_t known = file.size ? *file.size : earlier ? earlier->total : 0;
  // A partial file longer than the file is of no use.
  if (known > 0 && held > known) held = 0;

  // A failure that leaves no byte to resume leaves no file either.
  bool succeeded = false;
  const base::ScopeExit dropEmpty([&] {
    struct stat st {};
    if (!succeeded && ::fstat(out.get(), &st) == 0 && st.st_size == 0)
      removePartial(path, statePath);
  });
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!curl || !sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
    failInstall(tag, ENOMEM);

  Transfer t;
  t.curl = curl.get();
  t.fd = out.get();
  t.sha = sha.get();
  t.limit = file.size;
  t.freeSpaceMargin = settings.freeSpaceMargin;
  t.statePath = statePath;
  t.observer = &observer;
  if (held > 0) {
    checkInstall(tag, hashPrefix(t.fd, held, t.sha, t));
    t.offset = held;
    t.resuming = true;
    t.resumeState = *earlier;
  } else if (::ftruncate(t.fd, 0) != 0) {
    failInstall(tag, errno);
  }
  if (::lseek(t.fd, off_t(t.offset), SEEK_SET) < 0) failInstall(tag, errno);

  const bool secure = startsWithNoCase(file.url, "https:");
  const bool toHub =
      !settings.hub.token.empty() && originOf(file.url) == originOf(settings.hub.endpoint);
  char errorText[CURL_ERROR_SIZE] = {};
  CURLcode result = CURLE_OK;
  long status = 0;
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> headers(nullptr, curl_slist_free_all);
  // A partial file as long as the file needs no transfer: it is verified
  // below, and fetched again by the next call if it is wrong.
  const bool whole = t.resuming && known > 0 && t.offset == known;
  if (whole) {
    status = 200;
    if (observer.received) observer.received(t.offset);
  }
  // At most twice: a resumed transfer whose server turns out to hold
  // another file is fetched once more, whole.
  for (int attempt = 0; attempt < 2 && !whole; ++attempt) {
    CURL* c = curl.get();
    curl_easy_reset(c);
    errorText[0] = '\0';
    t.lengthSeen = false;
    t.restart = false;
    curl_easy_setopt(c, CURLOPT_URL, file.url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, settings.maxRedirects);
    curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, long(settings.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, settings.stallBytesPerSecond);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, long(settings.stallTimeout.count()));
    // Large reads, as the curl command makes them: fewer callbacks, writes
    // and digest updates for a model of a gigabyte.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
    // The file is stored as sent: no transparent decompression.
    curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // Proxies: libcurl reads http_proxy, https_proxy, all_proxy and
    // no_proxy itself as long as CURLOPT_PROXY is left alone.
    if (!settings.hub.caBundle.empty())
      curl_easy_setopt(c, CURLOPT_CAINFO, settings.hub.caBundle.c_str());
    if (!settings.hub.caPath.empty())
      curl_easy_setopt(c, CURLOPT_CAPATH, settings.hub.caPath.c_str());
    if (toHub) {
      // libcurl sends credentials to the first host alone (its scheme, name
      // and port); a redirect elsewhere goes without them.
      curl_easy_setopt(c, CURLOPT_HTTPAUTH, long(CURLAUTH_BEARER));
      curl_easy_setopt(c, CURLOPT_XOAUTH2_BEARER, settings.hub.token.c_str());
      curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    }
    headers.reset();
    if (t.resuming) {
      const std::string range = std::to_string(t.offset) + "-";
      curl_easy_setopt(c, CURLOPT_RANGE, range.c_str());
      // A weak ETag cannot ask for a range; the answer's ETag and length are
      // compared then.
      const std::string& etag = t.resumeState.etag;
      if (!etag.empty() && etag.rfind("W/", 0) != 0) {
        headers.reset(curl_slist_append(nullptr, ("If-Range: " + etag).c_str()));
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
      }
    }
    result = perform(c, t);
    status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (t.stopped) failAborted(tag);
    const bool rangeRefused = t.resuming && result == CURLE_HTTP_RETURNED_ERROR && status == 416;
    if (!(t.restart || rangeRefused) || attempt > 0) break;
    checkInstall(tag, startOver(t) ? 0 : t.writeError);
  }

  const bool resumed = t.resuming;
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
      if (t.overLimit) {
        removePartial(path, statePath);
        throw Error(kAssetDomain, kDownloadCorrupt,
                    "the " + tag + " model download is corrupt: more than the expected " +
                        std::to_string(*file.size) + " bytes");
      }
      if (t.restart)
        throw Error(kAssetDomain, kDownloadFailed,
                    context + "the server's answer to a range does not continue the file");
      throw Error(kAssetDomain, kDownloadFailed, context + "write failed");
    case CURLE_HTTP_RETURNED_ERROR:
      throw Error(kAssetDomain, kDownloadFailed, context + "HTTP " + std::to_string(status));
    case CURLE_COULDNT_CONNECT: {
      long os = 0;
      curl_easy_getinfo(curl.get(), CURLINFO_OS_ERRNO, &os);
      throw Error(kAssetDomain, kDownloadFailed,
                  context + (os ? files::systemMessage(int(os)) : std::string("cannot connect")));
    }
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_easy_getinfo(curl.get(), CURLINFO_CONNECT_TIME_T, &connected);
      throw Error(kAssetDomain, kDownloadFailed,
                  context + (connected > 0 ? "transfer stalled" : "connection timed out"));
    }
    case CURLE_PARTIAL_FILE:
      throw Error(kAssetDomain, kDownloadFailed, context + "transfer cut short");
    case CURLE_TOO_MANY_REDIRECTS:
      throw Error(kAssetDomain, kDownloadFailed, context + "too many redirects");
    case CURLE_UNSUPPORTED_PROTOCOL:
      if (secure)
        throw Error(kAssetDomain, kDownloadFailed,
                    context + "a redirect from https to another protocol is refused");
      throw Error(kAssetDomain, kDownloadFailed,
                  context + (errorText[0] ? std::string(errorText) : curl_easy_strerror(result)));
    case CURLE_OUT_OF_MEMORY: {
      // curl reports a response header over its limit (100 KiB) as out of
      // memory, without a text: after a status line and before any body,
      // that is what it means.
      if (status > 0 && !t.lengthSeen)
        throw Error(kAssetDomain, kDownloadFailed,
                    context + "the server's response header is too large");
      failInstall(tag, ENOMEM);
    }
    default:
      throw Error(kAssetDomain, kDownloadFailed,
                  context + (errorText[0] ? std::string(errorText) : curl_easy_strerror(result)));
  }
  if (status >= 300)  // a redirect without a Location, or one not followed
    throw Error(kAssetDomain, kDownloadFailed, context + "HTTP " + std::to_string(status));
  if (file.size && t.offset != *file.size) {
    removePartial(path, statePath);
    throw Error(kAssetDomain, kDownloadCorrupt,
                "the " + tag + " model download is corrupt: " + std::to_string(t.offset) +
                    " bytes, expected " + std::to_string(*file.size));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(sha.get(), digest, &length);
  const std::string actual = base::hexDigits(digest, length);
  if (actual != file.sha256) {
    removePartial(path, statePath);
    throw Error(kAssetDomain, kDownloadCorrupt,
                "the " + tag + " model download is corrupt: SHA-256 " + actual + ", expected " +
                    file.sha256 + (resumed ? " (after resuming at a range)" : ""));
  }
  ::unlink(statePath.c_str());
  succeeded = true;
  // Not flushed here: the model's files are flushed at its commit.
  return {resumed ? t.offset - t.fetched : 0, t.fetched};
}

}  // namespace clipwright::linux_platform
