// The framing between the tool, its recognizer process and the recognizer's
// workers. A frame is a 4-byte little-endian payload length, a 1-byte kind
// and the payload: integers little-endian, doubles as their IEEE 754 bits,
// strings as a 4-byte length and the bytes. The reader trusts nothing: a
// frame that is too long, of an unknown kind, or whose payload does not
// parse exactly is reported as unreadable, never acted upon. The writer
// refuses a frame the reader would find too long, with an error that names
// it, so that a sender reports that as the failure it is.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/linux/error_codes.h"
#include "platform/linux/frames/recognized_words.h"

namespace clipwright::linux_platform::speech::frames {

enum class Kind : std::uint8_t {
  // Recognizer -> tool. A worker sends `result`, `end`, `failed` and
  // `systemError` to the recognizer as well, and the audio probe `failed`
  // and `systemError` to the tool.
  loaded = 1,       // frameRate i32
  loadFailed = 2,   // message
  result = 3,       // window u64, words
  end = 4,          // samples i64, windows u64
  failed = 5,       // window u64, domain, code i64, message
  systemError = 6,  // errno i32: the process gave up because the system refused
  // Audio probe -> tool.
  probed = 7,  // length i64 (sample frames), sample rate f64
  // Worker -> recognizer.
  retired = 8,  // the worker stopped between windows, as it was asked to
  // Recognizer -> tool, and worker -> recognizer (laneResult): a later pass
  // of another language computed alongside the running one (a lane of the
  // decode request, 1-based).
  laneResult = 9,    // lane u32, window u64, words; a worker sends each lane's
                     // words of a window, empty or not, before its `result`
  laneRefused = 10,  // lane u32, domain, code i64, message: the lane's pass fails with it
  // Tool -> recognizer.
  decode = 16,   // path, most workers u32, length i64, sample rate f64 (the tool's probe),
                 // current u8 (0: ahead of the pass the tool analyses), the pass's tag and
                 // its language (the model's code), lanes u32 and each lane's tag and
                 // language (later passes of the model, decoded from the same encoding);
                 // the audio file's descriptor travels with it (SCM_RIGHTS)
  promote = 17,  // the pass that runs ahead is now the one the tool analyses
};

// A payload larger than this is garbage (a window's words are a few KB).
inline constexpr std::uint32_t kMaxPayload = 16u << 20;

class Writer {
public:
  explicit Writer(Kind kind) { bytes_.assign(5, '\0'), bytes_[4] = static_cast<char>(kind); }
  Writer& u8(std::uint8_t v) { return raw(&v, 1); }
  Writer& u32(std::uint32_t v) { return little(v, 4); }
  Writer& i32(std::int32_t v) { return little(static_cast<std::uint32_t>(v), 4); }
  Writer& u64(std::uint64_t v) { return little(v, 8); }
  Writer& i64(std::int64_t v) { return little(static_cast<std::uint64_t>(v), 8); }
  Writer& f64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return little(bits, 8);
  }
  Writer& str(const std::string& s) {
    u32(static_cast<std::uint32_t>(s.size()));
    return raw(s.data(), s.size());
  }
  Writer& words(const std::vector<RecognizedWord>& ws) {
    u32(static_cast<std::uint32_t>(ws.size()));
    for (const RecognizedWord& w : ws)
      str(w.text).i32(w.startFrame).i32(w.endFrame).f64(w.confidence);
    return *this;
  }
  // The whole frame, its length filled in. Throws an Error (kFrameTooLarge)
  // when the payload is larger than kMaxPayload.
  const std::string& bytes() {
    const std::uint64_t n = bytes_.size() - 5;
    if (n > kMaxPayload)
      throw Error(kSpeechDomain, kFrameTooLarge,
                  "cannot send " + describe(static_cast<Kind>(bytes_[4])) + ": its " +
                      std::to_string(n) + " bytes are more than the " +
                      std::to_string(kMaxPayload) + " a frame may carry");
    for (int i = 0; i < 4; ++i) bytes_[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return bytes_;
  }

private:
  static std::string describe(Kind kind) {
    switch (kind) {
      case Kind::loaded:
        return "a load report";
      case Kind::loadFailed:
        return "a load failure";
      case Kind::result:
        return "a recognition result";
      case Kind::end:
        return "the end of a pass";
      case Kind::failed:
        return "a failure report";
      case Kind::systemError:
        return "a system error";
      case Kind::probed:
        return "an audio file's length";
      case Kind::retired:
        return "a worker's retirement";
      case Kind::laneResult:
        return "a later pass's result";
      case Kind::laneRefused:
        return "a later pass's refusal";
      case Kind::decode:
        return "a decode request";
      case Kind::promote:
        return "a promotion";
    }
    return "a frame";
  }
  Writer& raw(const void* p, std::size_t n) {
    bytes_.append(static_cast<const char*>(p), n);
    return *this;
  }
  Writer& little(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return *this;
  }
  std::string bytes_;
};

// Reads the fields of one payload in order; every read fails (returns false)
// past the end, and `done()` says whether the payload was used up exactly.
class Reader {
public:
  explicit Reader(const std::string& payload) : p_(payload) {}
  bool u8(std::uint8_t& v) {
    std::uint64_t x;
    if (!little(x, 1)) return false;
    v = static_cast<std::uint8_t>(x);
    return true;
  }
  bool u32(std::uint32_t& v) {
    std::uint64_t x;
    if (!little(x, 4)) return false;
    v = static_cast<std::uint32_t>(x);
    return true;
  }
  bool i32(std::int32_t& v) {
    std::uint32_t x;
    if (!u32(x)) return false;
    v = static_cast<std::int32_t>(x);
    return true;
  }
  bool u64(std::uint64_t& v) { return little(v, 8); }
  bool i64(std::int64_t& v) {
    std::uint64_t x;
    if (!little(x, 8)) return false;
    v = static_cast<std::int64_t>(x);
    return true;
  }
  bool f64(double& v) {
    std::uint64_t bits;
    if (!little(bits, 8)) return false;
    std::memcpy(&v, &bits, 8);
    return true;
  }
  bool str(std::string& s) {
    std::uint32_t n;
    if (!u32(n) || n > p_.size() - at_) return false;
    s.assign(p_, at_, n);
    at_ += n;
    return true;
  }
  bool words(std::vector<RecognizedWord>& ws) {
    std::uint32_t n;
    // Each word takes at least 20 bytes, which bounds the count by the payload.
    if (!u32(n) || n > (p_.size() - at_) / 20) return false;
    ws.resize(n);
    for (RecognizedWord& w : ws)
      if (!str(w.text) || !i32(w.startFrame) || !i32(w.endFrame) || !f64(w.confidence))
        return false;
    return true;
  }
  bool done() const { return at_ == p_.size(); }

private:
  bool little(std::uint64_t& v, int n) {
    if (p_.size() - at_ < static_cast<std::size_t>(n)) return false;
    v = 0;
    for (int i = 0; i < n; ++i)
      v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p_[at_ + i])) << (8 * i);
    at_ += static_cast<std::size_t>(n);
    return true;
  }
  const std::string& p_;
  std::size_t at_ = 0;
};

struct Frame {
  Kind kind;
  std::string payload;
};

// Splits frames off the front of a byte stream as it arrives.
class Splitter {
public:
  void append(const char* p, std::size_t n) { buffer_.append(p, n); }
  // The next whole frame; none while it is incomplete, and none ever again
  // once the stream cannot be a sequence of frames (then garbage()).
  std::optional<Frame> next() {
    if (garbage_ || buffer_.size() < 5) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i)
      n |= static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[i])) << (8 * i);
    const auto kind = static_cast<std::uint8_t>(buffer_[4]);
    if (n > kMaxPayload || !known(kind)) {
      garbage_ = true;
      return std::nullopt;
    }
    if (buffer_.size() < 5 + std::size_t{n}) return std::nullopt;
    Frame frame{static_cast<Kind>(kind), buffer_.substr(5, n)};
    buffer_.erase(0, 5 + std::size_t{n});
    return frame;
  }
  bool empty() const { return buffer_.empty(); }
  bool garbage() const { return garbage_; }

private:
  static bool known(std::uint8_t k) { return (k >= 1 && k <= 10) || k == 16 || k == 17; }
  std::string buffer_;
  bool garbage_ = false;
};

}  // namespace clipwright::linux_platform::speech::frames
