// The built tool on real speech, as a host application runs it (with the
// tests' whisper-tiny): the events on standard output, nothing on standard
// error, and the exit status. The words are held to the clip's transcript
// and, across formats, to each other; the engine's own numbers are held to
// the reference implementation by the golden tests in whisper/.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

#include "platform/linux/assets/json.h"
#include "tests/support/private_data.h"
#include "tests/support/run_binary.h"
#include "tests/support/speech_files.h"

namespace clipwright::testing {
namespace {

namespace json = linux_platform::json;

const std::string kClipId = "0870";
const std::string kClip = speechClip(kClipId);

// --- What a run printed -------------------------------------------------------

struct Word {
  std::string w;
  // Seconds from the start of the clip, the unit the engine's command line and kClipSeconds use
  // too.
  double s = 0, e = 0;
};

// `locale` and `error` keep only the last event of their kind, and `words` gathers those of every
// result, so a test must check the counts before it relies on them.
struct Events {
  std::vector<double> progress;
  std::optional<std::string> locale;
  std::vector<Word> words;
  std::optional<std::string> error;
  // lineCount includes lines that failed to parse or had an unknown shape; the other two count
  // only well-formed events.
  std::size_t resultCount = 0, errorCount = 0, lineCount = 0;
};

// Every line must be one event object of a known shape; anything else fails
// the test that reads it.
Events readEvents(const RunResult& run) {
  Events events;
  EXPECT_TRUE(run.out.empty() || run.out.back() == '\n') << "unterminated last line";
  for (const Line& line : run.lines) {
    ++events.lineCount;
    SCOPED_TRACE(line.text);
    std::optional<json::Value> event;
    try {
      event = json::parse(line.text);
    } catch (const json::ParseError& e) {
      ADD_FAILURE() << "not JSON: " << e.what();
      continue;
    }
    if (!event->isObject()) {
      ADD_FAILURE() << "not a JSON object";
      continue;
    }
    const auto member = [&](const json::Value& o, const char* key) { return o.find(key); };
    const json::Value* progress = member(*event, "progress");
    const json::Value* error = member(*event, "error");
    const json::Value* locale = member(*event, "locale");
    const json::Value* words = member(*event, "words");
    // The exact member count is part of each shape: a progress event with one extra member falls
    // through to "unknown event" and fails the test.
    const std::size_t size = event->members().size();
    if (size == 1 && progress && progress->isNumber()) {
      events.progress.push_back(progress->number());
    } else if (size == 1 && error && error->isString()) {
      ++events.errorCount;
      events.error = error->string();
    } else if (size == 2 && locale && locale->isString() && words && words->isArray()) {
      ++events.resultCount;
      events.locale = locale->string();
      for (const json::Value& item : words->array()) {
        const json::Value* w = item.isObject() ? member(item, "w") : nullptr;
        const json::Value* start = item.isObject() ? member(item, "s") : nullptr;
        const json::Value* end = item.isObject() ? member(item, "e") : nullptr;
        if (item.members().size() != 3 || !w || !w->isString() || !start || !start->isNumber() ||
            !end || !end->isNumber()) {
          ADD_FAILURE() << "malformed word";
          continue;
        }
        events.words.push_back(Word{w->string(), start->number(), end->number()});
      }
    } else {
      ADD_FAILURE() << "unknown event";
    }
  }
  return events;
}

// --- Words against words ---------------------------------------------------------

// Word-level edit distance.
std::size_t editDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // One row of the usual table is enough: after round i, row[j] is the distance from the first i
  // words of `a` to the first j words of `b`. For "the cat" against "the hat sat" the row goes
  // from 0 1 2 3 to 1 0 1 2 and then 2 1 1 2, so the distance is 2: one substitution and one
  // insertion.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] must be saved before it is overwritten, since it is the diagonal neighbour
      // of the next column.
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// The words as the transcripts write them: lower case, no punctuation,
// hyphenated words apart, "Mr." spoken out.
std::vector<std::string> spoken(const std::vector<Word>& words) {
  std::vector<std::string> all;
  for (const Word& w : words) {
    std::string text;
    for (unsigned char c : w.w)
      text += std::isalnum(c) || c == '\'' ? static_cast<char>(std::tolower(c)) : ' ';
    std::istringstream parts(text);
    for (std::string part; parts >> part;) all.push_back(part == "mr" ? "mister" : part);
  }
  return all;
}

// Comparing whole sentences instead of vectors makes a failed expectation print both texts
// readably.
std::string joined(const std::vector<std::string>& words) {
  std::string all;
  for (const std::string& w : words) all += (all.empty() ? "" : " ") + w;
  return all;
}

// The word error rate of `words` against the transcript of clip `id`.
double wordErrorRate(const std::vector<Word>& words, const std::string& id) {
  const std::vector<std::string> reference = transcriptOf(id);
  return reference.empty() ? 1.0
                           : static_cast<double>(editDistance(spoken(words), reference)) /
                                 static_cast<double>(reference.size());
}

// whisper-tiny gets every word of the clip's 23 right in each of these
// formats here (about 7 % errors over all of Debian's clips, README); two
// words are left for another machine's arithmetic. Audio garbled, dropped
// or repeated for a second costs more.
constexpr double kMostWordErrors = 0.1;

// A successful run: progress from 0 rising to 1, then one result for en-US
// whose words have text, millisecond times inside the clip in order, and
// nothing on standard error.
void expectGoodRun(const RunResult& run, const Events& events, double clipSeconds) {
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(events.errorCount, 0u);
  ASSERT_EQ(events.resultCount, 1u);
  ASSERT_FALSE(run.lines.empty());
  EXPECT_EQ(run.lines.back().text.rfind("{\"locale\":", 0), 0u) << "the result is the last line";
  EXPECT_EQ(events.locale, "en-US");
  ASSERT_GE(events.progress.size(), 2u);
  EXPECT_EQ(events.progress.front(), 0.0);
  EXPECT_EQ(events.progress.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(events.progress.begin(), events.progress.end()));
  // Progress is reported while the audio is read, not only at the ends.
  EXPECT_TRUE(std::any_of(events.progress.begin(), events.progress.end(),
                          [](double p) { return p > 0.0 && p < 1.0; }));
  EXPECT_FALSE(events.words.empty());
  double lastStart = 0;
  for (const Word& w : events.words) {
    SCOPED_TRACE(w.w + " " + std::to_string(w.s) + " " + std::to_string(w.e));
    EXPECT_FALSE(w.w.empty());
    EXPECT_EQ(w.w.find_first_of(" \t\n"), std::string::npos) << "a word with spaces";
    for (double t : {w.s, w.e})
      EXPECT_EQ(std::round(t * 1000.0) / 1000.0, t) << "not in milliseconds";
    EXPECT_GE(w.s, lastStart) << "words out of order";
    EXPECT_LT(w.s, w.e);
    EXPECT_LE(w.e, clipSeconds + 0.0105);
    lastStart = w.s;
  }
}

class SpeechEndToEnd : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    // A writable array, because mkdtemp replaces the X's in place with the name it created.
    char pattern[] = "/tmp/clipwright-speech-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir_); }

