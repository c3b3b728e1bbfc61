#include "platform/linux/assets/download.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <random>
#include <vector>

#include "platform/base/file_status.h"
#include "platform/error.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/test_archive.h"
#include "platform/linux/assets/test_dir.h"
#include "platform/linux/assets/test_environment.h"
#include "platform/linux/assets/test_http_server.h"
#include "platform/linux/error_codes.h"

namespace clipwright::linux_platform {
namespace {

using testing::CannedResponse;
using testing::TestHttpServer;

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

using testing::ScopedEnvironment;

class DownloadTest : public ::testing::Test {
protected:
  // curl takes proxies from the environment, which could divert requests meant for the local
  // server.
  static void SetUpTestSuite() { testing::unsetProxyVariables(); }
  // Keeps a transfer that hangs from holding up the suite for the default of 60 seconds.
  void SetUp() override { settings_.stallTimeout = std::chrono::seconds(1); }
  const testing::TestDir root_{"download-test"};
  DownloadSettings settings_;
  TestHttpServer server_;
};

TEST_F(DownloadTest, StoresTheBodyAndReportsLengthAndBytes) {
  const std::string body(70000, 'b');
  struct Row {
    const char* name;
    bool catalogued, contentLength;
    // Empty when no announcement is expected: the catalog already gave the size, or the server
    // declared none.
    std::optional<std::uint64_t> announced;
  };
  const Row rows[] = {
      {"size catalogued", true, true, std::nullopt},
      {"length from the server", false, true, body.size()},
      {"neither", false, false, std::nullopt},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CannedResponse response;
    response.body = body;
    response.sendContentLength = r.contentLength;
    response.trickleBytes = 8192;
    response.tricklePause = std::chrono::milliseconds(1);
    const std::string path = "/f" + std::to_string(n);
    server_.route(path, response);
    CatalogFile file;
    file.url = server_.url(path);
    file.sha256 = testing::sha256Hex(body);
    if (r.catalogued) file.size = body.size();
    file.path = "f";

    std::optional<std::uint64_t> announced;
    std::uint64_t received = 0;
    int calls = 0;
    const std::string target = root_.path() + "/download-" + std::to_string(n++);
    download("xx", file, target, settings_,
             {[&](std::uint64_t b) { announced = b, ++calls; },
              [&](std::uint64_t b) { received += b; },
              {}});
    EXPECT_EQ(announced, r.announced);
    // The body may arrive in many chunks, but its length may be announced only for the first.
    EXPECT_LE(calls, 1);
    EXPECT_EQ(received, body.size());
    std::string stored;
    ASSERT_EQ(files::readFile(target, stored), 0);
    // Compared as a bool so that a failure does not print both 70000-byte strings.
    EXPECT_EQ(stored == body, true);
  }
}

TEST_F(DownloadTest, RefusesToOverwriteAFile) {
  CannedResponse response;
  response.body = "abc";
  server_.route("/f", response);
  const std::string target = root_.path() + "/taken";
  ASSERT_EQ(files::writeFileSynced(target, "mine"), 0);
  CatalogFile file;
  file.url = server_.url("/f");
  file.sha256 = testing::sha256Hex("abc");
  file.path = "f";
  try {
    download("xx", file, target, settings_, {});
    ADD_FAILURE() << "downloaded";
  } catch (const Error& e) {
    EXPECT_EQ(e.localizedDescription(), "cannot install the xx model: File exists");
  }
  std::string kept;
  ASSERT_EQ(files::readFile(target, kept), 0);
  EXPECT_EQ(kept, "mine");
  // The target is opened before the transfer starts, so the refusal must cost no request.
  EXPECT_EQ(server_.requests("/f"), 0);
}

// A download cut part-way keeps its bytes and the state they came under;
// the next call asks for the rest and ends with the whole file verified, or
// fetches it again whole when the server's answer does not continue it.
TEST_F(DownloadTest, ACutDownloadResumesOrStartsOverAsTheServerAnswers) {
  const std::string v1 = noise(200000, 1), v2 = noise(200000, 2);
  const std::size_t half = v1.size() / 2;
  struct Row {
    const char* name;
    std::string etag;  // of the first answer, and the second's unless changed
    bool honourRange, ignoreIfRange;
    bool changed;               // the file is v2 by the second call
    bool wrongChecksum;         // the catalog's checksum is not the file's
    const char* ifRange;        // what the second request sends, "" for nothing
    std::uint64_t secondBytes;  // sent by the server for the second call
    int requests;               // in all
  };
  const Row rows[] = {
      {"range honoured", "\"v1\"", true, false, false, false, "\"v1\"", v1.size() - half, 2},
      {"weak ETag: no If-Range, the ETag compared", "W/\"v1\"", true, false, false, false, "",
       v1.size() - half, 2},
      {"no ETag: the length compared", "", true, false, false, false, "", v1.size() - half, 2},
      {"range ignored: 200 and the whole file", "\"v1\"", false, false, false, false, "\"v1\"",
       v1.size(), 2},
      {"file changed, If-Range honoured: 200", "\"v1\"", true, false, true, false, "\"v1\"",
       v2.size(), 2},
      {"file changed, If-Range ignored: 206 with a new ETag", "\"v1\"", true, true, true, false,
       "\"v1\"", (v2.size() - half) + v2.size(), 3},
      {"wrong checksum after resuming", "\"v1\"", true, false, false, true, "\"v1\"",
       v1.size() - half, 2},
  };
  int n = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TestHttpServer server;
    CannedResponse first;
    first.body = v1;
    first.etag = r.etag;
    first.cutAfter = half;
    server.route("/f", first);
    CatalogFile file;
    file.url = server.url("/f");
    const std::string& wanted = r.changed ? v2 : v1;
    file.sha256 = testing::sha256Hex(r.wrongChecksum ? "other" : wanted);
    file.size = wanted.size();
    file.path = "f";
    const std::string target = root_.path() + "/resume-" + std::to_string(n++);
    try {
      download("xx", file, target, settings_, {});
      ADD_FAILURE() << "a cut transfer succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), kDownloadFailed);
      EXPECT_EQ(e.localizedDescription(),
                "cannot download the xx model from " + file.url + ": transfer cut short");
    }
    EXPECT_EQ(resumableBytes(target), half);

    CannedResponse second;
    second.body = wanted;
    second.etag = r.changed ? "\"v2\"" : r.etag;
    second.honourRange = r.honourRange;
    second.ignoreIfRange = r.ignoreIfRange;
    server.route("/f", second);
    std::uint64_t received = 0;
    std::optional<Error> failure;
    try {
      download("xx", file, target, settings_, {{}, [&](std::uint64_t b) { received += b; }, {}});
    } catch (const Error& e) {
      failure = e;
    }
    const std::vector<std::string> heads = server.requestHeads();
    ASSERT_GE(heads.size(), 2u);
    EXPECT_TRUE(contains(heads[1], "Range: bytes=" + std::to_string(half) + "-\r\n")) << heads[1];
    if (*r.ifRange)
      EXPECT_TRUE(contains(heads[1], std::string("If-Range: ") + r.ifRange + "\r\n")) << heads[1];
    else
      EXPECT_FALSE(contains(heads[1], "If-Range")) << heads[1];
    EXPECT_EQ(server.requests("/f"), r.requests);
    EXPECT_EQ(server.bytesSent("/f") - half, r.secondBytes);
    EXPECT_EQ(base::entryKind(downloadStatePath(target)), base::FileKind::missing);
    if (r.wrongChecksum) {
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(failure->code(), kDownloadCorrupt);
      EXPECT_TRUE(contains(failure->localizedDescription(), "after resuming"));
      EXPECT_EQ(base::entryKind(target), base::FileKind::missing);  // nothing left to resume
      continue;
    }
    ASSERT_FALSE(failure.has_value()) << failure->localizedDescription();
    std::string stored;
    ASSERT_EQ(files::readFile(target, stored), 0);
    EXPECT_TRUE(stored == wanted);
  }
}

// A stop keeps what arrived. A kept file that is already whole is verified
// with no transfer, and its bytes count as received.
TEST_F(DownloadTest, AStoppedDownloadKeepsItsBytesAndAWholeOneIsOnlyVerified) {
  const std::string body = noise(50000, 3);
  CannedResponse r = TestHttpServer::trickled(body, 10000, std::chrono::milliseconds(1));
  r.etag = "\"e\"";
  server_.route("/f", r);
  CatalogFile file;
  file.url = server_.url("/f");
  file.sha256 = testing::sha256Hex(body);
  file.size = body.size();
  file.path = "f";
  const std::string target = root_.path() + "/whole";
  std::uint64_t received = 0;
  const DownloadObserver stopAtTheEnd{
      {}, [&](std::uint64_t b) { received += b; }, [&] { return received == body.size(); }};
  try {
    download("xx", file, target, settings_, stopAtTheEnd);
    ADD_FAILURE() << "not stopped";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), kInstallAborted);
  }
  EXPECT_EQ(resumableBytes(target), body.size());
  received = 0;
  download("xx", file, target, settings_, {{}, [&](std::uint64_t b) { received += b; }, {}});
  EXPECT_EQ(received, body.size());
  EXPECT_EQ(server_.requests("/f"), 1);
  EXPECT_EQ(resumableBytes(target), 0u);  // no state left: a finished file
}

