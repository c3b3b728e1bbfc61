// A per-file model installed through the built tool: pocketsphinx-testdata's
// tidigits model laid out as a profile (acoustic model files one by one, a
// gzipped dictionary, an ARPA language model gzipped and split into three
// parts), served by a loopback server. The first run installs it, the second
// installs nothing, and both give the words of the same model installed by
// hand. Each fault ends the run in one error event with no model left, and a
// healthy install follows.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/base/file_status.h"
#include "platform/linux/assets/catalog.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/json.h"
#include "platform/linux/assets/store.h"
#include "platform/linux/assets/test_archive.h"
#include "platform/linux/assets/test_dir.h"
#include "platform/linux/assets/test_http_server.h"
#include "platform/linux/assets/test_model.h"
#include "tests/e2e/install/install_events.h"
#include "tests/support/private_data.h"
#include "tests/support/processes.h"
#include "tests/support/run_binary.h"

namespace clipwright::testing {
namespace {

namespace files = linux_platform::files;

// Turns a small model into a list of catalogued downloads, serves it, runs the tool on one
// utterance and compares its events, its store and its result line with what is expected. Each
// download keeps the bytes sent apart from the bytes the catalog describes, so a test can break
// one side and leave the other intact. The healthy profile is built once for a suite and shared;
// fault tests edit a copy, run the tool, then serve the shared profile again over the same store.
// Serving has to come before running, because it writes the catalog the tool reads.
const std::string kTag = "en-GB";
// These two names are also spelled out in healthyProfile, the catalog text and the expected
// errors, so a change here has to be made there as well.
const std::string kLm = "base_language_model.txt";
const std::string kDict = "base_dictionary.txt";

// tidigits' one utterance as a 16 kHz mono WAV file.
std::string utteranceWav() {
  // If the file is not there nothing is copied, pcm stays empty and the empty result makes SetUp
  // skip the tests.
  std::ifstream in(std::string(kTidigits) + "/dhd.2934z.raw", std::ios::binary);
  std::ostringstream raw;
  raw << in.rdbuf();
  const std::string pcm = raw.str();
  if (pcm.empty()) return "";
  // Writes the low byte first, as WAV requires: le(16000, 4) is 80 3E 00 00 in hex.
  auto le = [](std::uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += char((v >> (8 * i)) & 0xFF);
    return s;
  };
  const std::uint32_t n = std::uint32_t(pcm.size());
  // The RIFF size leaves out its own first 8 bytes, so a 44-byte header counts as 36. The byte
  // rate of 32000 is 16000 samples of 2 bytes each; one second of sound gives n = 32000 and a RIFF
  // size of 32036.
  return "RIFF" + le(36 + n, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(16000, 4) +
         le(32000, 4) + le(2, 2) + le(16, 2) + "data" + le(n, 4) + pcm;
}

// One download as the catalog describes it and as the server sends it.
struct Download {
  // Starts with a slash: it is both the path the server answers and the end of the URL in the
  // catalog.
  std::string route;
  std::string served;    // the bytes the server sends
  std::string expected;  // the bytes the catalog's size and SHA-256 describe
  // A download that is not present is still catalogued, so the tool does ask for it.
  bool present = true;   // false: the server answers 404
  long sizeDelta = 0;    // added to the catalogued size
};

// One catalogued file: a whole download or parts.
struct ProfileEntry {
  std::string path;
  // Whether the catalog asks for decompression, which is separate from whether the bytes are
  // compressed; one fault sets them at odds.
  bool gzip = false;
  // One element is catalogued as a plain file, more than one as parts, in the order they must be
  // joined.
  std::vector<Download> downloads;
};

// The profile as it is served: every acoustic model file plain, the
// dictionary gzipped, the language model gzipped in three parts.
std::vector<ProfileEntry> healthyProfile() {
  std::vector<ProfileEntry> entries;
  for (const ProfileFile& f : tidigitsProfile()) {
    ProfileEntry e;
    e.path = f.path;
    if (f.path == "base_dictionary.txt") {
      e.gzip = true;
      // Checksum and size describe the compressed bytes, as they travel, not the dictionary
      // inside.
      const std::string gz = gzipBytes(f.bytes);
      e.downloads.push_back({"/base_dictionary.txt.gz", gz, gz});
    } else if (f.path == "base_language_model.txt") {
      e.gzip = true;
      // Compressed first and split afterwards, so the parts are slices of a single gzip stream and
      // can be decompressed only once joined in order.
      const std::vector<std::string> parts = splitBytes(gzipBytes(f.bytes), 3);
      for (std::size_t i = 0; i < parts.size(); ++i)
        e.downloads.push_back(
            {"/base_language_model.txt.gz.part-0" + std::to_string(i), parts[i], parts[i]});
    } else {
      e.downloads.push_back({"/" + f.path, f.bytes, f.bytes});
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// Throws when the path is unknown, so a mistyped name fails the test instead of leaving the
// profile healthy. The reference points into the vector and holds only until that vector is
// resized.
ProfileEntry& entryAt(std::vector<ProfileEntry>& profile, const std::string& path) {
  for (ProfileEntry& e : profile)
    if (e.path == path) return e;
  throw std::runtime_error("no " + path);
}

class ProfileInstall : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    wav_ = new std::string(utteranceWav());
    profile_ = new std::vector<ProfileEntry>(healthyProfile());
  }
  static void TearDownTestSuite() {
    delete wav_;
    delete profile_;
  }

  void SetUp() override {
    if (wav_->empty() || profile_->empty()) GTEST_SKIP() << "needs pocketsphinx-testdata";
    audio_ = data_.root() + "/utterance.wav";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the tool opens it.
    std::ofstream(audio_, std::ios::binary) << *wav_;
  }

  // Routes and catalogs `profile` (with the acoustic model trickled when
  // `slow`, for several poller events).
  void serve(const std::vector<ProfileEntry>& profile, bool slow = false) {
    std::string files;
    for (const ProfileEntry& e : profile) {
      for (const Download& d : e.downloads) {
        if (!d.present) continue;
        CannedResponse r;
        r.body = d.served;
        if (slow) {
          // At 8 KiB every 25 ms a download moves at about 320 KiB a second.
          r.trickleBytes = 8 * 1024;
          r.tricklePause = std::chrono::milliseconds(25);
        }
        server_.route(d.route, r);
      }
      // The checksum is taken from the expected bytes, never from the served ones, so a difference
      // between the two shows up as a corrupt download. The size is added up as a signed long,
      // which lets sizeDelta go either way.
      auto source = [&](const Download& d) {
        return "\"url\": \"" + server_.url(d.route) + "\", \"sha256\": \"" + sha256Hex(d.expected) +
               "\", \"size\": " + std::to_string(long(d.expected.size()) + d.sizeDelta);
      };
      std::string file = "{";
      if (e.downloads.size() == 1) {
        file += source(e.downloads[0]);
      } else {
        file += "\"parts\": [";
        for (std::size_t i = 0; i < e.downloads.size(); ++i)
          file += (i ? ", {" : "{") + source(e.downloads[i]) + "}";
        file += "]";
      }
      if (e.gzip) file += ", \"decompress\": \"gzip\"";
      file += ", \"path\": \"" + e.path + "\"}";
      // The comma goes before each file but the first, since JSON allows none after the last.
      files += (files.empty() ? "" : ",\n") + file;
    }
    PrivateData::writeCatalog(data_.dataHome(), R"({"format": 1, "models": [{"tag": ")" + kTag +
                                                    R"(", "files": [)" + files +
                                                    R"(], "acousticModel": "acoustic_model",
          "languageModel": "base_language_model.txt", "dictionary": "base_dictionary.txt"}]})");
  }

