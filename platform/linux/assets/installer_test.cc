// Installs that succeed or fail whole: every fault of a download or of the
// files it places, redirects, files in folders, progress.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "platform/linux/assets/installer_test_fixture.h"

namespace clipwright::linux_platform {
namespace {

// The address is zeroed, so the bind asks for port 0 and the kernel picks a free one, which
// getsockname() then reads back. The socket never listens and is closed before returning, so a
// connection to that port is refused.
int unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The kernel fills in the port in network byte order.
  return ntohs(addr.sin_port);
}

// The weights' place in the entry.
CatalogFile& weights(CatalogEntry& e) { return e.files.back(); }

// Serves the fake model with `weightsResponse` for its weights.
void serveWith(TestHttpServer& s, CannedResponse weightsResponse) {
  // serveModel() routes the weights too, so the special response has to be routed after it to be
  // the one in force.
  serveModel(s);
  s.route(kWeights, std::move(weightsResponse));
}

CannedResponse body(const std::string& bytes) {
  CannedResponse r;
  r.body = bytes;
  return r;
}

// One row of the fault table: how to provoke a fault, and the error the install must end with.
struct FaultCase {
  const char* name;
  // Sets up the server and the entry; returns the expected message, in which
  // "$URL" stands for the weights' URL.
  std::function<std::string(TestHttpServer&, CatalogEntry&)> arrange;
  std::int64_t code;
  // Set when the end of the message is not fixed; the expected text then only has to begin it.
  bool prefixOnly = false;
};

// Each row gets its own server and entry, but all share the fixture's store. After the fault, a
// healthy install into that same store shows that whatever the failure left there does not get in
// the way.
TEST_F(InstallerTest, EachFaultEndsInOneErrorAndNoPartialModel) {
  const std::string w = fakeModelFiles().back().bytes;
  const std::vector<FaultCase> cases = {
      {"404",
       [](TestHttpServer& s, CatalogEntry&) {
         serveModel(s);
         CannedResponse r;
         r.status = 404;
         r.body = "not here";
         s.route(kWeights, r);
         return "cannot download the whisper-fake model from $URL: HTTP 404";
       },
       kDownloadFailed},
      {"server error after a redirect",
       [](TestHttpServer& s, CatalogEntry&) {
         serveWith(s, TestHttpServer::redirectTo("/broken"));
         CannedResponse r;
         r.status = 500;
         r.body = "oops";
         s.route("/broken", r);
         return "cannot download the whisper-fake model from $URL: HTTP 500";
       },
       kDownloadFailed},
      {"body cut short",
       [w](TestHttpServer& s, CatalogEntry&) {
         CannedResponse r = body(w);
         // Half of the 5000 bytes arrive, 2500, so the transfer ends before the length the server
         // declared.
         r.cutAfter = w.size() / 2;
         serveWith(s, r);
         return "cannot download the whisper-fake model from $URL: transfer cut short";
       },
       kDownloadFailed},
      {"body cut short without a length",
       [w](TestHttpServer& s, CatalogEntry&) {
         CannedResponse r = body(w);
         // With no declared length, the closed connection looks like a normal end of the body. The
         // shortfall shows only against the catalogued size, 100 bytes against 5000, so the error
         // is kDownloadCorrupt and not kDownloadFailed.
         r.sendContentLength = false;
         r.cutAfter = 100;
         serveWith(s, r);
         return "the whisper-fake model download is corrupt: 100 bytes, expected " +
                std::to_string(w.size());
       },
       kDownloadCorrupt},
      {"longer than catalogued",
       [w](TestHttpServer& s, CatalogEntry& e) {
         serveWith(s, body(w));
         // One byte too many: the catalog says 4999 and the server sends 5000. The message gives
         // the limit, not the length received.
         weights(e).size = w.size() - 1;
         return "the whisper-fake model download is corrupt: more than the expected " +
                std::to_string(w.size() - 1) + " bytes";
       },
       kDownloadCorrupt},
      {"wrong checksum",
       [w](TestHttpServer& s, CatalogEntry& e) {
         serveWith(s, body(w));
         // The size still matches, so only the digest can give the download away. It is changed
         // before the message below is built, since the message quotes it.
         weights(e).sha256 = sha256Hex("something else");
         return "the whisper-fake model download is corrupt: SHA-256 " + sha256Hex(w) +
                ", expected " + weights(e).sha256;
       },
       kDownloadCorrupt},
      {"stall after headers",
       [w](TestHttpServer& s, CatalogEntry&) {
         CannedResponse r = body(w);
         r.stallAfterHeaders = true;
         serveWith(s, r);
         return "cannot download the whisper-fake model from $URL: transfer stalled";
       },
       kDownloadFailed},
      {"trickle below 1 KiB/s",
       [](TestHttpServer& s, CatalogEntry& e) {
         CannedResponse r = body(randomBytes(40000, 3));
         // 100 bytes every 200 ms is 500 bytes a second. Each pause is shorter than the fixture's
         // stall timeout of one second, so it is the low rate and not silence that has to end the
         // transfer; the whole body would take 80 seconds.
         r.trickleBytes = 100;
         r.tricklePause = std::chrono::milliseconds(200);
         // The entry is made to match the new body, so neither size nor checksum can be the reason
         // for the failure.
         weights(e).sha256 = sha256Hex(r.body);
         weights(e).size = r.body.size();
         serveWith(s, r);
         return "cannot download the whisper-fake model from $URL: transfer stalled";
       },
       kDownloadFailed},
      {"declared length larger than the free space",
       [w](TestHttpServer& s, CatalogEntry& e) {
         CannedResponse r = body(w);
         // The server's own length is turned off so that the false one below is the only
         // Content-Length sent.
         r.sendContentLength = false;
         r.headers = {{"Content-Length", "1000000000000000000"}};
         serveWith(s, r);
         // Without a catalogued size, the announced length is the only figure to hold against the
         // free space.
         weights(e).size.reset();
         return "cannot install the whisper-fake model: No space left on device (the server "
                "announces 1000000000000000000 bytes, ";
       },
       kInstallFailed, true},
      {"response header too large",
       [w](TestHttpServer& s, CatalogEntry&) {
         CannedResponse r = body(w);
         r.headers = {{"X-Padding", std::string(4 << 20, 'p')}};
         serveWith(s, r);
         return "cannot download the whisper-fake model from $URL: the server's response header "
                "is too large";
       },
       kDownloadFailed},
      {"a file name too long for the file system",
       [](TestHttpServer& s, CatalogEntry& e) {
         // Common Linux file systems allow 255 bytes in a name. The file is served with a matching
         // size and digest, so only its name can fail.
         const std::string name(300, 'n');
         serveModel(s);
         s.route(hubPath(name), body("x"));
         e.files.push_back(CatalogFile{"", sha256Hex("x"), 1, name});
         return "cannot install the whisper-fake model: File name too long";
       },
       kInstallFailed},
      {"two files at one path",
       [](TestHttpServer& s, CatalogEntry& e) {
         serveModel(s);
         // The copy has the same digest and size as the first config.json; only the shared path is
         // at fault.
         e.files.push_back(e.files.front());
         return "cannot install the whisper-fake model: it would hold a second file at "
                "\"config.json\"";
       },
       kArchiveUnsafe},
  };

  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    useHub(server);
    CatalogEntry entry = entryFor(kTag);
    std::string expected = c.arrange(server, entry);
    // The server's address is known only at run time, so the placeholder is filled in here. Rows
    // without it keep their text as it is.
    if (const auto at = expected.find("$URL"); at != std::string::npos)
      expected.replace(at, 4, server.url(kWeights));

    const auto error = install({entry});
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->domain(), kAssetDomain);
    EXPECT_EQ(error->code(), c.code);
    if (c.prefixOnly)
      EXPECT_EQ(error->localizedDescription().rfind(expected, 0), 0u)
          << error->localizedDescription();
    else
      EXPECT_EQ(error->localizedDescription(), expected);
    expectNoPartialModel();