  static std::string path(const std::string& name) { return dir_ + "/" + name; }

  // Runs a converter command line and expects it to succeed.
  static void make(const std::vector<std::string>& argv) {
    const RunResult r = runBinary(argv);
    ASSERT_EQ(r.exitStatus, 0) << argv.front() << ": " << r.err;
  }
  // `args` holds the input and then the output's options, because ffmpeg applies options to the
  // next file named; `out` therefore has to come last.
  static void ffmpeg(std::vector<std::string> args, const std::string& out) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(out);
    make(argv);
  }

  // The samples FFmpeg decodes from `file` as 16 kHz mono 16-bit.
  static std::string decodedSamples(const std::string& file) {
    const RunResult r = runBinary({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-i", file,
                                   "-f", "s16le", "-ac", "1", "-ar", "16000", "-"});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return r.out;
  }

  // Each call has its own PrivateData, which lives until the run has returned, so one run cannot
  // affect the next through it.
  static RunResult tool(const std::vector<std::string>& args) {
    const PrivateData data;
    return runBuiltTool(args, data);
  }

  static inline std::string dir_;
};

// The length of kClip, and so of every copy converted from it; it bounds the word end times.
constexpr double kClipSeconds = 7.1;

// --- Tests ------------------------------------------------------------------------

// The 16 kHz WAV clip, then the same speech in other containers and codecs.
// Where FFmpeg decodes the very samples of the WAV (checked here first), the
// result is the WAV's, byte for byte; where the codec loses some, the words
// are still the transcript's but for a few.
TEST_F(SpeechEndToEnd, EveryContainerAndCodecGivesTheClipsWords) {
  const RunResult wav = tool({kClip, "en-US"});
  const Events wavEvents = readEvents(wav);
  expectGoodRun(wav, wavEvents, kClipSeconds);
  EXPECT_LE(wordErrorRate(wavEvents.words, kClipId), kMostWordErrors)
      << joined(spoken(wavEvents.words));
  ASSERT_FALSE(wav.lines.empty());
  const std::string samples = decodedSamples(kClip);
  ASSERT_GT(samples.size(), 100000u);

  struct Format {
    const char* name;
    std::vector<std::string> ffmpeg;  // arguments after the input; none: sox makes it
    bool sameSamples;
  };
  const Format formats[] = {
      {"clip.flac", {"-c:a", "flac"}, true},
      {"clip-alac.m4a", {"-c:a", "alac"}, true},
      {"clip.wv", {"-c:a", "wavpack"}, true},
      {"clip-pcm.mka", {"-c:a", "pcm_s16le"}, true},
      {"clip-24-bit.wav", {"-c:a", "pcm_s24le"}, true},
      {"clip-float.wav", {"-c:a", "pcm_f32le"}, true},
      {"clip.mp3", {"-c:a", "libmp3lame", "-b:a", "64k"}, false},
      {"clip-aac.m4a", {"-c:a", "aac", "-b:a", "48k"}, false},
      {"clip.opus", {"-c:a", "libopus", "-b:a", "24k"}, false},
      {"clip.ogg", {"-c:a", "libvorbis"}, false},
      {"clip-44k-stereo.wav", {}, false},
  };
  for (const Format& format : formats) {
    SCOPED_TRACE(format.name);
    const std::string file = path(format.name);
    if (format.ffmpeg.empty()) {
      make({"/usr/bin/sox", kClip, "-r", "44100", "-c", "2", file});
    } else {
      std::vector<std::string> args = {"-i", kClip};
      args.insert(args.end(), format.ffmpeg.begin(), format.ffmpeg.end());
      ffmpeg(args, file);
    }
    if (format.sameSamples)
      ASSERT_EQ(decodedSamples(file), samples) << "FFmpeg decodes other samples";
    const RunResult run = tool({file, "en-US"});
    const Events events = readEvents(run);
    expectGoodRun(run, events, kClipSeconds);
    if (format.sameSamples) {
      ASSERT_FALSE(run.lines.empty());
      EXPECT_EQ(run.lines.back().text, wav.lines.back().text);
    } else {
      EXPECT_LE(wordErrorRate(events.words, kClipId), kMostWordErrors)
          << joined(spoken(events.words));
    }
  }
}