  // `data` decides only the environment, and so which store is used; the audio and the locale stay
  // the same, which makes results from two data homes comparable.
  RunResult run(const PrivateData& data) {
    RunOptions options;
    options.env = data.environment();
    options.timeout = std::chrono::seconds(300);
    return runBinary({toolPath(), audio_, kTag}, options);
  }

  // The tool started by a host in Python that gives SIGCHLD `disposition`
  // ("default" or "ignore") and execs it: an ignored SIGCHLD survives exec.
  RunResult runFromPython(const std::string& disposition, const PrivateData& data,
                          RunOptions options) {
    std::map<std::string, std::optional<std::string>> env = data.environment();
    for (auto& [key, value] : options.env) env[key] = std::move(value);
    options.env = std::move(env);
    options.timeout = std::chrono::seconds(300);
    return runBinary(
        {"/usr/bin/python3", "-c",
         "import os, signal, sys\n"
         "signal.signal(signal.SIGCHLD,\n"
         "              signal.SIG_IGN if sys.argv[1] == 'ignore' else signal.SIG_DFL)\n"
         "os.execv(sys.argv[2], sys.argv[2:])\n",
         disposition, toolPath(), audio_, kTag},
        options);
  }

  // The models in the store and the working directories of installs.
  std::vector<std::string> storeEntries() {
    std::vector<std::string> names;
    // Keeps models and the leftovers of installs and drops other names starting with a dot, so an
    // empty list means that nothing of an install remains.
    for (const std::string& n : listDir(data_.store()))
      if (n[0] != '.' || n.rfind(".partial-", 0) == 0) names.push_back(n);
    return names;
  }

