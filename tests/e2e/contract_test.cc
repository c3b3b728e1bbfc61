// The run contract over a few hundred damaged audio files. A host
// application relies on every run, whatever the input, ending with exactly
// one result or one error event as its last line, every line being one
// whole JSON object, exit status 0 after a result and 1 after an error,
// nothing on standard error, and an end within a bounded time.
//
// The inputs are made here, from one short clip of Debian's speech test
// data converted to seven formats, and mutated with a fixed random seed:
// truncations, byte flips in the header and in the body, zeroed headers,
// odd declared lengths, and contents under another format's extension. The
// runs go in parallel, one per CPU this process may use, each with a data
// directory of its own.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "platform/linux/assets/json.h"
#include "tests/support/private_data.h"
#include "tests/support/run_binary.h"
#include "tests/support/test_files.h"

namespace clipwright::testing {
namespace {

namespace fs = std::filesystem;
namespace json = linux_platform::json;

const std::string kSpeech =
    std::string(CLIPWRIGHT_SPEECH_TEST_DATA) + "/sense_and_sensibility_01_austen_64kb-0870.wav";

// Far above a normal run of the sanitized build on a loaded 2-core machine
// (about a second), far below a hang.
constexpr std::chrono::seconds kRunTimeout{30};

struct Format {
  const char* extension;
  const char* command;  // makes "$OUT" from "$IN" (a one-second clip)
};

const Format kFormats[] = {
    {"wav", "sox \"$IN\" -b 16 \"$OUT\""},
    {"flac", "ffmpeg -y -i \"$IN\" -c:a flac \"$OUT\""},
    {"mp3", "ffmpeg -y -i \"$IN\" -c:a libmp3lame -b:a 32k \"$OUT\""},
    {"ogg", "ffmpeg -y -i \"$IN\" -c:a libvorbis \"$OUT\""},
    {"opus", "ffmpeg -y -i \"$IN\" -c:a libopus -b:a 16k \"$OUT\""},
    {"m4a", "ffmpeg -y -i \"$IN\" -c:a aac -b:a 32k \"$OUT\""},
    {"webm", "ffmpeg -y -i \"$IN\" -c:a libopus -b:a 16k \"$OUT\""},
};

void shell(const std::string& command) {
  const std::string full = command + " </dev/null >/dev/null 2>&1";
  ASSERT_EQ(std::system(full.c_str()), 0) << command;
}

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

struct Mutant {
  std::string name;       // "<format>/<mutation>", also its file's stem
  std::string extension;  // the file's extension, not always its format's
  std::string bytes;
};

// Mutants of one base file; the same for every run of the test.
std::vector<Mutant> mutate(const std::string& format, const std::string& base, std::mt19937& rng) {
  std::vector<Mutant> out;
  const std::size_t n = base.size();
  const auto add = [&](const std::string& what, std::string bytes,
                       const std::string& extension = "") {
    out.push_back({format + "/" + what, extension.empty() ? format : extension, std::move(bytes)});
  };
  const auto below = [&](std::size_t limit) {
    return std::uniform_int_distribution<std::size_t>(0, limit - 1)(rng);
  };
  const std::size_t header = std::min<std::size_t>(n, 128);

  add("intact", base);
  for (std::size_t cut : {std::size_t(0), std::size_t(1), std::size_t(12), std::size_t(44),
                          std::size_t(300), n / 3, n / 2, n - 1})
    add("truncated-to-" + std::to_string(cut), base.substr(0, std::min(cut, n)));
  for (int i = 0; i < 10; ++i) {
    std::string b = base;
    std::string where;
    for (int k = 0, flips = 1 + int(below(4)); k < flips; ++k) {
      const std::size_t at = below(header);
      b[at] = char(b[at] ^ (1 << below(8)));
      where += "-" + std::to_string(at);
    }
    add("header-flip" + where, b);
  }
  for (int i = 0; i < 3; ++i) {
    std::string b = base;
    for (int k = 0; k < 24; ++k) b[header + below(n - header)] = char(below(256));
    add("body-flips-" + std::to_string(i), b);
  }
  for (std::size_t zeros : {4, 32, 512}) {
    std::string b = base;
    std::fill_n(b.begin(), std::min(zeros, n), '\0');
    add("zeroed-" + std::to_string(zeros), b);
  }
  // Length fields: a WAV's RIFF and data sizes; elsewhere 32-bit words at
  // random header offsets, in either byte order, since every one of these
  // containers declares sizes in its first bytes.
  const std::uint32_t odd[] = {0, 1, 3, 0x7FFFFFFF, 0xFFFFFFFF};
  for (int i = 0; i < 6; ++i) {
    std::string b = base;
    const std::uint32_t value = odd[below(std::size(odd))];
    const std::size_t at = format == "wav" ? (i % 2 ? 40 : 4) : below(header - 4);
    const bool big = format != "wav" && below(2) == 1;
    for (int k = 0; k < 4; ++k) b[at + k] = char(value >> (8 * (big ? 3 - k : k)));
    std::ostringstream what;
    what << "length-" << value << "-at-" << at << (big ? "-be" : "-le");
    add(what.str(), b);
  }
  if (format == "wav") {
    // The other declared fields of the 44-byte header: channels, sample
    // rate, byte rate, block alignment, bits per sample.
    struct Field {
      const char* name;
      std::size_t at, width;
      std::uint32_t value;
    };
    const Field fields[] = {
        {"channels-0", 22, 2, 0},       {"channels-65535", 22, 2, 65535},
        {"rate-0", 24, 4, 0},           {"rate-1", 24, 4, 1},
        {"rate-100", 24, 4, 100},       {"rate-3999", 24, 4, 3999},
        {"rate-4000", 24, 4, 4000},     {"rate-384000", 24, 4, 384000},
        {"rate-384001", 24, 4, 384001}, {"rate-4294967295", 24, 4, 0xFFFFFFFF},
        {"byte-rate-0", 28, 4, 0},      {"block-align-0", 32, 2, 0},
        {"bits-0", 34, 2, 0},           {"bits-7", 34, 2, 7},
    };
    for (const Field& f : fields) {
      std::string b = base;
      for (std::size_t k = 0; k < f.width; ++k) b[f.at + k] = char(f.value >> (8 * k));
      add(std::string("declared-") + f.name, b);
    }
  }
  std::set<std::string> others;
  while (others.size() < 3) {
    const std::string e = kFormats[below(std::size(kFormats))].extension;
    if (e != format) others.insert(e);
  }
  for (const std::string& e : others) add("named-" + e, base, e);
  return out;
}

// What contractBreach() returns for a run that kept the contract with a
// result; one that kept it with an error gets "".
const std::string kResult = "(result)";

// Why a run breaks the contract, or kResult or "" when it keeps it.
std::string contractBreach(const RunResult& run) {
  if (run.signal == SIGKILL) return "no end within the time limit";
  if (run.signal != 0) return "killed by signal " + std::to_string(run.signal);
  if (!run.err.empty()) return "standard error: " + run.err.substr(0, 300);
  if (run.out.empty()) return "no output";
  if (run.out.back() != '\n') return "unterminated last line";
  int finals = 0;
  bool result = false;
  for (std::size_t i = 0; i < run.lines.size(); ++i) {
    const std::string& text = run.lines[i].text;
    json::Value event;
    try {
      event = json::parse(text);
    } catch (const json::ParseError& e) {
      return "line " + std::to_string(i + 1) + " is not JSON (" + e.what() + "): " + text;
    }
    if (!event.isObject()) return "line " + std::to_string(i + 1) + " is not an object: " + text;
    const json::Value* error = event.find("error");
    const json::Value* words = event.find("words");
    const json::Value* locale = event.find("locale");
    const json::Value* progress = event.find("progress");
    const json::Value* assets = event.find("assets");
    const std::size_t size = event.members().size();
    if (size == 1 && error && error->isString()) {
      ++finals;
    } else if (size == 2 && locale && locale->isString() && words && words->isArray()) {
      ++finals;
      result = true;
    } else if (!(size == 1 &&
                 ((progress && progress->isNumber()) || (assets && assets->isNumber())))) {
      return "line " + std::to_string(i + 1) + " is no known event: " + text;
    }
    if (finals > 1) return "a second final event on line " + std::to_string(i + 1);
    if (finals == 1 && i + 1 != run.lines.size())
      return "events after the final one, from line " + std::to_string(i + 2);
  }
  if (finals == 0) return "no final event; last line: " + run.lines.back().text;
  const int expected = result ? 0 : 1;
  if (run.exitStatus != expected)
    return "exit status " + std::to_string(run.exitStatus) + " after " +
           (result ? "a result" : "an error");
  return result ? kResult : "";
}

int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

// The checker itself: each way of breaking the contract is caught.
TEST(Contract, CheckerCatchesEachBreach) {
  const auto run = [](std::string out, int status, std::string err = "", int signal = 0) {
    RunResult r;
    r.out = out;
    r.err = err;
    r.exitStatus = signal ? -1 : status;
    r.signal = signal;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
      r.lines.push_back({out.substr(start, nl - start), {}});
    return r;
  };
  struct Row {
    const char* name;
    RunResult run;
    bool kept;
  };
  const std::string result = R"({"locale":"en-US","words":[]})";
  const Row rows[] = {
      {"result", run("{\"progress\":0}\n" + result + "\n", 0), true},
      {"error", run("{\"error\":\"x\"}\n", 1), true},
      {"nothing", run("", 1), false},
      {"stderr", run("{\"error\":\"x\"}\n", 1, "warning\n"), false},
      {"timeout", run("{\"progress\":0}\n", -1, "", SIGKILL), false},
      {"crash", run("{\"progress\":0}\n", -1, "", SIGSEGV), false},
      {"unterminated", run("{\"error\":\"x\"}", 1), false},
      {"half a line", run("{\"progress\":0.5\n{\"error\":\"x\"}\n", 1), false},
      {"not an object", run("[1]\n{\"error\":\"x\"}\n", 1), false},
      {"unknown event", run("{\"progress\":\"0\"}\n{\"error\":\"x\"}\n", 1), false},
      {"progress only", run("{\"progress\":1}\n", 0), false},
      {"two finals", run("{\"error\":\"x\"}\n" + result + "\n", 0), false},
      {"event after the result", run(result + "\n{\"progress\":1}\n", 0), false},
      {"exit 1 after a result", run(result + "\n", 1), false},
      {"exit 0 after an error", run("{\"error\":\"x\"}\n", 0), false},
  };
  for (const Row& row : rows) {
    const std::string breach = contractBreach(row.run);
    EXPECT_EQ(breach.empty() || breach == kResult, row.kept) << row.name << ": " << breach;
  }
}

TEST(Contract, EveryDamagedAudioFileEndsInOneFinalEvent) {
  char dirTemplate[] = "/tmp/contract_test-XXXXXX";
  ASSERT_NE(::mkdtemp(dirTemplate), nullptr);
  const fs::path dir = dirTemplate;
  const fs::path clip = dir / "clip.wav";
  shell("ffmpeg -y -t 1 -i \"" + kSpeech + "\" -ac 1 -ar 16000 \"" + clip.string() + "\"");

  std::vector<Mutant> mutants;
  std::mt19937 rng(20240611);
  for (const Format& f : kFormats) {
    const fs::path base = dir / (std::string("base.") + f.extension);
    shell(replaceAll(replaceAll(f.command, "$IN", clip.string()), "$OUT", base.string()));
    const std::string bytes = readAll(base);
    ASSERT_GT(bytes.size(), 1000u) << f.extension;
    for (Mutant& m : mutate(f.extension, bytes, rng)) mutants.push_back(std::move(m));
  }

  std::vector<std::string> breaches(mutants.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i; (i = next++) < mutants.size();) {
      const Mutant& m = mutants[i];
      const std::string stem = replaceAll(m.name, "/", "-");
      const fs::path file = dir / (stem + "." + m.extension);
      std::ofstream(file, std::ios::binary) << m.bytes;
      const PrivateData data;
      RunOptions options;
      options.timeout = kRunTimeout;
      const RunResult run = runBuiltTool({file.string(), "en-US"}, data, options);
      breaches[i] = contractBreach(run);
      // A failing input stays for a look.
      if (breaches[i].empty() || breaches[i] == kResult) fs::remove(file);
    }
  };
  std::vector<std::thread> workers;
  for (int k = 0; k < usableCpus(); ++k) workers.emplace_back(work);
  for (std::thread& t : workers) t.join();

  std::size_t failed = 0;
  for (std::size_t i = 0; i < mutants.size(); ++i) {
    if (breaches[i].empty() || breaches[i] == kResult) continue;
    ++failed;
    ADD_FAILURE() << mutants[i].name << " (." << mutants[i].extension << "): " << breaches[i];
  }
  if (failed == 0) {
    fs::remove_all(dir);
    return;
  }
  const auto results = std::count(breaches.begin(), breaches.end(), kResult);
  ADD_FAILURE() << mutants.size() << " damaged files: " << results << " ended in a result, "
                << mutants.size() - results - failed << " in an error, " << failed
                << " broke the contract; the failing inputs are kept in " << dir;
}

}  // namespace
}  // namespace clipwright::testing