TEST_F(SpeechEndToEnd, BadInputsAreOneErrorEvent) {
  auto writeFile = [](const std::string& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
  };
  struct Input {
    const char* name;
    std::function<void(const std::string&)> make;  // none: the path does not exist
  };
  const Input inputs[] = {
      {"missing.wav", nullptr},
      {"a-directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
      {"empty.wav", [&](const std::string& p) { writeFile(p, ""); }},
      {"text.wav",
       [&](const std::string& p) { writeFile(p, "and mister john dashwood had then leisure\n"); }},
      {"random.m4a",
       [&](const std::string& p) {
         std::string bytes(20000, '\0');
         std::uint32_t state = 7;
         // The fixed seed gives the same bytes on every run. The unsigned arithmetic wraps at 32
         // bits and the top eight bits are taken, because the low bits of such a generator repeat
         // quickly. From 7 the first state is 3429651764, whose top byte is 204.
         for (char& c : bytes) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
         writeFile(p, bytes);
       }},
      {"truncated.flac",
       [](const std::string& p) {
         const std::string whole = path("whole.flac");
         ffmpeg({"-i", kClip}, whole);
         std::ifstream in(whole, std::ios::binary);
         // Thirty bytes hold the FLAC marker but end inside the first metadata block, which needs
         // 42, so the file looks like FLAC and has no audio.
         std::string bytes(30, '\0');
         in.read(bytes.data(), 30);
         std::ofstream(p, std::ios::binary) << bytes;
       }},
      {"video-only.mp4",
       [](const std::string& p) {
         // The test picture source yields video alone, giving a valid file without an audio
         // stream.
         ffmpeg({"-f", "lavfi", "-i", "testsrc=duration=1:size=64x64:rate=10", "-c:v", "mpeg4"}, p);
       }},
      {"subtitles-only.mkv",
       [](const std::string& p) {
         const std::string srt = path("subtitles.srt");
         std::ofstream(srt) << "1\n00:00:00,000 --> 00:00:01,000\nhello\n";
         ffmpeg({"-i", srt}, p);
       }},
  };
  for (const Input& input : inputs) {
    SCOPED_TRACE(input.name);
    const std::string file = path(input.name);
    // An empty std::function tests false, so missing.wav is never created.
    if (input.make) input.make(file);
    const RunResult run = tool({file, "en-US"});
    const Events events = readEvents(run);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err, "");
    // The error must be the only line: not even a progress event may come before it.
    EXPECT_EQ(events.lineCount, 1u) << run.out;
    // Must be an ASSERT, because the lines below dereference events.error.
    ASSERT_EQ(events.errorCount, 1u) << run.out;
    // The message names the file and says what is wrong with it.
    EXPECT_NE(events.error->find("\"" + file + "\""), std::string::npos) << *events.error;
    // Beyond the path and its two quotes, this demands at least nine more characters of
    // explanation.
    EXPECT_GT(events.error->size(), file.size() + 10) << *events.error;
  }
}

