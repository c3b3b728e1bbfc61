// The tool as a user installs it: `cmake --install` into a fresh prefix and
// `cpack -G DEB` from this build tree. The installed tool must run from its
// prefix and read the catalog installed beside it; its executables are
// hardened, and the package's stripped, their debug symbols in a package
// of their own.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/private_data.h"
#include "tests/support/run_binary.h"

namespace clipwright::testing {
namespace {

const std::string kBuildDir = CLIPWRIGHT_BUILD_DIR;
const std::string kClip =
    CLIPWRIGHT_SPEECH_TEST_DATA "/sense_and_sensibility_01_austen_64kb-0870.wav";

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// `text` as the tool's events write it inside a JSON string.
std::string escapedSlashes(std::string text) {
  for (std::size_t at = 0; (at = text.find('/', at)) != std::string::npos; at += 2)
    text.replace(at, 1, "\\/");
  return text;
}

// The executables the install holds, below its prefix.
const char* const kExecutables[] = {"bin/clipwright-speech", "bin/clipwright-speech-models",
                                    "lib/clipwright-speech/clipwright-speech-recognizer"};

RunResult runChecked(const std::vector<std::string>& argv) {
  RunOptions options;
  options.timeout = std::chrono::seconds(300);
  RunResult r = runBinary(argv, options);
  EXPECT_EQ(r.exitStatus, 0) << argv[0] << " " << argv[1] << "\n" << r.out << r.err;
  return r;
}

TEST(Installed, TheToolRunsFromItsPrefixWithItsOwnCatalogAndManPage) {
  const PrivateData data;
  const std::string prefix = data.root() + "/prefix";
  runChecked({CLIPWRIGHT_CMAKE_COMMAND, "--install", kBuildDir, "--prefix", prefix});

  const std::string catalog = prefix + "/share/clipwright-speech/catalog.json";
  EXPECT_EQ(readAll(catalog),
            readAll(CLIPWRIGHT_SOURCE_DIR "/share/clipwright-speech/catalog.json"));
  EXPECT_EQ(readAll(prefix + "/share/clipwright-speech/events.schema.json"),
            readAll(CLIPWRIGHT_SOURCE_DIR "/share/clipwright-speech/events.schema.json"));
  const std::string manPages = prefix + "/share/man/man1/";
  const std::string manPage =
      runChecked({"/usr/bin/gzip", "-dc", manPages + "clipwright-speech.1.gz"}).out;
  for (const char* section : {".SH SYNOPSIS", ".SH EVENTS", ".SH EXIT STATUS", ".SH ENVIRONMENT",
                              ".SH FILES", ".SH MODELS"})
    EXPECT_NE(manPage.find(section), std::string::npos) << section;
  EXPECT_EQ(manPage.find('@'), std::string::npos) << "a configure variable left unreplaced";
  // It is the models command's too.
  EXPECT_EQ(std::filesystem::read_symlink(manPages + "clipwright-speech-models.1.gz"),
            "clipwright-speech.1.gz");

  const std::string tool = prefix + "/bin/clipwright-speech";
  // The tool decodes nothing itself: the network's BLAS and FFmpeg are
  // loaded by the recognizer alone, and cost the tool's start nothing.
  const std::string libraries = runChecked({"/usr/bin/ldd", tool}).out;
  for (const char* library : {"libavformat", "libavcodec", "libopenblas"})
    EXPECT_EQ(libraries.find(library), std::string::npos) << library << " in:\n" << libraries;
  RunOptions options;
  options.env = data.environment();
  RunResult r = runBinary({tool, kClip, "en-US"}, options);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back().text.rfind(R"({"locale":"en-US","words":[{"w":)", 0), 0u)
      << r.lines.back().text;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);