    // The same store then takes a healthy install.
    TestHttpServer healthy;
    serveModel(healthy);
    // HF_ENDPOINT still names the faulty server until this call.
    useHub(healthy);
    EXPECT_FALSE(install({entryFor(kTag)}).has_value());
    expectInstalledFakeModel();
    // The next row expects no model directory after its fault, so the one just installed has to
    // go.
    files::removeTree(store_);
  }
}

// A hub that cannot be reached fails the install with the cause, naming
// the file's URL.
TEST_F(InstallerTest, AHubThatRefusesConnectionsFailsTheInstall) {
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(unusedPort());
  // Replaces the address of the fixture's server that SetUp() put there.
  env_.set("HF_ENDPOINT", endpoint);
  const auto error = install({entryFor(kTag)});
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code(), kDownloadFailed);
  // config.json comes first in the entry, so its URL is the one named.
  EXPECT_EQ(error->localizedDescription(), "cannot download the whisper-fake model from " +
                                               endpoint + hubPath("config.json") +
                                               ": Connection refused");
  expectNoPartialModel();
}

TEST_F(InstallerTest, RedirectsAreFollowedUpToTheLimit) {
  options_.maxRedirects = 3;
  struct Row {
    int hops;
    bool ok;
  };
  for (const Row r : {Row{0, true}, Row{1, true}, Row{3, true}, Row{4, false}}) {
    SCOPED_TRACE(r.hops);
    TestHttpServer server;
    useHub(server);
    serveModel(server);
    server.route("/final", body(fakeModelFiles().back().bytes));
    std::string first = "/final";
    // The chain is built backwards from its end. For 3 hops, /hop3 leads to /final, /hop2 to
    // /hop3, and the weights' path to /hop2. Odd steps answer 302 and even ones 301, so both kinds
    // are followed.
    for (int i = r.hops; i > 0; --i) {
      const std::string from = i == 1 ? kWeights : "/hop" + std::to_string(i);
      server.route(from, TestHttpServer::redirectTo(server.url(first), i % 2 ? 302 : 301));
      first = from;
    }
    if (r.hops == 0) server.route(kWeights, body(fakeModelFiles().back().bytes));
    const auto error = install({entryFor(kTag)});
    if (r.ok) {
      EXPECT_FALSE(error.has_value()) << error->localizedDescription();
      expectInstalledFakeModel();
    } else {
      ASSERT_TRUE(error.has_value());
      // The error names the URL the install asked for first, not the hop where it gave up.
      EXPECT_EQ(error->localizedDescription(), "cannot download the whisper-fake model from " +
                                                   server.url(kWeights) + ": too many redirects");
      expectNoPartialModel();
      // With 4 hops the fourth redirect is received but not followed, so its target is never
      // requested.
      EXPECT_EQ(server.requests("/final"), 0);
    }
    files::removeTree(store_);
  }
}

