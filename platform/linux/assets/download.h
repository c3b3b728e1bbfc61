// One catalogued file fetched over HTTP or HTTPS (libcurl) into a file:
// redirects followed up to a limit (never from https to http), the body
// stored as sent, its length and SHA-256 checked against the catalog. The
// transfer never writes past a catalogued size, nor fills the file system.
//
// A transfer that stops part-way keeps what it wrote, beside a small state
// file naming the server's ETag and the file's length it was started
// against, so the next call with the same path asks only for the rest (an
// HTTP range, checked against that ETag and length) and then verifies the
// whole file. A server that answers the range with the whole file, or whose
// file changed meanwhile, gets the file fetched again from its start.
//
// The environment is read as the model hub's own client and curl read it:
// HF_ENDPOINT, HF_TOKEN, HF_HUB_OFFLINE, CURL_CA_BUNDLE, SSL_CERT_FILE,
// SSL_CERT_DIR, and libcurl's own proxy variables (http_proxy, https_proxy,
// no_proxy, all_proxy).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/linux/assets/catalog.h"

namespace clipwright::linux_platform {

inline constexpr const char* kDefaultHubEndpoint = "https://huggingface.co";

// What a download takes from the environment.
struct HubEnvironment {
  // HF_ENDPOINT, without a trailing '/': the hub that hubFileUrl() names
  // and the only origin (scheme, host, port) `token` is sent to.
  std::string endpoint = kDefaultHubEndpoint;
  // HF_TOKEN: sent as "Authorization: Bearer <token>" to the endpoint's
  // origin alone, never to a redirect target elsewhere; never written to a
  // file or put in an error's text.
  std::string token;
  // HF_HUB_OFFLINE (1, true, yes or on): nothing is downloaded.
  bool offline = false;
  // The certificates that vouch for servers, as curl takes them:
  // CURL_CA_BUNDLE, else SSL_CERT_FILE (a file) and SSL_CERT_DIR (a hashed
  // directory). Empty: libcurl's built-in defaults.
  std::string caBundle;
  std::string caPath;
};

// The variables above as this process has them now.
HubEnvironment hubEnvironment();

// `${HF_ENDPOINT:-https://huggingface.co}/<repo>/resolve/main/<file>`: the
// URL the hub's client fetches `file` ("model.safetensors", or a path
// inside the repository) of `repo` ("openai/whisper-small") from. Each path
// component is percent-encoded where it must be.
std::string hubFileUrl(const std::string& repo, const std::string& file);
std::string hubFileUrl(const HubEnvironment& hub, const std::string& repo, const std::string& file);

struct DownloadSettings {
  std::chrono::seconds connectTimeout{30};
  long maxRedirects = 5;
  // A transfer slower than `stallBytesPerSecond` for `stallTimeout` is
  // abandoned as stalled.
  long stallBytesPerSecond = 1024;
  std::chrono::seconds stallTimeout{60};
  // For a file without a catalogued size: a declared length larger than the
  // free space is refused before anything is written, and the transfer
  // stops before it would leave less than this free.
  std::uint64_t freeSpaceMargin = std::uint64_t{64} << 20;
  HubEnvironment hub;  // the defaults: no token, online, libcurl's certificates
};

// Called on the downloading thread.
struct DownloadObserver {
  // The server's declared length, for a file without a catalogued size.
  std::function<void(std::uint64_t bytes)> announced;
  // Bytes of the file now held: just written, or, once the server has
  // agreed to send the rest, those a resumed file held already.
  std::function<void(std::uint64_t bytes)> received;
  // Asked at every callback and at least every 100 ms; true ends the
  // transfer in an Error (kInstallAborted).
  std::function<bool()> stopRequested;
};

// The state file kept beside the partial file `path`.
std::string downloadStatePath(const std::string& path);

// The bytes a partial download at `path` holds (0 when there is none that
// a later download() would resume).
std::uint64_t resumableBytes(const std::string& path);

// Fetches `file` of the `tag` model into `path`: a new file, or the partial
// file an earlier call left there with its state file. A file at `path`
// with bytes but without that state is not ours and is refused (EEXIST).
// On success `path` holds the verified file and the state file is gone.
// Throws an Error (kAssetDomain): kDownloadOffline under HF_HUB_OFFLINE
// (nothing is touched), kDownloadFailed for the server or the network
// (what arrived is kept for the next call), kDownloadCorrupt for bytes
// other than the catalogued ones (the file and its state are removed),
// kInstallFailed for the file system, kInstallAborted when stopped (what
// arrived is kept).
struct DownloadOutcome {
  std::uint64_t resumedFrom = 0;  // bytes kept from an earlier call and used
  std::uint64_t fetched = 0;      // body bytes written by this call
};
DownloadOutcome download(const std::string& tag, const CatalogFile& file, const std::string& path,
                         const DownloadSettings& settings, const DownloadObserver& observer);

}  // namespace clipwright::linux_platform