TEST(HubEnvironmentTest, VariablesAsTheHubClientAndCurlReadThem) {
  struct Row {
    const char* name;
    std::vector<std::pair<const char*, const char*>> set;
    std::string endpoint, token;
    bool offline;
    std::string caBundle, caPath;
  };
  const Row rows[] = {
      {"nothing set", {}, kDefaultHubEndpoint, "", false, "", ""},
      {"an endpoint with a trailing slash, a token, offline",
       {{"HF_ENDPOINT", "http://127.0.0.1:9/"}, {"HF_TOKEN", "t0k"}, {"HF_HUB_OFFLINE", "1"}},
       "http://127.0.0.1:9",
       "t0k",
       true,
       "",
       ""},
      {"offline words", {{"HF_HUB_OFFLINE", "TRUE"}}, kDefaultHubEndpoint, "", true, "", ""},
      {"not offline", {{"HF_HUB_OFFLINE", "0"}}, kDefaultHubEndpoint, "", false, "", ""},
      {"OpenSSL's pair",
       {{"SSL_CERT_FILE", "/c.pem"}, {"SSL_CERT_DIR", "/certs"}},
       kDefaultHubEndpoint,
       "",
       false,
       "/c.pem",
       "/certs"},
      {"CURL_CA_BUNDLE wins over both",
       {{"CURL_CA_BUNDLE", "/b.pem"}, {"SSL_CERT_FILE", "/c.pem"}, {"SSL_CERT_DIR", "/certs"}},
       kDefaultHubEndpoint,
       "",
       false,
       "/b.pem",
       ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ScopedEnvironment env;
    testing::unsetHubVariables(env);
    for (const auto& [name, value] : r.set) env.set(name, value);
    const HubEnvironment hub = hubEnvironment();
    EXPECT_EQ(hub.endpoint, r.endpoint);
    EXPECT_EQ(hub.token, r.token);
    EXPECT_EQ(hub.offline, r.offline);
    EXPECT_EQ(hub.caBundle, r.caBundle);
    EXPECT_EQ(hub.caPath, r.caPath);
    EXPECT_EQ(hubFileUrl("openai/whisper-small", "model.safetensors"),
              r.endpoint + "/openai/whisper-small/resolve/main/model.safetensors");
  }
  HubEnvironment hub;
  EXPECT_EQ(hubFileUrl(hub, "org/m", "sub dir/a+b.json"),
            "https://huggingface.co/org/m/resolve/main/sub%20dir/a%2Bb.json");
}

// HF_TOKEN goes to the hub's origin as a bearer token, and nowhere else:
// not to a redirect target on another host, not to another server, not
// into an error's text or a file beside the download.
TEST_F(DownloadTest, TheTokenGoesToTheHubAlone) {
  const std::string token = "hf_secret_4711";
  const std::string body = noise(40000, 4);
  TestHttpServer elsewhere("localhost");  // another host, the same loopback address
  CannedResponse blob;
  blob.body = body;
  blob.etag = "\"b\"";
  blob.cutAfter = 1000;
  elsewhere.route("/blob", blob);
  server_.route("/org/m/resolve/main/f", TestHttpServer::redirectTo(elsewhere.url("/blob")));
  settings_.hub.endpoint = "http://127.0.0.1:" + std::to_string(server_.port());
  settings_.hub.token = token;
  CatalogFile file;
  file.url = hubFileUrl(settings_.hub, "org/m", "f");
  file.sha256 = testing::sha256Hex(body);
  file.size = body.size();
  file.path = "f";
  const std::string target = root_.path() + "/f";
  try {
    download("xx", file, target, settings_, {});
    ADD_FAILURE() << "a cut transfer succeeded";
  } catch (const Error& e) {
    EXPECT_FALSE(contains(e.localizedDescription(), token)) << e.localizedDescription();
  }
  const std::vector<std::string> hub = server_.requestHeads();
  ASSERT_EQ(hub.size(), 1u);
  EXPECT_TRUE(contains(hub[0], "Authorization: Bearer " + token + "\r\n")) << hub[0];
  for (const std::string& head : elsewhere.requestHeads()) {
    EXPECT_FALSE(contains(head, token)) << head;
    EXPECT_FALSE(contains(head, "Authorization")) << head;
  }
  for (const std::string& name : testing::listDir(root_.path())) {
    std::string text;
    ASSERT_EQ(files::readFile(root_.path() + "/" + name, text), 0);
    EXPECT_FALSE(contains(text, token)) << name;
  }
  // A server that is not the hub never gets it.
  blob.cutAfter = std::string::npos;
  elsewhere.route("/direct", blob);
  file.url = elsewhere.url("/direct");
  download("xx", file, root_.path() + "/g", settings_, {});
  for (const std::string& head : elsewhere.requestHeads()) EXPECT_FALSE(contains(head, token));
}

// A hub endpoint may carry a user and password (a mirror behind basic
// authentication); no message names them, whichever way the transfer fails.
TEST_F(DownloadTest, TheEndpointsCredentialsStayOutOfMessages) {
  const std::string body = noise(30000, 8);
  CannedResponse cut;
  cut.body = body;
  cut.cutAfter = 1000;
  server_.route("/org/m/resolve/main/cut", cut);
  settings_.hub.endpoint = "http://mirror:s3cret-pw@127.0.0.1:" + std::to_string(server_.port());
  const struct {
    const char* file;
    const char* cause;
  } rows[] = {{"missing", ": HTTP 404"}, {"cut", ": transfer cut short"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    CatalogFile file;
    file.url = hubFileUrl(settings_.hub, "org/m", row.file);
    file.sha256 = testing::sha256Hex(body);
    file.size = body.size();
    file.path = row.file;
    try {
      download("xx", file, root_.path() + "/" + row.file, settings_, {});
      ADD_FAILURE() << "the download succeeded";
    } catch (const Error& e) {
      const std::string message = e.localizedDescription();
      EXPECT_FALSE(contains(message, "s3cret-pw")) << message;
      EXPECT_FALSE(contains(message, "mirror:")) << message;
      EXPECT_TRUE(contains(message, "http://127.0.0.1:" + std::to_string(server_.port()) +
                                        "/org/m/resolve/main/" + row.file + row.cause))
          << message;
    }
  }
}

// libcurl reads the proxy variables itself: a transfer goes through the
// proxy they name, unless no_proxy names its host.
TEST_F(DownloadTest, TheProxyVariablesApply) {
  const std::string body = noise(20000, 6);
  CannedResponse r;
  r.body = body;
  // A proxy is asked for the whole URL; the loopback server plays one.
  server_.route("http://hub.invalid/f", r);
  CatalogFile file;
  file.url = "http://hub.invalid/f";
  file.sha256 = testing::sha256Hex(body);
  file.size = body.size();
  file.path = "f";
  ScopedEnvironment env;
  env.set("http_proxy", server_.url(""));
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", nullptr);
  download("xx", file, root_.path() + "/via-proxy", settings_, {});
  EXPECT_EQ(server_.requests("http://hub.invalid/f"), 1);
  env.set("no_proxy", "hub.invalid");
  EXPECT_THROW(download("xx", file, root_.path() + "/direct", settings_, {}), Error);
  EXPECT_EQ(server_.requests("http://hub.invalid/f"), 1);
}

TEST_F(DownloadTest, OfflineTouchesNothing) {
  server_.route("/f", CannedResponse{});
  settings_.hub.offline = true;
  CatalogFile file;
  file.url = server_.url("/f");
  file.sha256 = testing::sha256Hex("");
  file.path = "f";
  const std::string target = root_.path() + "/f";
  try {
    download("xx", file, target, settings_, {});
    ADD_FAILURE() << "downloaded while offline";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), kDownloadOffline);
    EXPECT_TRUE(contains(e.localizedDescription(), "HF_HUB_OFFLINE"));
  }
  EXPECT_EQ(server_.requests("/f"), 0);
  EXPECT_EQ(base::entryKind(target), base::FileKind::missing);
}

