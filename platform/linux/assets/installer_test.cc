// Installs that succeed or fail whole: every fault of a download or of the
// archive, redirects, several files to one model, progress, the language
// model's conversion.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "platform/linux/assets/installer_test_fixture.h"

namespace clipwright::linux_platform {
namespace {

// Runs the installer against local HTTP servers and compares the outcome with an exact error or
// with the files found in the store. The fault table holds one callback per case; it bends a fresh
// server and catalogue entry and returns the expected message, then one loop installs, checks the
// error and proves the store still takes a healthy model. The other tests build their own routes
// and entries for redirects, mixed files, progress and conversion. The tests share the fixture's
// store, options and archive, so a test that installs one tag repeatedly must remove the store
// between successes, or the later install finds the model present and downloads nothing.
int unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port stays zero from the initialisation above, which makes the kernel pick a free one at
  // bind.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// "dir/dir/…/dir", `levels` components.
std::string deepPath(int levels) {
  // The first component has no slash before it, so the result is a relative path: deepPath(3)
  // gives "dir/dir/dir". At 2000 levels it is 7999 characters long, beyond the 4096 of Linux's
  // PATH_MAX.
  std::string p = "dir";
  for (int i = 1; i < levels; ++i) p += "/dir";
  return p;
}

struct FaultCase {
  const char* name;
  // Sets up the server and the entry; returns the expected message, in which
  // "$URL" stands for the entry's URL.
  std::function<std::string(TestHttpServer&, CatalogEntry&, const std::string& archive)> arrange;
  // The error code tells apart failures whose messages look alike: a transfer that broke, bytes
  // that do not match the catalogue, an archive that is refused, or a local failure to install.
  std::int64_t code;
  // Set where the message goes on with details the test does not pin down; only its beginning is
  // then compared.
  bool prefixOnly = false;
};

// Every row starts from an entry that matches the healthy archive and changes only what its fault
// needs. To add a row, keep the other checks satisfied, or an earlier one fails first and hides
// the fault meant.
TEST_F(InstallerTest, EachFaultEndsInOneErrorAndNoPartialModel) {
  using T = ArchiveItem::Type;
  // Builds an arrange step that serves a complete model with extra entries appended, so the extra
  // entries are the only reason to refuse it. The list is captured by value because the returned
  // lambda outlives this call.
  auto withItems = [](std::vector<ArchiveItem> extra) {
    return [extra](TestHttpServer& s, CatalogEntry& e, const std::string&) {
      auto items = fakeModelItems("pkg");
      items.insert(items.end(), extra.begin(), extra.end());
      CannedResponse r;
      r.body = makeTar(items);
      s.route("/model.tar.gz", r);
      // The digest and size are taken from the new archive; with the old ones the install would
      // end as a corrupt download before reaching the entries under test.
      e.files[0].sha256 = sha256Hex(r.body);
      e.files[0].size = r.body.size();
      // The callers of this step supply the message themselves and ignore this empty one.
      return std::string();
    };
  };
  // Joins an archive with extra entries to the message it must cause. The inner step is stored in
  // the closure by value, so the rows stay valid after this helper returns.
  auto unsafe = [&](std::vector<ArchiveItem> extra, std::string message) {
    return
        [w = withItems(extra), message](TestHttpServer& s, CatalogEntry& e, const std::string& a) {
          w(s, e, a);
          return message;
        };
  };
  const std::vector<FaultCase> cases = {
      {"404",
       [](TestHttpServer&, CatalogEntry&, const std::string&) {
         // No route is set up here, so the request for the model meets a server that does not know
         // the path.
         return "cannot download the xx-XX model from $URL: HTTP 404";
       },
       kDownloadFailed},
      {"server error after a redirect",
       [](TestHttpServer& s, CatalogEntry&, const std::string&) {
         s.route("/model.tar.gz", TestHttpServer::redirectTo("/broken"));
         CannedResponse r;
         r.status = 500;
         r.body = "oops";
         s.route("/broken", r);
         // The message names the catalogued URL although the failing answer came from the
         // redirect's target.
         return "cannot download the xx-XX model from $URL: HTTP 500";
       },
       kDownloadFailed},
      {"connection refused",
       [](TestHttpServer&, CatalogEntry& e, const std::string&) {
         // The URL is changed before the loop expands $URL, so the expected message carries the
         // unused port too.
         e.files[0].url = "http://127.0.0.1:" + std::to_string(unusedPort()) + "/model.tar.gz";
         return "cannot download the xx-XX model from $URL: Connection refused";
       },
       kDownloadFailed},
      {"body cut short",
       [](TestHttpServer& s, CatalogEntry&, const std::string& a) {
         CannedResponse r;
         r.body = a;
         // The server still declares the full length, so the client itself notices the missing
         // half and the transfer counts as failed.
         r.cutAfter = a.size() / 2;
         s.route("/model.tar.gz", r);
         return "cannot download the xx-XX model from $URL: transfer cut short";
       },
       kDownloadFailed},
      {"body cut short without a length",
       [](TestHttpServer& s, CatalogEntry&, const std::string& a) {
         CannedResponse r;
         r.body = a;
         // Without a declared length the closed connection looks like a normal end of the body.
         // Only the catalogued size shows that 100 bytes are too few, hence a corrupt download and
         // not a failed one.
         r.sendContentLength = false;
         r.cutAfter = 100;
         s.route("/model.tar.gz", r);
         return "the xx-XX model download is corrupt: 100 bytes, expected " +
                std::to_string(a.size());
       },
       kDownloadCorrupt},
      {"longer than catalogued",
       [](TestHttpServer& s, CatalogEntry& e, const std::string& a) {
         CannedResponse r;
         r.body = a;
         s.route("/model.tar.gz", r);
         // The digest still fits the whole body, so it is the size bound, one byte too small, that
         // must stop this download.
         e.files[0].size = a.size() - 1;
         return "the xx-XX model download is corrupt: more than the expected " +
                std::to_string(a.size() - 1) + " bytes";
       },
       kDownloadCorrupt},
      {"wrong checksum",
       [](TestHttpServer& s, CatalogEntry& e, const std::string& a) {
         CannedResponse r;
         r.body = a;
         s.route("/model.tar.gz", r);
         // Kept before the entry's digest is overwritten: the message quotes both the digest of
         // the bytes received and the one expected.
         const std::string actual = e.files[0].sha256;
         e.files[0].sha256 = sha256Hex("something else");
         return "the xx-XX model download is corrupt: SHA-256 " + actual + ", expected " +
                e.files[0].sha256;
       },
       kDownloadCorrupt},
      {"stall after headers",
       [](TestHttpServer& s, CatalogEntry&, const std::string& a) {
         CannedResponse r;
         r.body = a;
         r.stallAfterHeaders = true;
         s.route("/model.tar.gz", r);
         return "cannot download the xx-XX model from $URL: transfer stalled";
       },
       kDownloadFailed},
      {"trickle below 1 KiB/s",
       [](TestHttpServer& s, CatalogEntry& e, const std::string&) {
         CannedResponse r;
         r.body = randomBytes(40000, 3);
         // 100 bytes every 200 ms is about 500 bytes per second. The 40000 bytes would take some
         // 80 seconds, so data keeps arriving and only the minimum speed can end the transfer.
         r.trickleBytes = 100;
         r.tricklePause = std::chrono::milliseconds(200);
         s.route("/model.tar.gz", r);
         e.files[0].sha256 = sha256Hex(r.body);
         e.files[0].size = r.body.size();
         return "cannot download the xx-XX model from $URL: transfer stalled";
       },
       kDownloadFailed},
      {"declared length larger than the free space",
       [](TestHttpServer& s, CatalogEntry& e, const std::string& a) {
         CannedResponse r;
         r.body = a;
         // The server's own length is switched off so that the header added below is the only
         // Content-Length sent.
         r.sendContentLength = false;
         r.headers = {{"Content-Length", "1000000000000000000"}};
         s.route("/model.tar.gz", r);
         // With no catalogued size, the announced length is what gets compared with the free
         // space.
         e.files[0].size.reset();
         return "cannot install the xx-XX model: No space left on device (the server announces "
                "1000000000000000000 bytes, ";
       },
       kInstallFailed, true},
      {"response header too large",
       [](TestHttpServer& s, CatalogEntry&, const std::string& a) {
         CannedResponse r;
         r.body = a;
         r.headers = {{"X-Padding", std::string(4 << 20, 'p')}};
         s.route("/model.tar.gz", r);
         return "cannot download the xx-XX model from $URL: the server's response header is too "
                "large";
       },
       kDownloadFailed},
      {"parent directory entry",
       unsafe({{"pkg/../escaped", T::file, "x", "", ""}},
              "the xx-XX model archive holds an unsafe path \"pkg/../escaped\""),
       kArchiveUnsafe},
      {"absolute entry",
       unsafe({{"/tmp/clipwright-absolute", T::file, "x", "", ""}},
              "the xx-XX model archive holds an unsafe path \"/tmp/clipwright-absolute\""),
       kArchiveUnsafe},
      {"symlink pointing outside",
       unsafe({{"pkg/hmm/outside", T::symlink, "", "", "/etc"}},
              "the xx-XX model archive holds \"pkg/hmm/outside\", which is neither a file nor a "
              "directory"),
       kArchiveUnsafe},
      {"hard link",
       unsafe({{"pkg/passwd", T::hardlink, "", "", "/etc/passwd"}},
              "the xx-XX model archive holds \"pkg/passwd\", which is neither a file nor a "
              "directory"),
       kArchiveUnsafe},
      {"fifo",
       unsafe(
           {{"pkg/pipe", T::fifo, "", "", ""}},
           "the xx-XX model archive holds \"pkg/pipe\", which is neither a file nor a directory"),
       kArchiveUnsafe},
      {"path 2000 levels deep",
       [w = withItems({{"pkg/" + deepPath(2000) + "/f", T::file, "x", "", ""}})](
           TestHttpServer& s, CatalogEntry& e, const std::string& a) {
         w(s, e, a);
         return "cannot install the xx-XX model: File name too long";
       },
       kInstallFailed},
      {"archive unpacking to more than its limit",
       [w = withItems({{"pkg/zeros", T::file, std::string(24 << 20, '\0'), "", ""}})](
           TestHttpServer& s, CatalogEntry& e, const std::string& a) {
         // The entry holds 24 MiB, 25165824 bytes, against a limit of 16777216 on what the archive
         // may unpack to. That limit is separate from the download's size, which matches the
         // catalogue here.
         w(s, e, a);
         return "the xx-XX model archive unpacks to more than 16777216 bytes";
       },
       kArchiveUnsafe},
      {"damaged archive",
       [](TestHttpServer& s, CatalogEntry& e, const std::string&) {
         CannedResponse r;
         r.body = "\x1f\x8b" + randomBytes(5000, 7);
         s.route("/model.tar.gz", r);
         // The catalogue describes the damaged bytes exactly, so verification passes and the fault
         // surfaces only when unpacking.
         e.files[0].sha256 = sha256Hex(r.body);
         e.files[0].size = r.body.size();
         return "the xx-XX model archive is damaged: ";
       },
       kDownloadCorrupt, true},
      {"model file missing",
       [](TestHttpServer& s, CatalogEntry& e, const std::string& a) {
         CannedResponse r;
         r.body = a;
         s.route("/model.tar.gz", r);
         // Download and archive are both sound; the entry merely names a dictionary the archive
         // does not hold, which the completeness check must catch before the model is put in
         // place.
         e.dictionary = "etc/words.dict";
         return "the xx-XX model is incomplete: it has no file \"etc/words.dict\"";
       },
       kModelIncomplete},
  };

  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server;
    CatalogEntry entry = entryFor(kTag, server.url("/model.tar.gz"), archive_);
    // The arrange step may change the entry, so it has to run before the URL is substituted and
    // before the install.
    std::string expected = c.arrange(server, entry, archive_);
    if (const auto at = expected.find("$URL"); at != std::string::npos)
      expected.replace(at, 4, entry.files[0].url);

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
    // Checked after every case, not just the two with such paths: nothing may have been written
    // outside the model's own directory.
    EXPECT_EQ(base::entryKind(store_ + "/escaped"), base::FileKind::missing);
    EXPECT_EQ(base::entryKind("/tmp/clipwright-absolute"), base::FileKind::missing);

    // The same store then takes a healthy install.
    TestHttpServer healthy;
    // A success here shows that the failed install left neither a held lock nor remains that block
    // the same tag.
    CannedResponse r;
    r.body = archive_;
    healthy.route("/model.tar.gz", r);
    EXPECT_FALSE(install({entryFor(kTag, healthy.url("/model.tar.gz"), archive_)}).has_value());
    expectInstalledFakeModel();
    // The healthy model must go, or the next case would find the tag installed and report no error
    // at all.
    files::removeTree(store_);
  }
}

TEST_F(InstallerTest, RedirectsAreFollowedUpToTheLimit) {
  options_.maxRedirects = 3;
  struct Row {
    int hops;
    bool ok;
  };
  // The limit is inclusive: with 3 allowed, a chain of 3 succeeds and one of 4 fails. Zero hops
  // checks the direct download.
  for (const Row r : {Row{0, true}, Row{1, true}, Row{3, true}, Row{4, false}}) {
    SCOPED_TRACE(r.hops);
    TestHttpServer server;
    CannedResponse body;
    body.body = archive_;
    server.route("/final", body);
    std::string first = "/final";
    // The chain is built from its end. For 3 hops, /hop3 leads to /final, /hop2 to /hop3 and /hop1
    // to /hop2, and the entry starts at /hop1. Odd hops answer 302 and even ones 301, so both
    // kinds are followed.
    for (int i = r.hops; i > 0; --i) {
      const std::string from = "/hop" + std::to_string(i);
      server.route(from, TestHttpServer::redirectTo(server.url(first), i % 2 ? 302 : 301));
      first = from;
    }
    const CatalogEntry entry = entryFor(kTag, server.url(first), archive_);
    const auto error = install({entry});
    if (r.ok) {
      EXPECT_FALSE(error.has_value()) << error->localizedDescription();
      expectInstalledFakeModel();
    } else {
      ASSERT_TRUE(error.has_value());
      EXPECT_EQ(error->localizedDescription(), "cannot download the xx-XX model from " +
                                                   entry.files[0].url + ": too many redirects");
      expectNoPartialModel();
      // The client gives up at the redirect beyond the limit, so the final address is never asked
      // for.
      EXPECT_EQ(server.requests("/final"), 0);
    }
    files::removeTree(store_);
  }
}

TEST_F(InstallerTest, PlainFilesAndSeveralArchivesMakeOneModel) {
  const std::string hmm = makeTar({{"hmm", ArchiveItem::Type::directory, "", "", ""},
                                   {"hmm/mdef", ArchiveItem::Type::file, "mdef", "", ""}},
                                  false);
  const std::string dict = "hello HH AH L OW\n";
  CannedResponse a, b;
  a.body = hmm;
  b.body = dict;
  // The second file has no catalogued size either, so neither side tells its length and only the
  // digest can vouch for it.
  b.sendContentLength = false;
  server_.route("/hmm.tar", a);
  server_.route("/words", b);
  CatalogEntry e;
  e.tag = "yy";
  // The tar unpacks beneath "am", which turns its "hmm/mdef" into "am/hmm/mdef". The other two
  // entries store the same download under two names, one in a directory that has to be created.
  // The bytes of "lm" are dictionary text: the test covers where files land, not what they
  // contain.
  e.files = {CatalogFile{server_.url("/hmm.tar"),
                         sha256Hex(hmm),
                         std::nullopt,
                         true,
                         0,
                         "am",
                         {},
                         Decompression::none},
             CatalogFile{server_.url("/words"),
                         sha256Hex(dict),
                         std::nullopt,
                         false,
                         0,
                         "etc/words.dict",
                         {},
                         Decompression::none},
             CatalogFile{server_.url("/words"),
                         sha256Hex(dict),
                         dict.size(),
                         false,
                         0,
                         "lm",
                         {},
                         Decompression::none}};
  e.acousticModel = "am/hmm";
  e.languageModel = "lm";
  e.dictionary = "etc/words.dict";
  const auto error = install({e});
  ASSERT_FALSE(error.has_value()) << error->localizedDescription();
  const auto model = storedModel(store_, "yy");
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->acousticModelDir, store_ + "/yy/am/hmm");
  EXPECT_EQ(model->languageModel, store_ + "/yy/lm");
  EXPECT_EQ(model->dictionary, store_ + "/yy/etc/words.dict");
  // The full listing also proves that no downloaded archive or working file stays behind in the
  // model.
  EXPECT_EQ(listDir(store_ + "/yy"),
            (std::vector<std::string>{"am", "clipwright-model.json", "etc", "lm"}));
}