  // The catalog beside the installed tool is read before the build tree's:
  // its whisper-tiny entry, from another repository and with a config.json
  // one byte larger, wins. The download fails at once at a loopback hub
  // where nothing listens, and the models command beside it lists the
  // larger download.
  options.env["CLIPWRIGHT_SPEECH_MODEL"] = "tiny";
  options.env["HF_ENDPOINT"] = "http://127.0.0.1:1";
  const auto tinyListed = [&] {
    const RunResult list = runBinary({prefix + "/bin/clipwright-speech-models", "list"}, options);
    EXPECT_EQ(list.exitStatus, 0) << list.out;
    const std::string start = "{\"model\":\"whisper-tiny\",\"source\":\"catalog\",\"download\":";
    const std::size_t at = list.out.find(start);
    EXPECT_NE(at, std::string::npos) << list.out;
    return at == std::string::npos ? 0 : std::stoull(list.out.substr(at + start.size()));
  };
  const unsigned long long shippedDownload = tinyListed();
  std::string installedCatalog = readAll(catalog);
  const std::size_t repo = installedCatalog.find("\"openai/whisper-tiny\"");
  ASSERT_NE(repo, std::string::npos);
  installedCatalog.replace(repo, 21, "\"from-the-installed-catalog/whisper-tiny\"");
  const std::size_t configSize = installedCatalog.find("\"size\": 1983", repo);
  ASSERT_NE(configSize, std::string::npos) << "the catalog's whisper-tiny config.json has changed";
  installedCatalog.replace(configSize, 12, "\"size\": 1984");
  std::ofstream(catalog, std::ios::trunc) << installedCatalog;
  r = runBinary({tool, kClip, "de"}, options);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines.back().text.rfind(
                "{\"error\":\"cannot download the whisper-tiny model from " +
                    escapedSlashes("http://127.0.0.1:1/from-the-installed-catalog/whisper-tiny/"),
                0),
            0u)
      << r.out;
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(tinyListed(), shippedDownload + 1);
}

// Both processes parse input from outside: they are built as Debian builds
// its packages (dpkg-buildflags' hardening). readelf sees it in the
// installed files: PIE, relocations read-only and bound at start (full
// RELRO), the stack protector, and in the debug information every compile
// unit's flags. (With glibc 2.36, clang fortifies only the string builtins,
// and each such call of ours copies a size known when it compiles, so no
// `__*_chk` call is left to find.)
TEST(Installed, TheExecutablesAreHardened) {
#if !CLIPWRIGHT_HARDENED
  GTEST_SKIP() << "a build without hardening (the sanitizers')";
#endif
  const PrivateData data;
  const std::string prefix = data.root() + "/prefix";
  runChecked({CLIPWRIGHT_CMAKE_COMMAND, "--install", kBuildDir, "--prefix", prefix});
  for (const char* executable : kExecutables) {
    SCOPED_TRACE(executable);
    const std::string path = prefix + "/" + executable;
    const std::string dynamic = runChecked({"/usr/bin/readelf", "--dynamic", "--wide", path}).out;
    EXPECT_NE(dynamic.find("(FLAGS)              BIND_NOW"), std::string::npos) << dynamic;
    EXPECT_NE(dynamic.find("(FLAGS_1)            Flags: NOW PIE"), std::string::npos) << dynamic;
    const std::string headers =
        runChecked({"/usr/bin/readelf", "--program-headers", "--wide", path}).out;
    EXPECT_NE(headers.find("GNU_RELRO"), std::string::npos) << headers;
    const std::string symbols = runChecked({"/usr/bin/readelf", "--dyn-syms", "--wide", path}).out;
    EXPECT_NE(symbols.find(" __stack_chk_fail@"), std::string::npos) << "no stack protector";

    std::vector<std::string> units;  // each compile unit's compiler and flags
    std::istringstream dump(
        runChecked({"/usr/bin/readelf", "--debug-dump=info", "--dwarf-depth=1", path}).out);
    for (std::string line; std::getline(dump, line);)
      if (line.find("DW_AT_producer") != std::string::npos) units.push_back(line);
    ASSERT_FALSE(units.empty()) << "no compile unit in the debug information";
    for (const char* flag : {" -D _FORTIFY_SOURCE=2", " -fstack-protector-strong",
                             " -fstack-clash-protection", " -fPIE"}) {
      const auto without = std::count_if(units.begin(), units.end(), [&](const std::string& unit) {
        return unit.find(flag) == std::string::npos;
      });
      EXPECT_EQ(without, 0) << flag << " missing in " << without << " of " << units.size()
                            << " compile units";
    }
  }
}

