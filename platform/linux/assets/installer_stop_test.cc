// Stopping installs: in flight from another thread, and part-way through
// the flush at the commit.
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
  stalled.body = trickling.body = fakeModelFiles().back().bytes;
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
    useHub(server);
    serveModel(server);
    server.route(kWeights, r.response);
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
        installModels(store_, {entryFor(kTag)}, options_, progress, &abort);
      } catch (const Error& e) {
        error = e;
      }
    });
    // Under way: the request has reached the server, or the lock is waited for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((r.holdLock ? listDir(store_).empty() : server.requests(kWeights) == 0) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));

    EXPECT_TRUE(abort.abort(std::chrono::milliseconds(2000)));
    expectNoPartialModel();  // already, not only once the thread is joined
    installer.join();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), kInstallAborted);
    EXPECT_EQ(error->localizedDescription(), "cannot install the whisper-fake model: interrupted");
    EXPECT_LT(progress.fractionCompleted(), 1.0);

    // Aborted stays aborted: a later install stops before any request.
    const int before = server.requests(kWeights);
    EXPECT_THROW(installModels(store_, {entryFor(kTag)}, options_, progress, &abort), Error);
    EXPECT_EQ(server.requests(kWeights), before);
    if (held >= 0) ::close(held);
    files::removeTree(store_);
  }
}

// A stop request that comes while the model is flushed at its commit ends
// it at once: the install reports the abort and leaves nothing in the store.
TEST_F(InstallerTest, AStopWhileTheModelIsFlushedRemovesEverything) {
  // Weights of 6 MiB, flushed in several blocks.
  std::vector<FakeFile> model = fakeModelFiles();
  model.back().bytes = randomBytes(6 << 20, 7);
  serveModel(server_, kRepo, model);
  const CatalogEntry e = entryFor(kTag, kRepo, model);

  // The install's working directory, once there is one.
  const auto work = [this]() -> std::string {
    for (const std::string& name : listDir(store_))
      if (name.rfind(".partial-", 0) == 0) return store_ + "/" + name;
    return "";
  };
  int asked = 0;
  const std::function<bool()> stop = [&] {
    if (asked >= 2) return true;
    const std::string w = work();
    // The manifest is written before the flush: the second ask after it
    // comes within the flush, one block of it done.
    if (!w.empty() && base::entryKind(w + "/model/" + kManifestName) != base::FileKind::missing)
      ++asked;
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
  EXPECT_EQ(error->localizedDescription(), "cannot install the whisper-fake model: interrupted");
  expectNoPartialModel();

  // Unstopped, the same install succeeds.
  const auto installed = install({e});
  ASSERT_FALSE(installed.has_value()) << installed->localizedDescription();
  EXPECT_EQ(base::fileSize(store_ + "/" + kTag + "/model.safetensors"), std::uint64_t{6} << 20);
}

}  // namespace
}  // namespace clipwright::linux_platform
