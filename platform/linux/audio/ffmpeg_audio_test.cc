#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/decoded_audio.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/allocator_interface.h>
#define CLIPWRIGHT_TEST_ASAN 1
#endif
#endif

namespace clipwright::linux_platform {
namespace {

namespace fs = std::filesystem;

// 7.1 s of read speech, 16 kHz mono s16: 113600 frames.
constexpr const char* kSpeech =
    CLIPWRIGHT_SPEECH_TEST_DATA "/sense_and_sensibility_01_austen_64kb-0870.wav";
constexpr std::int64_t kSpeechFrames = 113600;

std::string quote(const std::string& s) { return "'" + s + "'"; }

void run(const std::string& command) {
  const int rc = std::system((command + " </dev/null").c_str());
  ASSERT_EQ(rc, 0) << command;
}

void ffmpeg(const std::string& args) {
  run("ffmpeg -y -nostdin -hide_banner -loglevel error " + args);
}

// What the ffmpeg command line decodes from `path`: 16-bit samples, mono
// at the file's own rate unless `extra` says otherwise.
std::vector<std::int16_t> cliDecode(const std::string& path, const std::string& extra = "") {
  const std::string command = "ffmpeg -nostdin -hide_banner -loglevel error -i " + quote(path) +
                              " -vn -ac 1 " + extra + " -f s16le -";
  std::vector<std::int16_t> samples;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return samples;
  std::int16_t buffer[4096];
  std::size_t n;
  while ((n = fread(buffer, sizeof buffer[0], std::size(buffer), pipe)) > 0) {
    samples.insert(samples.end(), buffer, buffer + n);
  }
  pclose(pipe);
  return samples;
}

std::vector<std::int16_t> readAll(DecodedAudioFile& file, std::size_t capacity = 4000) {
  std::vector<std::int16_t> all;
  std::vector<std::int16_t> chunk(capacity);
  while (true) {
    const std::size_t n = file.read16kMono(chunk.data(), capacity);
    if (n == 0) break;
    EXPECT_LE(n, capacity);
    all.insert(all.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
  }
  // Ended stays ended.
  EXPECT_EQ(file.read16kMono(chunk.data(), capacity), 0u);
  return all;
}

// The best normalized correlation of one second from the middle of
// `reference` with `signal`, over shifts of up to `maxLag` samples either
// way. Near 1 when `signal` carries the same sound at the same rate.
double bestCorrelation(const std::vector<std::int16_t>& reference,
                       const std::vector<std::int16_t>& signal, int maxLag) {
  const std::ptrdiff_t window = 16000;
  const std::ptrdiff_t start = static_cast<std::ptrdiff_t>(reference.size()) / 2 - window / 2;
  if (start < maxLag) return 0;
  double best = 0;
  for (int lag = -maxLag; lag <= maxLag; ++lag) {
    const std::ptrdiff_t at = start + lag;
    if (at < 0 || at + window > static_cast<std::ptrdiff_t>(signal.size())) continue;
    double xy = 0, xx = 0, yy = 0;
    for (std::ptrdiff_t i = 0; i < window; ++i) {
      const double x = reference[static_cast<std::size_t>(start + i)];
      const double y = signal[static_cast<std::size_t>(at + i)];
      xy += x * y;
      xx += x * x;
      yy += y * y;
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return best;
}

void writeFile(const std::string& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string fileBytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A WAV file's bytes with the fmt chunk's sample rate (and the byte rate
// that goes with it) set to `rate`; nothing else changes.
std::string wavWithRate(std::string bytes, std::uint32_t rate) {
  const auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const auto blockAlign = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[32]));
  put(24, rate);
  put(28, rate * blockAlign);
  return bytes;
}

class FfmpegAudioTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/ffmpeg_audio_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = new std::string(pattern);
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    fs::remove_all(*dir_, ignored);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!fs::exists(kSpeech)) GTEST_SKIP() << "speech sample not installed: " << kSpeech;
  }

  static std::string path(const std::string& name) { return *dir_ + "/" + name; }

  // Encodes the speech sample into `name` once per test run.
  static std::string speechAs(const std::string& name, const std::string& encode,
                              const std::string& extraInputs = "") {
    const std::string out = path(name);
    if (!fs::exists(out)) {
      ffmpeg(extraInputs + " -i " + quote(kSpeech) + " " + encode + " " + quote(out));
    }
    return out;
  }

  static std::vector<std::int16_t>& speechPcm() {
    static std::vector<std::int16_t> pcm = cliDecode(kSpeech);
    return pcm;
  }

  static std::string* dir_;
};
std::string* FfmpegAudioTest::dir_ = nullptr;

// Length and rate from the probe, and the 16 kHz stream behind them, for the
// containers and codecs a user is likely to hand the tool.
TEST_F(FfmpegAudioTest, ProbesAndStreamsEachFormat) {
  const std::string video = "-f lavfi -i testsrc=d=3:s=64x48:r=10";
  struct Case {
    const char* name;
    const char* encode;
    std::string extraInputs;
    double sampleRate;
    // Known exactly from the source; otherwise the ffmpeg command line's
    // decoded count is the reference.
    std::optional<std::int64_t> frames;
    // How far the length may sit from the command line's count.
    std::int64_t cliSlack;
  } cases[] = {
      {"speech.wav", "-c:a pcm_s16le", "", 16000, kSpeechFrames, 0},
      {"stereo44.wav", "-ar 44100 -ac 2", "", 44100, 313110, 0},
      {"speech.flac", "", "", 16000, kSpeechFrames, 0},
      {"speech.aiff", "", "", 16000, kSpeechFrames, 0},
      {"cbr.mp3", "-c:a libmp3lame -b:a 64k", "", 16000, std::nullopt, 0},
      // Without a Xing header FFmpeg guesses a VBR file's length from its
      // bitrate, about 10 % short.
      {"vbr_noxing.mp3", "-c:a libmp3lame -q:a 4 -write_xing 0", "", 16000, std::nullopt, 0},
      {"vbr44_noxing.mp3", "-ar 44100 -ac 2 -c:a libmp3lame -q:a 4 -write_xing 0", "", 44100,
       std::nullopt, 0},
      // ADTS has no length at all; the bitrate guess is a few percent long.
      {"speech.aac", "-c:a aac", "", 16000, std::nullopt, 0},
      // The edit list gives the source length; FFmpeg's decoder keeps the
      // encoder's padding in the last frame, which the length leaves out.
      {"speech.m4a", "-c:a aac", "", 16000, kSpeechFrames, 1024},
      {"speech.ogg", "-c:a libvorbis", "", 16000, kSpeechFrames, 0},
      {"speech.opus", "-c:a libopus", "", 48000, kSpeechFrames * 3, 0},
      {"video.mp4", "-c:v mpeg4 -c:a aac", video, 16000, kSpeechFrames, 1024},
      {"video.mov", "-c:v mpeg4 -c:a pcm_s16le", video, 16000, kSpeechFrames, 0},
      {"video.mkv", "-c:v mpeg4 -c:a libopus", video, 48000, std::nullopt, 0},
      {"audio.webm", "-c:a libvorbis", "", 16000, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = speechAs(c.name, c.encode, c.extraInputs);
    const std::int64_t cliFrames = static_cast<std::int64_t>(cliDecode(file).size());

    auto audio = openAudioFile(file);
    EXPECT_EQ(audio->sampleRate(), c.sampleRate);
    if (c.frames) EXPECT_EQ(audio->length(), *c.frames);
    EXPECT_LE(std::abs(audio->length() - cliFrames), c.cliSlack) << "ffmpeg decodes " << cliFrames;

    const std::vector<std::int16_t> samples = readAll(*audio);
    const double expected =
        static_cast<double>(audio->length()) * kRecognizerSampleRate / c.sampleRate;
    EXPECT_NEAR(static_cast<double>(samples.size()), expected, 2.0);
    // Lossy codecs without gapless information shift the sound by their
    // delay; the content must still be the speech, at the right speed.
    EXPECT_GT(bestCorrelation(speechPcm(), samples, 2400), 0.9);
  }
}

TEST_F(FfmpegAudioTest, LosslessSixteenKilohertzMonoComesOutUnchanged) {
  const std::pair<const char*, const char*> cases[] = {
      {"speech.wav", "-c:a pcm_s16le"},
      {"speech.flac", ""},
      {"speech.aiff", ""},
      {"speech.mka", "-c:a flac"},
  };
  ASSERT_EQ(speechPcm().size(), static_cast<std::size_t>(kSpeechFrames));
  for (const auto& [name, encode] : cases) {
    SCOPED_TRACE(name);
    auto audio = openAudioFile(speechAs(name, encode));
    EXPECT_EQ(audio->length(), kSpeechFrames);
    EXPECT_TRUE(readAll(*audio) == speechPcm());
  }
}

// A worker opens the file again with the tool's probed length: the stream
// is the one a fresh open gives, and a length at another rate than the
// stream's is no probe of this file and is ignored.
TEST_F(FfmpegAudioTest, AProbedLengthGivesTheSameStream) {
  const std::pair<const char*, const char*> cases[] = {
      {"speech.wav", "-c:a pcm_s16le"},
      {"vbr44_noxing.mp3", "-ar 44100 -ac 2 -c:a libmp3lame -q:a 4 -write_xing 0"},
      {"speech.m4a", "-c:a aac"},
      {"speech.webm", "-c:a libopus"},
  };
  for (const auto& [name, encode] : cases) {
    SCOPED_TRACE(name);
    const std::string file = speechAs(name, encode);
    auto probed = openAudioFile(file);
    const std::vector<std::int16_t> reference = readAll(*probed);
    ASSERT_FALSE(reference.empty());
    auto known = openAudioFile(file, {probed->length(), probed->sampleRate()});
    EXPECT_EQ(known->length(), probed->length());
    EXPECT_TRUE(readAll(*known) == reference);
    auto otherRate = openAudioFile(file, {probed->length() / 2, probed->sampleRate() + 1});
    EXPECT_EQ(otherRate->length(), probed->length());
  }
}

// Where the resampler and the hand-out buffer meet: the stream must not
// depend on how much the caller asks for at a time.
TEST_F(FfmpegAudioTest, ChunkSizeDoesNotChangeTheStream) {
  for (const char* name : {"stereo44.wav", "vbr44_noxing.mp3"}) {
    SCOPED_TRACE(name);
    const std::string file =
        speechAs(name, std::string(name) == "stereo44.wav"
                           ? "-ar 44100 -ac 2"
                           : "-ar 44100 -ac 2 -c:a libmp3lame -q:a 4 -write_xing 0");
    const std::vector<std::int16_t> reference = readAll(*openAudioFile(file), 4096);
    ASSERT_FALSE(reference.empty());
    for (std::size_t capacity : {std::size_t{1}, std::size_t{7}, std::size_t{1000000}}) {
      SCOPED_TRACE(capacity);
      EXPECT_TRUE(readAll(*openAudioFile(file), capacity) == reference);
    }
  }
}

// Every channel reaches the mono mix, including files that do not say
// which channel is which.
TEST_F(FfmpegAudioTest, MixesAllChannels) {
  struct Case {
    const char* name;
    std::string make;  // writes {out}
  } cases[] = {
      {"right_only.wav", "ffmpeg -nostdin -hide_banner -loglevel error -i " + quote(kSpeech) +
                             " -af 'pan=stereo|c0=0*c0|c1=c0'"},
      // sox writes three channels without a channel mask.
      {"three_unlabelled.wav", "sox " + quote(kSpeech) + " -c 3"},
      {"left_only_48k.flac", "ffmpeg -nostdin -hide_banner -loglevel error -i " + quote(kSpeech) +
                                 " -ar 48000 -af 'pan=stereo|c0=c0|c1=0*c0'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path(c.name);
    run(c.make + " " + quote(file));
    auto audio = openAudioFile(file);
    const std::vector<std::int16_t> samples = readAll(*audio);
    EXPECT_NEAR(static_cast<double>(samples.size()), static_cast<double>(kSpeechFrames), 2.0);
    EXPECT_GT(bestCorrelation(speechPcm(), samples, 0), 0.99);
  }
}

// Two MP3s joined: 44.1 kHz stereo, then 16 kHz mono. The length counts
// both parts at the first part's rate, and the change of rate mid-stream
// loses none of the first part's tail in the resampler. FFmpeg's decoder
// reports the new rate one MP3 frame late, hence the slack.
TEST_F(FfmpegAudioTest, StreamThatChangesRateMidway) {
  const std::string stereo44 = speechAs(
      "part1.mp3", "-ar 44100 -ac 2 -c:a libmp3lame -b:a 128k -write_xing 0 -id3v2_version 0");
  const std::string mono16 =
      speechAs("part2.mp3", "-c:a libmp3lame -b:a 64k -write_xing 0 -id3v2_version 0");
  const auto part1 = static_cast<double>(cliDecode(stereo44).size());
  const auto part2 = static_cast<double>(cliDecode(mono16).size());
  const std::string joined = path("joined.mp3");
  writeFile(joined, fileBytes(stereo44) + fileBytes(mono16));

  auto audio = openAudioFile(joined);
  EXPECT_EQ(audio->sampleRate(), 44100);
  EXPECT_NEAR(static_cast<double>(audio->length()), part1 + part2 * 44100 / 16000, 1152 * 3);
  const std::vector<std::int16_t> samples = readAll(*audio);
  EXPECT_NEAR(static_cast<double>(samples.size()),
              static_cast<double>(audio->length()) * 16000 / 44100, 2.0);
  const auto split = static_cast<std::ptrdiff_t>(part1 * 16000 / 44100);
  ASSERT_GT(samples.size(), static_cast<std::size_t>(split));
  const std::vector<std::int16_t> first(samples.begin(), samples.begin() + split);
  const std::vector<std::int16_t> second(samples.begin() + split, samples.end());
  EXPECT_GT(bestCorrelation(speechPcm(), first, 2400), 0.9);
  EXPECT_GT(bestCorrelation(speechPcm(), second, 2400), 0.9);
}

// Bytes the program has allocated and not yet freed.
std::size_t liveHeapBytes() {
#ifdef CLIPWRIGHT_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

// Ten minutes of 44.1 kHz stereo in Matroska, which states no exact length,
// so opening counts by decoding. Held whole, the audio would take 100 MB as
// decoded and 19 MB even as 16 kHz output; about 0.6 MB is in use at most.
TEST_F(FfmpegAudioTest, MemoryDoesNotGrowWithTheFile) {
  const std::string file = path("long.mka");
  ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100:duration=600 -ac 2 -c:a flac " +
         quote(file));
  const std::size_t limit = 8u << 20;
  const std::size_t before = liveHeapBytes();
  auto audio = openAudioFile(file);
  EXPECT_LT(liveHeapBytes(), before + limit);
  EXPECT_EQ(audio->length(), 600 * 44100);

  std::vector<std::int16_t> chunk(16000);
  std::size_t peak = 0;
  std::int64_t total = 0;
  while (const std::size_t n = audio->read16kMono(chunk.data(), chunk.size())) {
    total += static_cast<std::int64_t>(n);
    peak = std::max(peak, liveHeapBytes());
  }
  EXPECT_NEAR(static_cast<double>(total), 600.0 * 16000, 2.0);
  EXPECT_LT(peak, before + limit);
}

TEST_F(FfmpegAudioTest, FileWithoutSamplesHasLengthZero) {
  const std::string file = path("empty.wav");
  ffmpeg("-f lavfi -i anullsrc=r=16000:cl=mono -t 0 " + quote(file));
  auto audio = openAudioFile(file);
  EXPECT_EQ(audio->length(), 0);
  EXPECT_EQ(audio->sampleRate(), 16000);
  std::int16_t buffer[16];
  EXPECT_EQ(audio->read16kMono(buffer, std::size(buffer)), 0u);
}

// Each probe on this thread, each read on its own thread at the same time.
TEST_F(FfmpegAudioTest, SeparateFilesReadOnSeparateThreads) {
  const std::vector<std::string> files = {
      speechAs("stereo44.wav", "-ar 44100 -ac 2"),
      speechAs("cbr.mp3", "-c:a libmp3lame -b:a 64k"),
      speechAs("speech.opus", "-c:a libopus"),
      speechAs("speech.m4a", "-c:a aac"),
  };
  std::vector<std::vector<std::int16_t>> alone;
  for (const auto& file : files) alone.push_back(readAll(*openAudioFile(file)));

  std::vector<std::unique_ptr<DecodedAudioFile>> opened;
  for (const auto& file : files) opened.push_back(openAudioFile(file));
  std::vector<std::vector<std::int16_t>> together(files.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < files.size(); ++i) {
    threads.emplace_back([&, i] { together[i] = readAll(*opened[i]); });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    EXPECT_TRUE(together[i] == alone[i]);
  }
}

// Every way a path can fail to be audio: one audio-domain Error naming the
// file, from opening or (for a cut-off file) from reading, and no crash.
TEST_F(FfmpegAudioTest, UnusableFilesThrowOneClearError) {
  const std::string wav = speechAs("speech.wav", "-c:a pcm_s16le");
  const std::string mp3 = speechAs("cbr.mp3", "-c:a libmp3lame -b:a 64k");
  const std::string m4a = speechAs("speech.m4a", "-c:a aac");
  const std::string flac = speechAs("speech.flac", "");
  const std::string noise = [] {
    std::string bytes;
    unsigned state = 12345;
    for (int i = 0; i < 8192; ++i) {
      state = state * 1103515245u + 12345u;
      bytes.push_back(static_cast<char>(state >> 16));
    }
    return bytes;
  }();
  std::string zeroRate = fileBytes(wav);
  zeroRate.replace(24, 4, std::string(4, '\0'));  // the fmt chunk's sample rate
  const auto withRate = [&](std::uint32_t rate) {
    return [&wav, rate](const std::string& f) { writeFile(f, wavWithRate(fileBytes(wav), rate)); };
  };
  // Hours of digital silence in a few kilobytes: FLAC's largest blocks at
  // the lowest usable rate, in Matroska (length counted by decoding) and in
  // a FLAC file (length stated by the stream header).
  const auto silence = [](const std::string& f) {
    ffmpeg("-f lavfi -i anullsrc=r=8000:cl=mono -t 7200 -c:a flac -frame_size 65535 " + quote(f));
  };
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);

  struct Case {
    const char* name;
    std::string file;
    std::function<void(const std::string&)> make;  // none: leave as is
    // The message, with @ for the quoted path, whole or (ending in a space)
    // up to the figures or FFmpeg's cause; empty: any message naming the file.
    std::string message;
    bool mayOpen = false;  // a cut-off file may open and then end early
    bool needsNonRoot = false;
  } cases[] = {
      {"missing", path("missing.m4a"), nullptr,
       "cannot open audio file @: No such file or directory"},
      {"directory", *dir_, nullptr,
       "cannot open audio file @: it is a directory, not a regular file"},
      // Opened like a file, a FIFO without a writer blocks forever.
      {"fifo", path("fifo.wav"),
       [](const std::string& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); },
       "cannot open audio file @: it is a FIFO, not a regular file"},
      // What /dev/stdin and a shell's process substitution name.
      {"pipe", "/proc/self/fd/" + std::to_string(pipeFds[0]), nullptr,
       "cannot open audio file @: it is a FIFO, not a regular file"},
      {"device", "/dev/zero", nullptr,
       "cannot open audio file @: it is a character device, not a regular file"},
      {"sample rate 1 Hz", path("rate1.wav"), withRate(1),
       "audio file @ has a sample rate of 1 Hz; the recognizer takes 4000 to 384000 Hz"},
      {"sample rate 100 Hz", path("rate100.wav"), withRate(100),
       "audio file @ has a sample rate of 100 Hz; the recognizer takes 4000 to 384000 Hz"},
      {"sample rate 3999 Hz", path("rate3999.wav"), withRate(3999),
       "audio file @ has a sample rate of 3999 Hz; the recognizer takes 4000 to 384000 Hz"},
      {"sample rate 384001 Hz", path("rate384001.wav"), withRate(384001),
       "audio file @ has a sample rate of 384001 Hz; the recognizer takes 4000 to 384000 Hz"},
      {"two hours in 48 KB, counted", path("silence.mka"), silence,
       "cannot decode audio file @: it holds more audio than a file of "},
      {"two hours in 20 KB, stated", path("silence.flac"), silence,
       "cannot decode audio file @: it holds more audio than a file of "},
      {"permission denied", path("locked.wav"),
       [&](const std::string& f) {
         writeFile(f, fileBytes(wav));
         chmod(f.c_str(), 0);
       },
       "cannot open audio file @: Permission denied", false, true},
      {"empty", path("empty.m4a"), [](const std::string& f) { writeFile(f, ""); }, ""},
      {"text", path("notes.txt"),
       [](const std::string& f) { writeFile(f, "Chapter one.\nIt was a dark night.\n"); },
       "cannot open audio file @: Invalid data found when processing input"},
      {"random bytes", path("noise.bin"), [&](const std::string& f) { writeFile(f, noise); },
       "cannot open audio file @: "},
      {"video only", path("video_only.mp4"),
       [](const std::string& f) { ffmpeg("-f lavfi -i testsrc=d=1:s=64x48 -an " + quote(f)); },
       "audio file @ has no audio stream"},
      {"subtitles only", path("subtitles.srt"),
       [](const std::string& f) { writeFile(f, "1\n00:00:01,000 --> 00:00:02,500\nHello.\n\n"); },
       "audio file @ has no audio stream"},
      {"subtitles only mkv", path("subtitles.mkv"),
       [&](const std::string& f) {
         writeFile(path("s.srt"), "1\n00:00:01,000 --> 00:00:02,500\nHello.\n\n");
         ffmpeg("-i " + quote(path("s.srt")) + " " + quote(f));
       },
       "audio file @ has no audio stream"},
      // FFmpeg's WAV reader refuses the header itself.
      {"sample rate 0", path("zero_rate.wav"),
       [&](const std::string& f) { writeFile(f, zeroRate); }, ""},
      {"truncated mp3", path("cut.mp3"),
       [&](const std::string& f) { writeFile(f, fileBytes(mp3).substr(0, 1000)); }, "", true},
      {"truncated m4a", path("cut.m4a"),
       [&](const std::string& f) { writeFile(f, fileBytes(m4a).substr(0, 1000)); }, "", true},
      {"truncated flac", path("cut.flac"),
       [&](const std::string& f) { writeFile(f, fileBytes(flac).substr(0, 1000)); }, "", true},
      {"truncated wav", path("cut.wav"),
       [&](const std::string& f) { writeFile(f, fileBytes(wav).substr(0, 30)); }, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsNonRoot && geteuid() == 0) continue;  // root reads any file
    if (c.make) c.make(c.file);
    const std::string quoted = "\"" + c.file + "\"";
    int errors = 0;
    try {
      auto audio = openAudioFile(c.file);
      EXPECT_TRUE(c.mayOpen) << "opened with length " << audio->length();
      EXPECT_GE(audio->length(), 0);
      std::int16_t buffer[4096];
      while (audio->read16kMono(buffer, std::size(buffer)) > 0) {
      }
    } catch (const Error& e) {
      ++errors;
      EXPECT_EQ(e.domain(), kAudioDomain);
      EXPECT_NE(e.code(), 0);
      const std::string& text = e.localizedDescription();
      if (c.message.empty()) {
        EXPECT_NE(text.find(quoted), std::string::npos) << text;
      } else {
        std::string expected = c.message;
        expected.replace(expected.find('@'), 1, quoted);
        if (expected.ends_with(" ")) {
          EXPECT_TRUE(text.starts_with(expected)) << text;
        } else {
          EXPECT_EQ(text, expected);
        }
      }
    }
    if (!c.mayOpen) EXPECT_EQ(errors, 1);
  }
  close(pipeFds[0]);
  close(pipeFds[1]);
}

// The lowest and highest usable rates, made by the ffmpeg command line,
// come out as 16 kHz speech.
TEST_F(FfmpegAudioTest, AcceptsTheWholeRangeOfSampleRates) {
  for (int rate : {kMinimumSampleRate, kMaximumSampleRate}) {
    SCOPED_TRACE(rate);
    const std::string file =
        speechAs("rate" + std::to_string(rate) + ".wav", "-ar " + std::to_string(rate));
    auto audio = openAudioFile(file);
    EXPECT_EQ(audio->sampleRate(), rate);
    const std::vector<std::int16_t> samples = readAll(*audio);
    EXPECT_NEAR(static_cast<double>(samples.size()), static_cast<double>(kSpeechFrames), 2.0);
  }
}

}  // namespace
}  // namespace clipwright::linux_platform