TEST(Installed, TheDebianPackageHoldsTheStrippedInstallAndDependsOnTheLinkedLibraries) {
  const PrivateData data;
  const std::string out = data.root() + "/package";
  runChecked({CLIPWRIGHT_CPACK_COMMAND, "-G", "DEB", "-B", out, "--config",
              kBuildDir + "/CPackConfig.cmake"});
  std::string deb, debugDeb;
  for (const auto& entry : std::filesystem::directory_iterator(out)) {
    const std::string name = entry.path().filename();
    if (entry.path().extension() != ".deb") continue;
    if (name.rfind("clipwright-speech_", 0) == 0) deb = entry.path();
    if (name.rfind("clipwright-speech-dbgsym_", 0) == 0) debugDeb = entry.path();
  }
  ASSERT_FALSE(deb.empty()) << "no package in " << out;
  ASSERT_FALSE(debugDeb.empty()) << "no debug symbols package in " << out;

  const std::string contents = runChecked({"/usr/bin/dpkg-deb", "-c", deb}).out;
  for (const char* path : {"./usr/bin/clipwright-speech", "./usr/bin/clipwright-speech-models",
                           "./usr/share/clipwright-speech/catalog.json",
                           "./usr/share/clipwright-speech/events.schema.json",
                           "./usr/share/man/man1/clipwright-speech.1.gz",
                           "./usr/share/man/man1/clipwright-speech-models.1.gz",
                           "./usr/share/doc/clipwright-speech/copyright",
                           "./usr/share/doc/clipwright-speech/changelog.gz",
                           "./usr/lib/clipwright-speech/clipwright-speech-recognizer"})
    EXPECT_NE(contents.find(path), std::string::npos) << path << " in:\n" << contents;

  // The executables are stripped; the debug symbols package holds each
  // one's debug information under its build ID, where gdb looks for it.
  const std::string unpacked = data.root() + "/unpacked";
  for (const std::string& package : {deb, debugDeb})
    runChecked({"/usr/bin/dpkg-deb", "-x", package, unpacked});

  // Every library of these that an executable links is a dependency of the
  // package; the first four every build links.
  std::string linked;
  for (const char* executable : kExecutables)
    linked += runChecked({"/usr/bin/ldd", unpacked + "/usr/" + executable}).out;
  const std::string depends = runChecked({"/usr/bin/dpkg-deb", "-f", deb, "Depends"}).out;
  const char* const always[] = {"libc.so", "libopenblas", "libavformat", "libcurl"};
  for (const char* library : always)
    EXPECT_NE(linked.find(library), std::string::npos) << library << " in:\n" << linked;
  const std::pair<const char*, const char*> packages[] = {
      {"libc.so", "libc6"},   {"libopenblas", "libopenblas"}, {"libavformat", "libavformat"},
      {"libcurl", "libcurl"}, {"libarchive", "libarchive"},   {"libicuuc", "libicu"},
      {"libssl", "libssl"},   {"libz.so", "zlib1g"},
  };
  for (const auto& [library, package] : packages)
    if (linked.find(library) != std::string::npos)
      EXPECT_NE(depends.find(package), std::string::npos) << package << " in: " << depends;
  const auto sections = [](const std::string& file) {
    return runChecked({"/usr/bin/readelf", "--section-headers", "--wide", file}).out;
  };
  for (const char* executable : kExecutables) {
    SCOPED_TRACE(executable);
    const std::string path = unpacked + "/usr/" + executable;
    const std::string stripped = sections(path);
    for (const char* section : {" .symtab ", " .debug_info ", " .debug_line "})
      EXPECT_EQ(stripped.find(section), std::string::npos) << section << " in:\n" << stripped;
    const std::string notes = runChecked({"/usr/bin/readelf", "--notes", path}).out;
    const std::string::size_type at = notes.find("Build ID: ");
    ASSERT_NE(at, std::string::npos) << notes;
    const std::string id = notes.substr(at + 10, notes.find('\n', at) - at - 10);
    ASSERT_GT(id.size(), 2u) << notes;
    const std::string debugFile =
        unpacked + "/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
    ASSERT_TRUE(std::filesystem::is_regular_file(debugFile)) << debugFile;
    const std::string debug = sections(debugFile);
    for (const char* section : {" .debug_info ", " .debug_line "})
      EXPECT_NE(debug.find(section), std::string::npos) << section << " in:\n" << debug;
  }
}

}  // namespace
}  // namespace clipwright::testing
