/*
 * Starts the executable as a child that gets the audio descriptor and the write end of a pipe,
 * waits for one reply frame, then for the exit, and turns the frame into a length and rate or a
 * thrown Error. An Error the child reports keeps its own domain and code.
 */
#include "platform/linux/speech/audio_probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>

#include "platform/linux/error_codes.h"
#include "platform/linux/frames/recognizer_protocol.h"
#include "platform/linux/process/child_process.h"
#include "platform/linux/speech/frame_channel.h"

namespace clipwright::linux_platform {

namespace frames = speech::frames;

Async<ProbedLength> probeAudio(Executor ex, const std::string& executable, int fd,
                               const std::string& path) {
  const std::string context = "cannot open audio file \"" + path + "\": ";
  // The audio domain's codes for system failures are the negated errno.
  const auto systemFailure = [&](int error, const std::string& what) {
    // ENOENT, which is 2, gives code -2.
    return Error(kAudioDomain, -error, context + what + systemMessage(error));
  };
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw systemFailure(errno, "");
  base::Fd readEnd(ends[0]), writeEnd(ends[1]);
  ChildProcess probe;
  if (int error = probe.start(
          {executable, "probe", std::to_string(::getpid()), path},
          {{speech::kInputDescriptor, fd}, {speech::kRepliesDescriptor, writeEnd.get()}}))
    throw systemFailure(error, "cannot start the audio probe \"" + executable + "\": ");
  // The child holds its own copy. With this one left open the pipe would never reach end of file,
  // and a child that died silently would leave the read below waiting.
  writeEnd.close();
  speech::FrameChannel replies(ex);
  if (int error = replies.assign(std::move(readEnd))) throw systemFailure(error, "");

  std::optional<frames::Frame> frame = co_await replies.next();
  // Awaited even when a frame came, so the child has ended before any outcome below.
  const int status = co_await probe.exited(ex);
  if (!frame)
    throw Error(kAudioDomain, kProbeStopped,
                context + "the audio probe stopped (" + describeStatus(status) + ")");
  frames::Reader in(frame->payload);
  switch (frame->kind) {
    case frames::Kind::probed: {
      ProbedLength probed;
      // Zero frames pass, but a zero, negative or NaN rate, or leftover bytes, falls through to
      // the unreadable reply error.
      if (in.i64(probed.frames) && in.f64(probed.sampleRate) && in.done() && probed.frames >= 0 &&
          std::isfinite(probed.sampleRate) && probed.sampleRate > 0)
        co_return probed;
      break;
    }
    case frames::Kind::failed: {
      std::uint64_t index = 0;
      std::string domain, message;
      std::int64_t code = 0;
      // The index is read only to reach the fields behind it.
      if (in.u64(index) && in.str(domain) && in.i64(code) && in.str(message) && in.done() &&
          !message.empty())
        throw Error(domain, code, message);
      break;
    }
    case frames::Kind::systemError: {
      std::int32_t error = 0;
      if (in.i32(error) && in.done()) throw systemFailure(error, "");
      break;
    }
    default:
      break;
  }
  throw Error(kAudioDomain, kProbeStopped, context + "the audio probe sent an unreadable reply");
}

}  // namespace clipwright::linux_platform
