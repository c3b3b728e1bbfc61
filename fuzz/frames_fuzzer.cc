// The frame reader, the boundary with the processes that parse hostile
// audio: an arbitrary byte stream, arriving in pieces of any size, is split
// into frames and each payload read as its kind says, the way the tool and
// the recognizer read them. The frames must come out in order and cover the
// stream they came from, a payload must never exceed the limit, and a
// payload that reads exactly must be what the writer makes of the values
// read from it.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/linux/frames/frames.h"

using namespace clipwright::linux_platform::speech;
using namespace clipwright::linux_platform::speech::frames;

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "frames_fuzzer: %s\n", what);
  std::abort();
}

// Reads `frame` as its kind says; when it reads exactly, writes the same
// values again into `again`.
bool readExactly(const Frame& frame, Writer& again) {
  Reader in(frame.payload);
  switch (frame.kind) {
    case Kind::loaded: {
      std::int32_t rate = 0;
      if (!in.i32(rate) || !in.done()) return false;
      again.i32(rate);
      return true;
    }
    case Kind::loadFailed: {
      std::string message;
      if (!in.str(message) || !in.done()) return false;
      again.str(message);
      return true;
    }
    case Kind::result: {
      std::uint64_t index = 0;
      std::vector<RecognizedWord> words;
      if (!in.u64(index) || !in.words(words) || !in.done()) return false;
      again.u64(index).words(words);
      return true;
    }
    case Kind::end: {
      std::int64_t samples = 0;
      std::uint64_t windows = 0;
      if (!in.i64(samples) || !in.u64(windows) || !in.done()) return false;
      again.i64(samples).u64(windows);
      return true;
    }
    case Kind::failed: {
      std::uint64_t index = 0;
      std::string domain, message;
      std::int64_t code = 0;
      if (!in.u64(index) || !in.str(domain) || !in.i64(code) || !in.str(message) || !in.done())
        return false;
      again.u64(index).str(domain).i64(code).str(message);
      return true;
    }
    case Kind::systemError: {
      std::int32_t error = 0;
      if (!in.i32(error) || !in.done()) return false;
      again.i32(error);
      return true;
    }
    case Kind::probed: {
      std::int64_t length = 0;
      double rate = 0;
      if (!in.i64(length) || !in.f64(rate) || !in.done()) return false;
      again.i64(length).f64(rate);
      return true;
    }
    case Kind::retired:
    case Kind::promote:
      return in.done();
    case Kind::decode: {
      std::string path;
      std::uint32_t workers = 0;
      std::int64_t length = 0;
      double rate = 0;
      std::uint8_t current = 0;
      std::string tag, language;
      std::uint32_t lanes = 0;
      if (!in.str(path) || !in.u32(workers) || !in.i64(length) || !in.f64(rate) ||
          !in.u8(current) || !in.str(tag) || !in.str(language) || !in.u32(lanes))
        return false;
      again.str(path).u32(workers).i64(length).f64(rate).u8(current).str(tag).str(language).u32(
          lanes);
      for (std::uint32_t i = 0; i < lanes; ++i) {
        std::string laneTag, laneLanguage;
        if (!in.str(laneTag) || !in.str(laneLanguage)) return false;
        again.str(laneTag).str(laneLanguage);
      }
      return in.done();
    }
    case Kind::laneResult: {
      std::uint32_t lane = 0;
      std::uint64_t index = 0;
      std::vector<RecognizedWord> words;
      if (!in.u32(lane) || !in.u64(index) || !in.words(words) || !in.done()) return false;
      again.u32(lane).u64(index).words(words);
      return true;
    }
    case Kind::laneRefused: {
      std::uint32_t lane = 0;
      std::string domain, message;
      std::int64_t code = 0;
      if (!in.u32(lane) || !in.str(domain) || !in.i64(code) || !in.str(message) || !in.done())
        return false;
      again.u32(lane).str(domain).i64(code).str(message);
      return true;
    }
  }
  fault("the splitter let through a frame of an unknown kind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte: the size of the pieces the rest arrives in.
  const std::size_t step = 1 + data[0];
  const char* stream = reinterpret_cast<const char*>(data + 1);
  const std::size_t length = size - 1;

  Splitter splitter;
  std::size_t covered = 0;  // bytes of the stream the frames so far came from
  for (std::size_t at = 0; at < length && !splitter.garbage(); at += step) {
    splitter.append(stream + at, std::min(step, length - at));
    while (std::optional<Frame> frame = splitter.next()) {
      if (frame->payload.size() > kMaxPayload) fault("a payload above the limit");
      const std::size_t n = frame->payload.size();
      const unsigned char header[5] = {
          static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
          static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24),
          static_cast<unsigned char>(frame->kind)};
      if (covered + 5 + n > length || std::memcmp(stream + covered, header, 5) != 0 ||
          std::memcmp(stream + covered + 5, frame->payload.data(), n) != 0)
        fault("a frame that is not the next piece of the stream");
      covered += 5 + n;
      Writer again(frame->kind);
      if (readExactly(*frame, again) &&
          again.bytes().compare(5, std::string::npos, frame->payload) != 0)
        fault("a payload that reads exactly but is not what its values write");
    }
  }
  if (!splitter.garbage() && splitter.empty() && covered != length)
    fault("the splitter is empty before the stream is used up");
  return 0;
}