  // The result line of the same model installed by hand, text language
  // model and all, in a data home of its own.
  std::string byHandResult() {
    const PrivateData byHand;
    const std::string root = byHand.store() + "/" + kTag;
    for (const ProfileFile& f : tidigitsProfile()) {
      const std::string path = root + "/" + f.path;
      // The parent directory has to exist before the file is written. The checks here are EXPECTs
      // because an ASSERT cannot be used in a function that returns a value.
      EXPECT_EQ(files::makeDirectories(path.substr(0, path.rfind('/'))), 0);
      EXPECT_EQ(files::writeFileSynced(path, f.bytes), 0);
    }
    linux_platform::CatalogEntry entry;
    entry.tag = kTag;
    entry.acousticModel = "acoustic_model";
    // Names the text model, where an install names the converted one, so equal result lines also
    // show that the conversion did not change the words.
    entry.languageModel = "base_language_model.txt";
    entry.dictionary = "base_dictionary.txt";
    EXPECT_EQ(files::writeFileSynced(root + "/" + linux_platform::kManifestName,
                                     linux_platform::manifestFor(entry, {})),
              0);
    const RunResult r = run(byHand);
    EXPECT_EQ(r.exitStatus, 0) << r.out;
    EXPECT_EQ(r.lines.front().text, "{\"progress\":0}") << "installed by hand: nothing to install";
    return r.lines.empty() ? "" : r.lines.back().text;
  }

  static std::string* wav_;
  static std::vector<ProfileEntry>* profile_;
  PrivateData data_;
  TestHttpServer server_;
  std::string audio_;
};

// Null until SetUpTestSuite runs, which is before the first SetUp of the suite.
std::string* ProfileInstall::wav_ = nullptr;
std::vector<ProfileEntry>* ProfileInstall::profile_ = nullptr;