// A server vouched for by a private CA is reached when the CA is given as
// curl takes it (a bundle file or a hashed directory), refused otherwise;
// and a redirect from https to http is refused.
TEST_F(DownloadTest, PrivateCertificateAuthorityAndNoDowngrade) {
  const testing::PrivateCa ca = testing::makePrivateCa(root_.path());
  ASSERT_TRUE(ca.made) << "the openssl command could not make the test's certificates";
  TestHttpServer secure(ca.server);
  const std::string body = noise(30000, 5);
  CannedResponse r;
  r.body = body;
  secure.route("/f", r);
  server_.route("/plain", r);
  secure.route("/down", TestHttpServer::redirectTo(server_.url("/plain")));
  struct Row {
    const char* name;
    std::string caBundle, caPath, path;
    const char* error;  // part of the error's text, or nullptr for success
  };
  const Row rows[] = {
      {"libcurl's own authorities", "", "", "/f", "certificate"},
      {"the CA as a bundle (CURL_CA_BUNDLE, SSL_CERT_FILE)", ca.caFile, "", "/f", nullptr},
      {"the CA in a hashed directory (SSL_CERT_DIR)", "", ca.hashedDir, "/f", nullptr},
      {"https redirected to http", ca.caFile, "", "/down",
       "a redirect from https to another protocol is refused"},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    settings_.hub.caBundle = row.caBundle;
    settings_.hub.caPath = row.caPath;
    CatalogFile file;
    file.url = secure.url(row.path);
    file.sha256 = testing::sha256Hex(body);
    file.size = body.size();
    file.path = "f";
    const std::string target = root_.path() + "/tls-" + std::to_string(n++);
    try {
      download("xx", file, target, settings_, {});
      EXPECT_EQ(row.error, nullptr);
      std::string stored;
      ASSERT_EQ(files::readFile(target, stored), 0);
      EXPECT_TRUE(stored == body);
    } catch (const Error& e) {
      ASSERT_NE(row.error, nullptr) << e.localizedDescription();
      EXPECT_EQ(e.code(), kDownloadFailed);
      EXPECT_TRUE(contains(e.localizedDescription(), row.error)) << e.localizedDescription();
      EXPECT_EQ(base::entryKind(target), base::FileKind::missing);
    }
  }
  EXPECT_EQ(server_.requests("/plain"), 0);
}

}  // namespace
}  // namespace clipwright::linux_platform
