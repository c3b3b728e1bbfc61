// Stopping installs: in flight from another thread, and part-way through
// each long step after the downloads.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include "platform/linux/assets/installer_test_fixture.h"

namespace clipwright::linux_platform {
namespace {

// Another thread stops installs in flight: each ends in its own error with
// its working directory gone by the time abort() returns.
TEST_F(InstallerTest, AbortStopsAnInstallInFlight) {
  struct Row {
    const char* name;
    CannedResponse response;
    bool holdLock;  // another install holds the tag's lock
  };
  CannedResponse stalled, trickling;
  stalled.body = trickling.body = archive_;
  stalled.stallAfterHeaders = true;
  trickling.trickleBytes = 64;
  trickling.tricklePause = std::chrono::milliseconds(10);
  const Row rows[] = {
      {"server silent after the headers", stalled, false},
      {"body trickling in", trickling, false},
      {"waiting for another install's lock", trickling, true},
  };
  options_.stallTimeout = std::chrono::seconds(30);  // the abort must not wait for it
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TestHttpServer server;
    server.route("/model.tar.gz", r.response);
    ASSERT_EQ(files::makeDirectories(store_), 0);
    int held = -1;
    if (r.holdLock) {
      held = ::open((store_ + "/.lock-" + kTag).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      ASSERT_EQ(::flock(held, LOCK_EX), 0);
    }
    InstallAbort abort;
    Progress progress;
    std::optional<Error> error;
    std::thread installer([&] {
      try {
        installModels(store_, {entryFor(kTag, server.url("/model.tar.gz"), archive_)}, options_,
                      progress, &abort);
      } catch (const Error& e) {
        error = e;
      }
    });
    // Under way: the request has reached the server, or the lock is waited for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((r.holdLock ? listDir(store_).empty() : server.requests("/model.tar.gz") == 0) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));

    EXPECT_TRUE(abort.abort(std::chrono::milliseconds(2000)));
    expectNoPartialModel();  // already, not only once the thread is joined
    installer.join();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), kInstallAborted);
    EXPECT_EQ(error->localizedDescription(), "cannot install the xx-XX model: interrupted");
    EXPECT_LT(progress.fractionCompleted(), 1.0);

    // Aborted stays aborted: a later install stops before any request.
    const int before = server.requests("/model.tar.gz");
    EXPECT_THROW(installModels(store_, {entryFor(kTag, server.url("/model.tar.gz"), archive_)},
                               options_, progress, &abort),
                 Error);
    EXPECT_EQ(server.requests("/model.tar.gz"), before);
    if (held >= 0) ::close(held);
    files::removeTree(store_);
  }
}

// A stop request that comes part-way through one of the long steps after
// the downloads ends that step at once: the install reports the abort and
// leaves nothing in the store. Each row names a step and what shows in the
// working directory while that step, and no other, is under way.
TEST_F(InstallerTest, AStopPartWayThroughALongStepRemovesEverything) {
  // The model's language model: 6 MiB fetched gzipped in three parts,
  // joined, decompressed, hashed and flushed with the rest of the model.
  const std::string gz = testing::gzipBytes(randomBytes(6 << 20, 7));
  const std::vector<std::string> pieces = testing::splitBytes(gz, 3);
  serveHealthy();
  CatalogEntry e = entryFor(kTag, server_.url("/model.tar.gz"), archive_);
  CatalogFile lm;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    CannedResponse r;
    r.body = pieces[i];
    server_.route("/lm.gz.part-" + std::to_string(i), r);
    lm.parts.push_back(
        {server_.url("/lm.gz.part-" + std::to_string(i)), sha256Hex(pieces[i]), pieces[i].size()});
  }
  lm.decompress = Decompression::gzip;
  lm.path = "big.lm";
  e.files.push_back(lm);
  e.languageModel = "big.lm";

  // The install's working directory, once there is one.
  const auto work = [this]() -> std::string {
    for (const std::string& name : listDir(store_))
      if (name.rfind(".partial-", 0) == 0) return store_ + "/" + name;
    return "";
  };
  const auto exists = [](const std::string& path) {
    return base::entryKind(path) != base::FileKind::missing;
  };
  struct Row {
    const char* step;
    // Downloads 1..3 are the parts; "joined-1" is made from them and removed
    // once it is decompressed; the manifest is written after the hashing.
    std::function<bool(const std::string& work)> underWay;
  };
  const Row rows[] = {
      {"joining the parts",
       [&](const std::string& w) { return exists(w + "/joined-1") && exists(w + "/download-3"); }},
      {"decompressing",
       [&](const std::string& w) {
         return exists(w + "/decompressed-1") && exists(w + "/joined-1");
       }},
      {"flushing at the commit",
       [&](const std::string& w) { return exists(w + "/model/" + kManifestName); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.step);
    int asked = 0;
    const std::function<bool()> stop = [&] {
      if (asked >= 2) return true;
      const std::string w = work();
      // The second ask within the step: one block of it is done.
      if (!w.empty() && r.underWay(w)) ++asked;
      return asked >= 2;
    };
    Progress progress;
    std::optional<Error> error;
    try {
      installModels(store_, {e}, options_, progress, stop);
    } catch (const Error& caught) {
      error = caught;
    }
    ASSERT_TRUE(error.has_value()) << "installed";
    EXPECT_GE(asked, 2);
    EXPECT_EQ(error->code(), kInstallAborted);
    EXPECT_EQ(error->localizedDescription(), "cannot install the xx-XX model: interrupted");
    expectNoPartialModel();
  }
  // Unstopped, the same install succeeds.
  const auto error = install({e});
  ASSERT_FALSE(error.has_value()) << error->localizedDescription();
  EXPECT_EQ(base::fileSize(store_ + "/" + kTag + "/big.lm"), std::uint64_t{6} << 20);
}

}  // namespace
}  // namespace clipwright::linux_platform