TEST_F(ProfileInstall, FirstRunInstallsSecondRunDoesNotAndBothMatchTheModelByHand) {
  serve(*profile_, /*slow=*/true);
  const RunResult first = run(data_);
  EXPECT_EQ(first.err, "");
  ASSERT_EQ(first.exitStatus, 0) << first.out;
  ASSERT_GE(first.lines.size(), 3u);
  EXPECT_EQ(first.lines[0].text, "{\"assets\":0}");
  const auto [fractions, i] = installProgress(first);
  EXPECT_GE(fractions.size(), 3u) << first.out;
  for (std::size_t k = 1; k < fractions.size(); ++k) EXPECT_LE(fractions[k - 1], fractions[k]);
  // The count check above does not stop the test when it fails, so this guards front() and back().
  ASSERT_FALSE(fractions.empty());
  // The loop above would also accept the same fraction repeated; this asks for a real rise.
  EXPECT_GT(fractions.back(), fractions.front()) << "progress never rose";
  EXPECT_LT(fractions.back(), 1.0);
  ASSERT_LT(i, first.lines.size());
  EXPECT_EQ(first.lines[i].text, "{\"progress\":0}");

  // The dictionary decompressed, the language model joined, decompressed and
  // converted; the manifest names the binary model.
  const std::string root = data_.store() + "/" + kTag;
  const auto model = linux_platform::storedModel(data_.store(), kTag);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(model->languageModel, root + "/base_language_model.lm.bin");
  // The text model is only a step on the way to the binary one and must not stay in the store.
  EXPECT_EQ(base::entryKind(root + "/base_language_model.txt"), base::FileKind::missing);
  std::string dictionary, binary;
  ASSERT_EQ(files::readFile(model->dictionary, dictionary), 0);
  for (const ProfileFile& f : tidigitsProfile())
    if (f.path == "base_dictionary.txt") EXPECT_EQ(dictionary, f.bytes);
  ASSERT_EQ(files::readFile(model->languageModel, binary), 0);
  // The file's own header is checked, because a text model that was merely renamed would pass the
  // check of its path.
  EXPECT_EQ(binary.rfind("Trie Language Model", 0), 0u);
  EXPECT_EQ(storeEntries(), std::vector<std::string>{kTag});

  const std::string expected = byHandResult();
  EXPECT_EQ(first.lines.back().text, expected);
  // Two runs that both heard nothing would also agree, so the comparison counts only if there is a
  // word in it.
  EXPECT_NE(expected.find("\"w\":"), std::string::npos) << "the model recognized no word";

  // One part stands for the whole profile: if its count is still 1 after the second run, that part
  // was not fetched again.
  const int requests = server_.requests("/base_language_model.txt.gz.part-01");
  EXPECT_EQ(requests, 1);
  const RunResult second = run(data_);
  expectNoInstall(second, expected);
  EXPECT_EQ(server_.requests("/base_language_model.txt.gz.part-01"), requests);
}

// A host that ignores SIGCHLD (Python's subprocess after
// signal(SIGCHLD, SIG_IGN), some daemons) hands that on through exec, and
// the kernel would then reap the tool's children itself: no wait could say
// how one ended. The tool must see what it sees when a shell starts it: an
// install that waits for its converter, a probe that crashes, a recognizer
// that dies while it loads. Each row's last event and status are the same
// under either disposition.
TEST_F(ProfileInstall, AHostThatIgnoresSigchldGetsWhatAShellWouldGet) {
#if !CLIPWRIGHT_TEST_HOOKS
  GTEST_SKIP() << "needs the recognizer's test hooks";
#endif
  serve(*profile_);
  std::string catalog;
  ASSERT_EQ(files::readFile(data_.dataHome() + "/clipwright-speech/catalog.json", catalog), 0);
  struct Row {
    const char* name;
    std::function<RunOptions(const PrivateData& data, int& tool)> options;
    std::string lastEventStart;  // under the default disposition
  };
  const std::string store = "{\"error\":\"cannot load the " + kTag + " model from \\\"";
  const Row rows[] = {
      {"an install that converts", [](const PrivateData&, int&) { return RunOptions{}; },
       "{\"locale\":\"" + kTag + "\",\"words\":[{"},
      {"a probe that crashes",
       [](const PrivateData&, int&) {
         RunOptions options;
         options.env["CLIPWRIGHT_SPEECH_TEST_PROBE_DIES"] = "1";
         return options;
       },
       "{\"error\":\"cannot open audio file "},
      {"a recognizer that dies while it loads",
       [](const PrivateData& data, int& tool) {
         RunOptions options;
         // The model never loads: the recognizer waits until it is killed.
         options.env["CLIPWRIGHT_SPEECH_TEST_LOAD_GATE"] = data.root() + "/never";
         options.started = [&tool](int pid) { tool = pid; };
         options.signalWhen = [&tool](const std::string& line) {
           if (line != "{\"progress\":0}") return false;
           for (int i = 0; i < 3000; ++i) {
             for (const ProcessEntry& p : liveProcesses())
               if (p.argv.size() > 2 && p.argv[0].ends_with("clipwright-speech-recognizer") &&
                   p.argv[1] == std::to_string(tool)) {
                 ::kill(p.pid, SIGKILL);
                 return true;
               }
             std::this_thread::sleep_for(std::chrono::milliseconds(10));
           }
           ADD_FAILURE() << "no recognizer to kill";
           return true;
         };
         return options;
       },
       store},
  };
  // The rows after the first run on a model a plain run installed.
  const PrivateData installed;
  PrivateData::writeCatalog(installed.dataHome(), catalog);
  ASSERT_EQ(run(installed).exitStatus, 0);
  std::map<std::string, std::pair<std::string, int>> byDefault;  // by row: last event, status
  for (const std::string disposition : {"default", "ignore"}) {
    SCOPED_TRACE(disposition);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      const PrivateData fresh;
      PrivateData::writeCatalog(fresh.dataHome(), catalog);
      const PrivateData& data = &row == &rows[0] ? fresh : installed;
      int tool = 0;
      const RunResult r = runFromPython(disposition, data, row.options(data, tool));
      EXPECT_EQ(r.err, "");
      ASSERT_FALSE(r.lines.empty()) << "status " << r.exitStatus << ", signal " << r.signal;
      // The data directory's path as "@", the same in both.
      std::string last = r.lines.back().text, root;
      for (char c : data.root()) root += c == '/' ? std::string("\\/") : std::string(1, c);
      for (std::size_t at; (at = last.find(root)) != std::string::npos;)
        last.replace(at, root.size(), "@");
      if (disposition == "default") {
        EXPECT_TRUE(last.starts_with(row.lastEventStart)) << last;
        byDefault[row.name] = {last, r.exitStatus};
      } else {
        EXPECT_EQ(last, byDefault[row.name].first);
        EXPECT_EQ(r.exitStatus, byDefault[row.name].second);
      }
    }
  }
  EXPECT_NE(byDefault[rows[1].name].first.find("(Segmentation fault)"), std::string::npos);
  EXPECT_NE(byDefault[rows[2].name].first.find("the recognizer stopped (Killed)"),
            std::string::npos);
}

