// The framing between the tool and the recognizer: what goes in comes out,
// and bytes that cannot be frames are caught, never trusted.
#include "platform/linux/frames/frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/linux/error_codes.h"

namespace clipwright::linux_platform::speech::frames {
namespace {

TEST(Frames, RoundTripThroughAStreamSplitAnywhere) {
  const std::vector<RecognizedWord> words = {
      {"and", 15, 36, 0.12345678901234567},
      {"", 0, 0, 1.0},
      {std::string("caf\xc3\xa9\0x", 7), -1, std::numeric_limits<std::int32_t>::max(), 0.0}};
  std::string stream;
  stream += Writer(Kind::result).u64(7).words(words).bytes();
  stream += Writer(Kind::end).i64(-5).u64(std::numeric_limits<std::uint64_t>::max()).bytes();
  stream += Writer(Kind::loaded).i32(100).bytes();
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, stream.size()}) {
    SCOPED_TRACE("pieces of " + std::to_string(step));
    Splitter splitter;
    std::vector<Frame> got;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      splitter.append(stream.data() + at, std::min(step, stream.size() - at));
      while (std::optional<Frame> frame = splitter.next()) got.push_back(*frame);
      ASSERT_FALSE(splitter.garbage());
    }
    EXPECT_TRUE(splitter.empty());
    ASSERT_EQ(got.size(), 3u);

    EXPECT_EQ(got[0].kind, Kind::result);
    Reader result(got[0].payload);
    std::uint64_t index = 0;
    std::vector<RecognizedWord> back;
    ASSERT_TRUE(result.u64(index) && result.words(back) && result.done());
    EXPECT_EQ(index, 7u);
    ASSERT_EQ(back.size(), words.size());
    for (std::size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(back[i].text, words[i].text);
      EXPECT_EQ(back[i].startFrame, words[i].startFrame);
      EXPECT_EQ(back[i].endFrame, words[i].endFrame);
      EXPECT_EQ(back[i].confidence, words[i].confidence);  // every bit
    }
    Reader end(got[1].payload);
    std::int64_t samples = 0;
    std::uint64_t windows = 0;
    ASSERT_TRUE(end.i64(samples) && end.u64(windows) && end.done());
    EXPECT_EQ(samples, -5);
    EXPECT_EQ(windows, std::numeric_limits<std::uint64_t>::max());
  }
}

TEST(Frames, GarbageIsCaught) {
  struct Row {
    const char* name;
    std::string bytes;
  };
  const Row rows[] = {
      {"unknown kind", std::string("\x00\x00\x00\x00\x0b", 5)},
      {"kind zero", std::string("\x00\x00\x00\x00\x00", 5)},
      {"longer than any frame", std::string("\xff\xff\xff\x7f\x03", 5)},
      {"text after a frame", Writer(Kind::loaded).i32(100).bytes() + "hello world"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Splitter splitter;
    splitter.append(row.bytes.data(), row.bytes.size());
    while (splitter.next()) {
    }
    EXPECT_TRUE(splitter.garbage());
    // Garbage stays garbage: a whole frame appended after it is not read.
    const std::string frame = Writer(Kind::loaded).i32(100).bytes();
    splitter.append(frame.data(), frame.size());
    EXPECT_FALSE(splitter.next());
  }
}

// The writer stops where the reader would: a payload of kMaxPayload bytes
// goes through, one byte more is refused with an error that says what was
// too large (here a window with a word of 16 MiB), never sent as a
// frame that every reader takes for garbage.
TEST(Frames, AFrameIsRefusedWhereItsReaderWouldRefuseIt) {
  const std::string most(kMaxPayload - 4, 'x');
  const std::string frame = Writer(Kind::loadFailed).str(most).bytes();
  Splitter splitter;
  splitter.append(frame.data(), frame.size());
  std::optional<Frame> read = splitter.next();
  ASSERT_TRUE(read);
  std::string back;
  Reader in(read->payload);
  EXPECT_TRUE(in.str(back) && in.done() && back == most);

  // A window index, a count, and one word: 32 bytes besides its text.
  const std::vector<RecognizedWord> words = {{std::string(kMaxPayload - 31, 'w'), 0, 1, 0.5}};
  try {
    Writer(Kind::result).u64(0).words(words).bytes();
    ADD_FAILURE() << "a frame of kMaxPayload + 1 bytes was written";
  } catch (const Error& error) {
    EXPECT_EQ(error.domain(), kSpeechDomain);
    EXPECT_EQ(error.code(), kFrameTooLarge);
    EXPECT_EQ(error.localizedDescription(),
              "cannot send a recognition result: its 16777217 bytes are more than the 16777216 a "
              "frame may carry");
  }
}

TEST(Frames, PayloadsThatDoNotParseExactly) {
  // A word count far larger than the bytes behind it, a string longer than
  // the payload, a payload cut short, a payload with bytes left over.
  const std::string counts = Writer(Kind::result).u64(0).u32(1u << 30).bytes().substr(5);
  const std::string longString = Writer(Kind::loadFailed).u32(1000).bytes().substr(5) + "ab";
  const std::string cut = Writer(Kind::end).i64(1).bytes().substr(5);
  const std::string extra = Writer(Kind::end).i64(1).u64(2).u8(0).bytes().substr(5);
  std::vector<RecognizedWord> words;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  std::string s;
  {
    Reader r(counts);
    EXPECT_TRUE(r.u64(u));
    EXPECT_FALSE(r.words(words));
  }
  EXPECT_FALSE(Reader(longString).str(s));
  {
    Reader r(cut);
    EXPECT_TRUE(r.i64(i));
    EXPECT_FALSE(r.u64(u));
  }
  {
    Reader r(extra);
    EXPECT_TRUE(r.i64(i) && r.u64(u));
    EXPECT_FALSE(r.done());
  }
}

}  // namespace
}  // namespace clipwright::linux_platform::speech::frames