TEST_F(SpeechEndToEnd, AudioWithoutSpeechGivesAnEmptyWordList) {
  struct Row {
    const char* name;
    std::vector<std::string> effect;  // what sox makes from nothing
  };
  const Row rows[] = {
      {"silence", {"trim", "0", "8"}},
      {"pink noise", {"synth", "8", "pinknoise", "vol", "0.3"}},
      {"white noise", {"synth", "8", "whitenoise", "vol", "0.3"}},
      {"tone", {"synth", "8", "sine", "440", "vol", "0.5"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = path(std::string(row.name) + ".wav");
    std::vector<std::string> args = {"/usr/bin/sox", "-n", "-r", "16000", "-c", "1",
                                     "-b",           "16", file};
    args.insert(args.end(), row.effect.begin(), row.effect.end());
    make(args);
    const RunResult run = tool({file, "en-US"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back().text, "{\"locale\":\"en-US\",\"words\":[]}");
    const Events events = readEvents(run);
    EXPECT_EQ(events.resultCount, 1u);
    EXPECT_EQ(events.errorCount, 0u);
  }
}

// A language in any region and script is the model's; the result names the
// locale as the host wrote it, in canonical form. Locales of no language
// the model knows are skipped, and alone they are the one error line.
TEST_F(SpeechEndToEnd, ALanguageInAnyRegionIsTheLocaleOfTheResult) {
  const std::string clip = speechClip("0880");
  const std::pair<std::vector<std::string>, std::optional<std::string>> rows[] = {
      {{"en-GB"}, "en-GB"},
      {{"en_AU.UTF-8"}, "en-AU"},
      {{"en"}, "en"},
      {{"tlh", "xx-GB", "en-IE"}, "en-IE"},
      {{"tlh"}, std::nullopt},
      {{"xx"}, std::nullopt},
      {{"xx-YY"}, std::nullopt},
  };
  for (const auto& [locales, expected] : rows) {
    SCOPED_TRACE(locales.front() + (locales.size() > 1 ? " ..." : ""));
    std::vector<std::string> args = {clip};
    args.insert(args.end(), locales.begin(), locales.end());
    const RunResult run = tool(args);
    EXPECT_EQ(run.err, "");
    if (!expected) {
      EXPECT_EQ(run.out, "{\"error\":\"no supported locale\"}\n");
      EXPECT_EQ(run.exitStatus, 1);
      continue;
    }
    const Events events = readEvents(run);
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    EXPECT_EQ(events.resultCount, 1u) << run.out;
    EXPECT_EQ(events.locale, *expected);
    EXPECT_FALSE(events.words.empty()) << run.out;
  }
}

}  // namespace
}  // namespace clipwright::testing