// One row of the table below: an edit to a healthy profile and the error it must lead to.
struct Fault {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  std::function<void(std::vector<ProfileEntry>&)> apply;
  // The start of the error event's text; the server's URLs replace "{url}".
  std::string error;
};

// Adds the parameter to the fixture. It is a suite of its own, so the shared audio and profile are
// built again for it.
class ProfileFault : public ProfileInstall, public ::testing::WithParamInterface<Fault> {};

TEST_P(ProfileFault, IsOneErrorThenAHealthyInstallSucceeds) {
  // A copy, since the shared profile is needed unharmed further down and by the other rows.
  std::vector<ProfileEntry> faulty = *profile_;
  GetParam().apply(faulty);
  serve(faulty);
  const RunResult r = run(data_);
  ASSERT_NO_FATAL_FAILURE(expectFailedInstallEvents(r));
  std::string expected = GetParam().error;
  // url("") gives the server's address without a path, so "{url}/gone.part-02" becomes the full
  // URL. The port is known only at run time, which is why the table uses a placeholder.
  if (const std::size_t at = expected.find("{url}"); at != std::string::npos)
    expected.replace(at, 5, server_.url(""));
  // Measured after the fault was applied, so it is the number of bytes actually sent. The closing
  // brace keeps the search for "{size}" from matching "{size+1}".
  const std::size_t partSize = entryAt(faulty, kLm).downloads[0].served.size();
  if (const std::size_t at = expected.find("{size}"); at != std::string::npos)
    expected.replace(at, 6, std::to_string(partSize));
  if (const std::size_t at = expected.find("{size+1}"); at != std::string::npos)
    expected.replace(at, 8, std::to_string(partSize + 1));
  const std::string error = errorText(r.lines.back().text);
  // Only the start is compared, because some messages go on with details such as the checksums. An
  // error shorter than expected fails as well.
  EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
  EXPECT_FALSE(linux_platform::storedModel(data_.store(), kTag).has_value());
  EXPECT_TRUE(storeEntries().empty()) << "left behind: " << storeEntries().front();

  // The same data home and server are used again, so this also shows that the failed install
  // leaves nothing that blocks the next one.
  serve(*profile_);
  const RunResult healthy = run(data_);
  EXPECT_EQ(healthy.exitStatus, 0) << healthy.out;
  EXPECT_TRUE(linux_platform::storedModel(data_.store(), kTag).has_value());
  EXPECT_EQ(storeEntries(), std::vector<std::string>{kTag});
}