// Files in folders of the repository land in the same folders of the model,
// a file without a catalogued size is taken at the server's length, and the
// manifest records every one.
TEST_F(InstallerTest, FilesInFoldersAndWithoutSizesMakeOneModel) {
  const std::vector<FakeFile> files = {
      {"config.json", "{}"}, {"tokenizer/vocab.json", "{\"b\": 1}"}, {"a/b/c.bin", "abc"}};
  serveModel(server_, kRepo, files);
  CannedResponse unsized = body("abc");
  unsized.sendContentLength = false;
  server_.route(hubPath("a/b/c.bin"), unsized);
  CatalogEntry e = entryFor("whisper-folders", kRepo, files);
  // Now neither the catalog nor the response header gives this file's length; the 3 bytes recorded
  // below can only come from the body received.
  e.files[2].size.reset();
  const auto error = install({e});
  ASSERT_FALSE(error.has_value()) << error->localizedDescription();
  const auto model = storedWhisperModel(store_, "whisper-folders");
  ASSERT_TRUE(model.has_value());
  const std::string root = store_ + "/whisper-folders";
  ASSERT_EQ(model->digests.size(), 3u);
  EXPECT_EQ(model->digests[1].path, root + "/tokenizer/vocab.json");
  EXPECT_EQ(model->digests[2].path, root + "/a/b/c.bin");
  EXPECT_EQ(model->digests[2].size, 3u);
  // Only the top level is listed. Besides the served files and their folders it may hold just
  // clipwright-model.json, so a leftover working file would fail here.
  EXPECT_EQ(listDir(root),
            (std::vector<std::string>{"a", "clipwright-model.json", "config.json", "tokenizer"}));
}

TEST_F(InstallerTest, ProgressRisesToOneOverSeveralModels) {
  // Two models, one with catalogued sizes and one without, trickled so that
  // the sampler sees the fraction on its way.
  serveModel(server_, "test/a");
  serveModel(server_, "test/b");
  const std::string& w = fakeModelFiles().back().bytes;
  // 5000 bytes in pieces of 256 make 20 pieces, about 0.4 seconds for each model. That leaves time
  // for many samples at 2 ms, and at roughly 12 KB a second it stays well above the rate that
  // counts as a stall.
  const CannedResponse slow = TestHttpServer::trickled(w, 256, std::chrono::milliseconds(20));
  server_.route(hubPath("model.safetensors", "test/a"), slow);
  server_.route(hubPath("model.safetensors", "test/b"), slow);
  const std::vector<CatalogEntry> entries = {
      entryFor("whisper-a", "test/a", fakeModelFiles(), true),
      entryFor("whisper-b", "test/b", fakeModelFiles(), false)};
  Progress progress;
  std::atomic<bool> done{false};
  // Only the sampler touches this until join(); the checks read it afterwards, so it needs no
  // lock.
  std::vector<double> seen;
  std::thread sampler([&] {
    while (!done.load()) {
      seen.push_back(progress.fractionCompleted());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  // Called directly, not through install(), because that keeps its Progress to itself and the
  // sampler needs to read it.
  installModels(store_, entries, options_, progress);
  const double final = progress.fractionCompleted();
  done = true;
  sampler.join();
  EXPECT_EQ(final, 1.0);
  ASSERT_GT(seen.size(), 10u);
  // Equal neighbours are allowed, since many samples fall between two updates.
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LE(seen[i - 1], seen[i]) << "sample " << i;
  const auto between =
      std::count_if(seen.begin(), seen.end(), [](double f) { return f > 0.05 && f < 0.95; });
  EXPECT_GT(between, 5);
  // Never 1.0 before the last model is in place: at most the final samples are.
  const auto firstOne = std::find(seen.begin(), seen.end(), 1.0);
  EXPECT_TRUE(std::all_of(firstOne, seen.end(), [](double f) { return f == 1.0; }));
  EXPECT_TRUE(storedWhisperModel(store_, "whisper-a") && storedWhisperModel(store_, "whisper-b"));
}

}  // namespace
}  // namespace clipwright::linux_platform