TEST_F(InstallerTest, ProgressRisesToOneOverSeveralModels) {
  // Two models, one with catalogued sizes and one without, trickled so that
  // the sampler sees the fraction on its way.
  const CannedResponse slow =
      TestHttpServer::trickled(archive_, 512, std::chrono::milliseconds(20));
  server_.route("/a.tar.gz", slow);
  server_.route("/b.tar.gz", slow);
  const std::vector<CatalogEntry> entries = {
      entryFor("aa", server_.url("/a.tar.gz"), archive_, true),
      entryFor("bb", server_.url("/b.tar.gz"), archive_, false)};
  Progress progress;
  std::atomic<bool> done{false};
  // Only the sampler writes this while it runs, and the test reads it after the join, so it needs
  // no lock.
  std::vector<double> seen;
  std::thread sampler([&] {
    while (!done.load()) {
      seen.push_back(progress.fractionCompleted());
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  installModels(store_, entries, options_, progress);
  // Read as soon as the install returns, so 1.0 must already be reached by then.
  const double final = progress.fractionCompleted();
  done = true;
  sampler.join();
  EXPECT_EQ(final, 1.0);
  ASSERT_GT(seen.size(), 10u);
  // Equal neighbours are fine, since sampling every 2 ms is faster than the 20 ms between pieces;
  // a drop is not.
  for (std::size_t i = 1; i < seen.size(); ++i) ASSERT_LE(seen[i - 1], seen[i]) << "sample " << i;
  const auto between =
      std::count_if(seen.begin(), seen.end(), [](double f) { return f > 0.05 && f < 0.95; });
  // Guards against progress that jumps from start to end, which would pass the ordering check
  // above.
  EXPECT_GT(between, 5);
  // Never 1.0 before the last model is in place: at most the final samples are.
  const auto firstOne = std::find(seen.begin(), seen.end(), 1.0);
  // If no sample caught 1.0, the range is empty and the check holds.
  EXPECT_TRUE(std::all_of(firstOne, seen.end(), [](double f) { return f == 1.0; }));
  EXPECT_TRUE(storedModel(store_, "aa") && storedModel(store_, "bb"));
}

// A text language model is converted by the helper it is given, and a
// conversion that fails (here its output cut by a file size limit on the
// helper alone) fails the install with its cause and leaves nothing.
TEST_F(InstallerTest, ALanguageModelIsConvertedOrTheInstallFailsWithTheCause) {
  std::vector<ArchiveItem> items = fakeModelItems("pkg");
  // A minimal ARPA model: the header's counts, 3 and 2, must agree with the three unigrams and two
  // bigrams listed, so change them together.
  items.push_back({"pkg/lm.txt", ArchiveItem::Type::file,
                   "\\data\\\nngram 1=3\nngram 2=2\n\n\\1-grams:\n-0.4771\t</s>\t0.0000\n"
                   "-99.0000\t<s>\t-0.3010\n-0.4771\thello\t-0.3010\n\n\\2-grams:\n"
                   "-0.3010\t<s> hello\n-0.3010\thello </s>\n\n\\end\\\n",
                   "", ""});
  // Replaced before the server and the entry are set up, so both use the archive that contains the
  // text model.
  archive_ = makeTar(items);
  serveHealthy();
  CatalogEntry e = entryFor(kTag, server_.url("/model.tar.gz"), archive_);
  e.languageModel = "lm.txt";
  const std::string limited = root_.path() + "/limited-converter";
  // The wrapper limits files written by the converter to 32 bytes and passes its arguments on
  // unchanged; the installer's own writes are not limited. The temporary stream closes the script
  // at the end of this statement, before anything runs it.
  std::ofstream(limited) << "#!/bin/sh\nexec /usr/bin/prlimit --fsize=32 "
                         << CLIPWRIGHT_RECOGNIZER_PATH << " \"$@\"\n";
  // A newly created stream file is not executable, and without this the row would fail for the
  // wrong reason.
  ASSERT_EQ(::chmod(limited.c_str(), 0755), 0);
  const std::pair<std::string, std::string> failures[] = {
      {limited, "cannot install the xx-XX model: File too large"},
      {root_.path() + "/missing", "cannot install the xx-XX model: cannot run the converter \"" +
                                      root_.path() + "/missing\": No such file or directory"},
  };
  for (const auto& [converter, message] : failures) {
    SCOPED_TRACE(converter);
    options_.languageModelConverter = converter;
    const auto error = install({e});
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code(), kInstallFailed);
    EXPECT_EQ(error->localizedDescription(), message);
    expectNoPartialModel();
  }
  options_.languageModelConverter = CLIPWRIGHT_RECOGNIZER_PATH;
  // The same entry and store now succeed, so neither failure left anything that stands in the way.
  const auto error = install({e});
  ASSERT_FALSE(error.has_value()) << error->localizedDescription();
  const auto model = storedModel(store_, kTag);
  ASSERT_TRUE(model.has_value());
  // The converted file takes the text model's name with its extension replaced, "lm.txt" becoming
  // "lm.lm.bin". The stored model points to it, and the text source is not kept.
  EXPECT_EQ(model->languageModel, store_ + "/" + kTag + "/lm.lm.bin");
  EXPECT_EQ(base::entryKind(store_ + "/" + kTag + "/lm.txt"), base::FileKind::missing);
}

}  // namespace
}  // namespace clipwright::linux_platform
