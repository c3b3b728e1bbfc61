// The built tool on real speech, as a host application runs it: the events
// on standard output, nothing on standard error, and the exit status.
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
#include <sstream>
#include <unordered_set>

#include "platform/linux/assets/json.h"
#include "tests/support/private_data.h"
#include "tests/support/run_binary.h"

namespace clipwright::testing {
namespace {

namespace json = linux_platform::json;

// Runs the built tool on a real speech clip, on converted copies of it and on unusable inputs, and
// checks the events it prints. Each output goes through readEvents, which turns the printed lines
// into an Events record; expectGoodRun then checks the rules that a successful run keeps. For the
// words themselves the reference is pocketsphinx_continuous, run on the same clip and parsed by
// engineWords. The fixture keeps one temporary directory for the whole suite, where tests write
// their inputs under distinct names, while each run of the tool gets private data of its own.
const std::string kDataDir = CLIPWRIGHT_SPEECH_TEST_DATA;
const std::string kClip = kDataDir + "/sense_and_sensibility_01_austen_64kb-0870.wav";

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

// --- The engine's own command line, and fixtures ---------------------------------

struct EngineWord {
  std::string w;
  double start = 0, end = 0;  // the end is the start of the last frame
};

// The empty word is tested first because front() needs at least one character. The others are
// markers such as "<s>" or "[NOISE]", which stand for no spoken word.
bool isFiller(const std::string& word) {
  return word.empty() || word.front() == '<' || word.front() == '[' || word.front() == '+';
}

// Gives the reference words by running the engine's own program with "-time yes", which prints a
// line of word, start, end and confidence for each word among its plain hypothesis lines. Only the
// timed lines are kept, without fillers or pronunciation numbers, so that they compare directly
// with the tool's words.
std::vector<EngineWord> engineWords(const std::string& wav) {
  const RunResult run = runBinary(
      {"/usr/bin/pocketsphinx_continuous", "-infile", wav, "-time", "yes", "-logfn", "/dev/null"});
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  std::vector<EngineWord> words;
  for (const Line& line : run.lines) {
    std::istringstream fields(line.text);
    std::string w, start, end, confidence, extra;
    // Exactly four fields are wanted: fewer fail the first reads, and a fifth makes the read into
    // `extra` succeed.
    if (!(fields >> w >> start >> end >> confidence) || (fields >> extra)) continue;
    char *s = nullptr, *e = nullptr, *c = nullptr;
    const double startValue = std::strtod(start.c_str(), &s);
    const double endValue = std::strtod(end.c_str(), &e);
    std::strtod(confidence.c_str(), &c);
    // A hypothesis of four words also gets this far. In "and mister john dashwood", strtod stops
    // at the "m" of "mister" instead of at the terminator, so the line is dropped.
    if (*s != '\0' || *e != '\0' || *c != '\0') continue;  // a hypothesis line
    if (isFiller(w)) continue;
    // A further pronunciation of a word is numbered, as in "the(2)"; cutting at the parenthesis
    // leaves "the".
    if (const auto open = w.find('('); open != std::string::npos) w.erase(open);
    words.push_back(EngineWord{w, startValue, endValue});
  }
  return words;
}

// The dictionary is read once, at the first call, and shared by all later ones. Each line is cut
// at its first blank, tab or parenthesis, so "the" and "the(2)" both become the one entry "the".
const std::unordered_set<std::string>& dictionaryWords() {
  static const std::unordered_set<std::string> words = [] {
    std::unordered_set<std::string> all;
    std::ifstream in(CLIPWRIGHT_EN_US_DICTIONARY);
    std::string line;
    while (std::getline(in, line)) all.insert(line.substr(0, line.find_first_of(" \t(")));
    return all;
  }();
  return words;
}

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

std::vector<std::string> texts(const std::vector<Word>& words) {
  std::vector<std::string> all;
  for (const Word& w : words) all.push_back(w.w);
  return all;
}
std::vector<std::string> texts(const std::vector<EngineWord>& words) {
  std::vector<std::string> all;
  for (const EngineWord& w : words) all.push_back(w.w);
  return all;
}

// Comparing whole sentences instead of vectors makes a failed expectation print both texts
// readably.
std::string joined(const std::vector<std::string>& words) {
  std::string all;
  for (const std::string& w : words) all += (all.empty() ? "" : " ") + w;
  return all;
}

// A successful run: progress from 0 rising to 1, then one result for en-US
// whose words are lower-case dictionary words with millisecond times inside
// the clip, and nothing on standard error.
void expectGoodRun(const RunResult& run, const Events& events, double clipSeconds) {
  // The ASSERTs below return from this function only; the calling test goes on and has to guard
  // its own indexing.
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(events.errorCount, 0u);
  ASSERT_EQ(events.resultCount, 1u);
  ASSERT_FALSE(run.lines.empty());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(run.lines.back().text.rfind("{\"locale\":", 0), 0u) << "the result is the last line";
  EXPECT_EQ(events.locale, "en-US");
  ASSERT_GE(events.progress.size(), 2u);
  EXPECT_EQ(events.progress.front(), 0.0);
  EXPECT_EQ(events.progress.back(), 1.0);
  EXPECT_TRUE(std::is_sorted(events.progress.begin(), events.progress.end()));
  // Progress is reported while the words come in, not only at the ends.
  EXPECT_TRUE(std::any_of(events.progress.begin(), events.progress.end(),
                          [](double p) { return p > 0.0 && p < 1.0; }));
  for (const Word& w : events.words) {
    SCOPED_TRACE(w.w + " " + std::to_string(w.s) + " " + std::to_string(w.e));
    EXPECT_FALSE(isFiller(w.w));
    EXPECT_EQ(w.w.find('('), std::string::npos);
    // The parameter is unsigned char because isupper is undefined for negative values other than
    // EOF, which a plain char may hold.
    EXPECT_TRUE(
        std::none_of(w.w.begin(), w.w.end(), [](unsigned char c) { return std::isupper(c); }));
    EXPECT_TRUE(dictionaryWords().contains(w.w));
    // Exact comparison works here: 1.234 becomes 1234 and divides back to the double nearest
    // 1.234, while 1.2345 would come back changed.
    for (double t : {w.s, w.e})
      EXPECT_EQ(std::round(t * 1000.0) / 1000.0, t) << "not in milliseconds";
    EXPECT_GE(w.s, 0.0);
    EXPECT_LT(w.s, w.e);
    // The last word may end up to one frame of 0.01 s past the clip, with a little room for
    // rounding.
    EXPECT_LE(w.e, clipSeconds + 0.0105);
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

TEST_F(SpeechEndToEnd, ClipGivesTheEngineCommandLineWords) {
  const RunResult run = tool({kClip, "en-US"});
  const Events events = readEvents(run);
  expectGoodRun(run, events, kClipSeconds);

  const std::vector<EngineWord> engine = engineWords(kClip);
  ASSERT_FALSE(engine.empty());
  // This has to be an ASSERT, since the loop below indexes the tool's words by the engine's
  // positions.
  ASSERT_EQ(joined(texts(events.words)), joined(texts(engine)));
  for (std::size_t i = 0; i < engine.size(); ++i) {
    SCOPED_TRACE(engine[i].w);
    // The tool's end is the end of the last frame, one frame after the
    // command line's.
    EXPECT_NEAR(events.words[i].s, engine[i].start, 0.0005);
    // An engine end of 1.20 must become 1.21 here, give or take half a millisecond.
    EXPECT_NEAR(events.words[i].e, engine[i].end + 0.01, 0.0005);
  }
}

TEST_F(SpeechEndToEnd, OtherFormatsGiveNearlyTheSameWords) {
  const std::vector<std::string> engine = texts(engineWords(kClip));
  ASSERT_FALSE(engine.empty());
  struct Format {
    const char* name;
    std::function<void(const std::string&)> make;
    bool lossless;  // the same 16 kHz samples: the very same words
  };
  const Format formats[] = {
      {"clip.flac",
       [](const std::string& out) {
         ffmpeg({"-i", kClip}, out);
       },
       true},
      {"clip.mp3",
       [](const std::string& out) {
         ffmpeg({"-i", kClip, "-b:a", "64k"}, out);
       },
       false},
      {"clip.m4a",
       [](const std::string& out) {
         ffmpeg({"-i", kClip, "-c:a", "aac"}, out);
       },
       false},
      {"clip-44k-stereo.wav",
       [](const std::string& out) {
         // Changes the sample rate and channel count but adds no lossy codec, so the tool's own
         // conversion is what this row exercises.
         make({"/usr/bin/sox", kClip, "-r", "44100", "-c", "2", out});
       },
       false},
  };
  for (const Format& format : formats) {
    SCOPED_TRACE(format.name);
    const std::string file = path(format.name);
    format.make(file);
    const RunResult run = tool({file, "en-US"});
    const Events events = readEvents(run);
    expectGoodRun(run, events, kClipSeconds);
    const std::vector<std::string> words = texts(events.words);
    if (format.lossless) {
      EXPECT_EQ(joined(words), joined(engine));
    } else {
      // The division rounds down: 22 engine words allow 5 edits, and fewer than 4 allow none.
      EXPECT_LE(editDistance(words, engine), engine.size() / 4)
          << "tool:   " << joined(words) << "\nengine: " << joined(engine);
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

TEST_F(SpeechEndToEnd, SilenceGivesNoWords) {
  const std::string file = path("silence.wav");
  // "-n" gives sox no input file, so trim cuts three seconds out of generated silence.
  make({"/usr/bin/sox", "-n", "-r", "16000", "-c", "1", "-b", "16", file, "trim", "0", "3"});
  const RunResult run = tool({file, "en-US"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_FALSE(run.lines.empty());
  // Finding no speech counts as success: a result with an empty word list, not an error.
  // expectGoodRun is not used here; the whole line is compared instead.
  EXPECT_EQ(run.lines.back().text, "{\"locale\":\"en-US\",\"words\":[]}");
  const Events events = readEvents(run);
  EXPECT_EQ(events.resultCount, 1u);
  EXPECT_EQ(events.errorCount, 0u);
}

TEST_F(SpeechEndToEnd, UnsupportedLocaleAlone) {
  const RunResult run = tool({kClip, "xx-YY"});
  // The clip itself is good, so only the locale can be at fault, and comparing the whole output
  // also rules out any progress event before the error.
  EXPECT_EQ(run.out, "{\"error\":\"no supported locale\"}\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exitStatus, 1);
}

}  // namespace
}  // namespace clipwright::testing