// Faults meant for a later stage keep the catalog's checksum and size in step with the served
// bytes; otherwise the download check would end the run first, with a different error.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProfileFault,
    ::testing::Values(
        Fault{"PartWithAWrongChecksum",
              [](std::vector<ProfileEntry>& p) { entryAt(p, kLm).downloads[1].expected[0] ^= 1; },
              "the en-GB model download is corrupt: SHA-256 "},
        Fault{"PartMissing",
              [](std::vector<ProfileEntry>& p) {
                // The route changes as well, so the error has to name a URL that belongs to this
                // fault alone.
                entryAt(p, kLm).downloads[2].present = false;
                entryAt(p, kLm).downloads[2].route = "/gone.part-02";
              },
              "cannot download the en-GB model from {url}/gone.part-02: HTTP 404"},
        Fault{"PartsJoiningToAnotherSize",
              // The part's bytes are the checksummed ones, but fewer than
              // the catalog's size.
              [](std::vector<ProfileEntry>& p) {
                // With a part of 1000 bytes, 999 are sent and checksummed while the catalog says
                // 999 + 1 = 1000. The checksum matches, and only the size can give the fault away.
                Download& d = entryAt(p, kLm).downloads[0];
                d.served.pop_back();
                d.expected = d.served;
                d.sizeDelta = 1;
              },
              "the en-GB model download is corrupt: {size} bytes, expected {size+1}"},
        Fault{"GzipCorruptAfterACorrectChecksum",
              [](std::vector<ProfileEntry>& p) {
                Download& d = entryAt(p, kDict).downloads[0];
                // XOR with a nonzero value is sure to change the byte. It comes before the copy to
                // `expected`, so the checksum covers the damaged bytes and the fault is left for
                // decompression to find.
                d.served[d.served.size() / 2] ^= 0x5A;
                d.expected = d.served;
              },
              "the en-GB model download is corrupt: \"base_dictionary.txt\" cannot be "
              "decompressed: "},
        Fault{"DecompressionBomb",
              [](std::vector<ProfileEntry>& p) {
                Download& d = entryAt(p, kDict).downloads[0];
                // 65 << 20 is 68157440 newlines, 1 MiB over the limit of 67108864. They compress
                // to very little, so the catalogued size gives no warning and the limit must act
                // during decompression.
                d.served = d.expected = gzipBytes(std::string(65 << 20, '\n'));
              },
              "the en-GB model download is corrupt: \"base_dictionary.txt\" decompresses to "
              "more than 67108864 bytes"},
        Fault{"LanguageModelTheEngineCannotRead",
              [](std::vector<ProfileEntry>& p) {
                // The header announces 20 one-word entries and the list holds one. Checksums,
                // joining and gzip are all in order, so the fault reaches the step where the
                // engine reads the model.
                const std::vector<std::string> parts = splitBytes(
                    gzipBytes("\\data\\\nngram 1=20\n\n\\1-grams:\n-1.0\tone\n\\end\\\n"), 3);
                std::vector<Download>& d = entryAt(p, kLm).downloads;
                // The split into 3 matches the healthy profile's parts, so the existing routes are
                // kept and only their bytes change.
                for (std::size_t i = 0; i < 3; ++i) d[i].served = d[i].expected = parts[i];
              },
              "the en-GB model's language model \"base_language_model.txt\" cannot be read by "
              "the speech engine"},
        Fault{"DictionaryLeftCompressed",
              [](std::vector<ProfileEntry>& p) { entryAt(p, kDict).gzip = false; },
              "the en-GB model's dictionary \"base_dictionary.txt\" is gzip-compressed"}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace clipwright::testing
