/*
 * Runs download() against a local HTTP server, with files in a temporary directory. One test
 * checks the stored bytes and the observer's calls for each way a length can be known; the other
 * checks that an existing file stops the download before the server is asked.
 */
#include "platform/linux/assets/download.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>

#include "platform/error.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/test_archive.h"
#include "platform/linux/assets/test_dir.h"
#include "platform/linux/assets/test_http_server.h"

namespace clipwright::linux_platform {
namespace {

using testing::CannedResponse;
using testing::TestHttpServer;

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

}  // namespace
}  // namespace clipwright::linux_platform
