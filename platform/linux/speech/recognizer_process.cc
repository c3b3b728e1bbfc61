/*
 * Drives a recognizer child process from the tool's side: launches it, sends requests over a
 * socket and turns its reply frames into feeds that readers await. start() comes first, because it
 * waits for the model to load, learns the frame rate and launches readReplies(), which takes the
 * replies from then on. decode() sets up a pass's feeds and latch; the reading loop fills the
 * feeds, and endPass() completes them and opens the latch that idle() waits on. A failure sent as
 * a frame ends just the pass, while a dead process or an unreadable frame also makes the process
 * unusable.
 */
#include "platform/linux/speech/recognizer_process.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "platform/base/fd_io.h"
#include "platform/linux/error_codes.h"
#include "platform/linux/frames/frames.h"
#include "platform/linux/frames/recognizer_protocol.h"

namespace clipwright::linux_platform::speech {

namespace {

Error speechError(std::int64_t code, std::string message) {
  return Error(kSpeechDomain, code, std::move(message));
}

// Words as the engine makes them: text, frames in order, a probability.
bool plausible(const std::vector<RecognizedWord>& words) {
  // The pass sends no result for an utterance without words, so an empty list marks a bad frame.
  if (words.empty()) return false;
  // The confidence range is tested as a negated whole so that NaN, which fails both comparisons,
  // is refused. Frames 5 to 5 pass, 5 to 4 do not.
  for (const RecognizedWord& w : words)
    if (w.text.empty() || w.startFrame < 0 || w.endFrame < w.startFrame ||
        !(w.confidence >= 0.0 && w.confidence <= 1.0))
      return false;
  return true;
}

}  // namespace

// --- Latch ------------------------------------------------------------------------

void Latch::open() {
  // Set before the waiters are notified, because each one tests it again when it resumes.
  open_ = true;
  for (detail::Wakeup* w : waiters_) w->notify();
}

Async<void> Latch::wait() {
  if (open_) co_return;
  // The wakeup lives in this coroutine's frame and waiters_ holds just its address, so the address
  // has to come out again once the wait is over.
  detail::Wakeup wakeup(executor_);
  waiters_.push_back(&wakeup);
  while (!open_) co_await wakeup.wait();
  std::erase(waiters_, &wakeup);
}

// --- PassFeed -----------------------------------------------------------------------

void PassFeed::push(Item item) {
  // The first ending wins. A lane refused in mid-pass keeps its refusal as the last item, because
  // the end that endPass() pushes to it later is dropped here.
  if (complete_) return;
  complete_ = item.samples.has_value() || item.failure != nullptr;
  items_.push_back(std::move(item));
  wakeup_.notify();
}

Async<PassFeed::Item> PassFeed::next() {
  while (read_ == items_.size()) co_await wakeup_.wait();
  // Items stay stored after they are read, which lets replay() copy them all. Nothing follows an
  // item with samples or a failure, so a reader must stop there or wait without end.
  co_return items_[read_++];
}

std::shared_ptr<PassFeed> PassFeed::replay(Executor ex) const {
  // The read position is not copied, so the new feed starts at the first item however far this one
  // was read. It is a snapshot: items pushed here later do not reach it.
  auto copy = std::make_shared<PassFeed>(ex, frameRate_);
  copy->items_ = items_;
  copy->complete_ = complete_;
  return copy;
}

// --- RecognizerProcess ----------------------------------------------------------

RecognizerProcess::RecognizerProcess(Executor ex, InstalledModel model)
    : executor_(ex), model_(std::move(model)), replies_(ex) {}

std::string RecognizerProcess::context() const {
  return "cannot load the " + model_.tag + " model from \"" + model_.modelDir + "\": ";
}

Async<void> RecognizerProcess::start(const std::string& executable) {
  const auto failure = [&](int error) {
    return speechError(kRecognizerFailed, context() + systemMessage(error));
  };
  // Requests go over a socket, which can carry the audio file's descriptor
  // with a decode request; replies come back over a pipe.
  int requests[2], replies[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, requests) != 0) throw failure(errno);
  // Each pair is wrapped at once so that any throw further down closes the ends already opened.
  base::Fd requestsOurs(requests[0]), requestsTheirs(requests[1]);
  if (::pipe2(replies, O_CLOEXEC) != 0) throw failure(errno);
  base::Fd repliesOurs(replies[0]), repliesTheirs(replies[1]);

  // Five fixed arguments, then three for each model file: two files make 5 + 6 = 11.
  std::vector<std::string> args{executable, std::to_string(::getpid()), model_.tag, model_.modelDir,
                                model_.stampFile};
  for (const ModelFileDigest& d : model_.digests)
    args.insert(args.end(), {d.path, std::to_string(d.size), d.sha256});
  if (int error = process_.start(args, {{kInputDescriptor, requestsTheirs.get()},
                                        {kRepliesDescriptor, repliesTheirs.get()}}))
    throw speechError(kRecognizerFailed, context() + "cannot start the recognizer \"" + executable +
                                             "\": " + systemMessage(error));
  // The child's ends are the child's alone: the replies end when it does.
  requestsTheirs.close();
  repliesTheirs.close();
  requests_ = std::move(requestsOurs);
  // The child is already running here, so it has to be stopped before the error leaves.
  if (int error = replies_.assign(std::move(repliesOurs))) {
    stop();
    throw failure(error);
  }

  // The first frame decides the outcome. If the replies end without one, the exit status is
  // awaited to tell how the process ended.
  std::optional<frames::Frame> frame = co_await replies_.next();
  if (!frame) {
    const int status = co_await process_.exited(executor_);
    throw speechError(kModelLoadFailed, context() + "the recognizer stopped (" +
                                            describeStatus(status) +
                                            "); the model's files may be damaged");
  }
  frames::Reader in(frame->payload);
  switch (frame->kind) {
    case frames::Kind::loaded: {
      if (in.i32(frameRate_) && in.done() && frameRate_ > 0) {
        // Set before the reader starts: if the reader finds the replies ended, its false must be
        // the value that stays.
        usable_ = true;
        // From here on the replies are read as they come, whether or not a
        // reader waits for them, so that a pass running ahead never stalls
        // on a full pipe.
        startTask(executor_, readReplies());
        co_return;
      }
      break;
    }
    case frames::Kind::loadFailed: {
      std::string message;
      if (!in.str(message) || !in.done()) break;
      stop();
      throw speechError(kModelLoadFailed, message);
    }
    case frames::Kind::systemError: {
      std::int32_t error = 0;
      if (!in.i32(error) || !in.done()) break;
      stop();
      throw speechError(kModelLoadFailed,
                        context() + (error == ENOMEM ? "the recognizer ran out of memory"
                                                     : systemMessage(error)));
    }
    default:
      break;
  }
  // Reached by a frame of an unexpected kind or with a payload that does not parse, and by a frame
  // rate of zero or less.
  stop();
  throw speechError(kModelLoadFailed, context() + "the recognizer sent an unreadable reply");
}

std::shared_ptr<PassFeed> RecognizerProcess::decode(const OpenedAudioFile& file, unsigned limit,
                                                    bool current, const InstalledModel& pass,
                                                    const std::vector<InstalledModel>& lanes) {
  // The previous pass must have ended: its feeds and latch are replaced here, and a pass still
  // running would leave their waiters without an ending.
  feed_ = std::make_shared<PassFeed>(executor_, frameRate_);
  laneFeeds_.clear();
  for (std::size_t i = 0; i < lanes.size(); ++i)
    laneFeeds_.push_back(std::make_shared<PassFeed>(executor_, frameRate_));
  laneLast_.assign(lanes.size(), std::nullopt);
  passTag_ = pass.tag;
  passEnded_ = std::make_shared<Latch>(executor_);
  // Utterance numbers start again with each pass; the old last number would make readReplies()
  // refuse the new pass's first results.
  lastResult_.reset();
  frames::Writer request(frames::Kind::decode);
  request.str(file.url().path)
      .u32(limit)
      .i64(file.length())
      .f64(file.sampleRate())
      .u8(current ? 1 : 0)
      .str(pass.tag)
      .str(pass.modelLanguage)
      .u32(static_cast<std::uint32_t>(lanes.size()));
  for (const InstalledModel& lane : lanes) request.str(lane.tag).str(lane.modelLanguage);
  // Sent last, because readReplies() takes a frame that arrives while no feed is set for an
  // unreadable one and stops the process.
  send(request.bytes(), file.descriptor());
  return feed_;
}

Async<void> RecognizerProcess::idle() {
  // Tested again after each wait, since another pass may have started before this coroutine
  // resumed. The local pointer keeps the awaited latch alive when decode() replaces passEnded_.
  while (busy()) {
    const std::shared_ptr<Latch> ended = passEnded_;
    co_await ended->wait();
  }
}

void RecognizerProcess::promote() {
  // The frame must stay without a payload: the pass exits on a promote request that carries one.
  if (busy()) send(frames::Writer(frames::Kind::promote).bytes());
}

// A failure means the process is gone: its replies end and say how.
void RecognizerProcess::send(const std::string& bytes, int descriptor) {
  std::string_view rest = bytes;
  if (descriptor >= 0) {
    iovec data{const_cast<char*>(rest.data()), rest.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    ssize_t n;
    // The descriptor travels with the first bytes, and the kernel may take only part of them. If
    // it takes 200 of 300, the last 100 follow below as plain bytes, so the descriptor is not
    // passed twice. MSG_NOSIGNAL turns a vanished recognizer into an error instead of SIGPIPE.
    do n = ::sendmsg(requests_.get(), &message, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    if (n < 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::ignore = base::writeAll(requests_.get(), rest);
}

// Also called when the process dies between passes. feed_ is then empty, and before the first pass
// so is passEnded_, hence the tests.
void RecognizerProcess::endPass(PassFeed::Item last) {
  // The lanes end with the pass: at its end each lane's results are all in;
  // at its failure they are lost with it.
  for (const std::shared_ptr<PassFeed>& lane : laneFeeds_) {
    if (last.failure)
      lane->loseWithLead(last.failure);
    else
      lane->push({{}, last.samples, nullptr});
  }
  laneFeeds_.clear();
  // Moved only now, after the lanes have read it. The feed is cleared before the latch opens, so
  // whoever the latch wakes finds the pass gone.
  if (feed_) feed_->push(std::move(last));
  feed_.reset();
  if (passEnded_) passEnded_->open();
}

// Reads the replies of every pass until the process ends: each result into
// the running pass's feed, then its end or failure. A process that dies or
// sends garbage fails the pass it was running and is not used again.
Async<void> RecognizerProcess::readReplies() {
  // Keeps the object alive while the loop is suspended, which requires that a shared_ptr owns it.
  const std::shared_ptr<RecognizerProcess> self = shared_from_this();
  // The running pass's tag, which may change from pass to pass.
  const auto recognizing = [this] {
    return "cannot recognize speech with the " + passTag_ + " model: ";
  };
  for (;;) {
    std::optional<frames::Frame> frame = co_await replies_.next();
    if (!frame) {
      // Cleared before the wait for the exit status, so the process does not count as usable
      // during that suspension.
      usable_ = false;
      const int status = co_await process_.exited(executor_);
      endPass({{},
               {},
               std::make_exception_ptr(speechError(
                   kRecognizerFailed,
                   recognizing() + "the recognizer stopped (" + describeStatus(status) + ")"))});
      co_return;
    }
    frames::Reader in(frame->payload);
    // Stays false for an unknown kind and for any frame that arrives while no pass runs.
    bool readable = false;
    if (feed_) switch (frame->kind) {
        case frames::Kind::result: {
          std::uint64_t index = 0;
          std::vector<RecognizedWord> words;
          // Numbers must rise but may skip, since utterances without words are not sent: after 4,
          // 7 is accepted, while 4 or 3 is refused.
          readable = in.u64(index) && in.words(words) && in.done() &&
                     (!lastResult_ || index > *lastResult_) && plausible(words);
          if (readable) {
            lastResult_ = index;
            feed_->push({std::move(words), {}, nullptr});
          }
          break;
        }
        case frames::Kind::laneResult: {
          std::uint32_t lane = 0;
          std::uint64_t index = 0;
          std::vector<RecognizedWord> words;
          // Lanes count from 1 in frames and from 0 in the vectors: with two lanes, 1 and 2 are
          // accepted, 0 and 3 refused. The range test must come before the indexing.
          readable = in.u32(lane) && in.u64(index) && in.words(words) && in.done() && lane >= 1 &&
                     lane <= laneFeeds_.size() && !laneFeeds_[lane - 1]->complete() &&
                     (!laneLast_[lane - 1] || index > *laneLast_[lane - 1]) && plausible(words);
          if (readable) {
            laneLast_[lane - 1] = index;
            laneFeeds_[lane - 1]->push({std::move(words), {}, nullptr});
          }
          break;
        }
        case frames::Kind::laneRefused: {
          std::uint32_t lane = 0;
          std::string domain, message;
          std::int64_t code = 0;
          // A refusal completes that lane alone; the pass and the other lanes go on.
          readable = in.u32(lane) && in.str(domain) && in.i64(code) && in.str(message) &&
                     in.done() && !message.empty() && lane >= 1 && lane <= laneFeeds_.size() &&
                     !laneFeeds_[lane - 1]->complete();
          if (readable)
            laneFeeds_[lane - 1]->push(
                {{}, {}, std::make_exception_ptr(Error(domain, code, message))});
          break;
        }
        case frames::Kind::end: {
          std::int64_t samples = 0;
          std::uint64_t windows = 0;
          // The second number is read only so that done() can confirm that nothing is left over.
          readable = in.i64(samples) && in.u64(windows) && in.done() && samples >= 0;
          if (readable) endPass({{}, samples, nullptr});
          break;
        }
        case frames::Kind::failed: {
          std::uint64_t index = 0;
          std::string domain, message;
          std::int64_t code = 0;
          readable = in.u64(index) && in.str(domain) && in.i64(code) && in.str(message) &&
                     in.done() && !message.empty();
          // The process stays loaded for the next pass.
          if (readable) endPass({{}, {}, std::make_exception_ptr(Error(domain, code, message))});
          break;
        }
        default:
          break;
      }
    if (!readable) {
      endPass({{},
               {},
               std::make_exception_ptr(speechError(
                   kRecognizerFailed, recognizing() + "the recognizer sent an unreadable reply"))});
      stop();
      co_return;
    }
  }
}

// Leaves the feeds alone, so readReplies() ends the pass before it calls this.
void RecognizerProcess::stop() {
  usable_ = false;
  process_.kill();
  requests_.close();
  replies_.close();
}

}  // namespace clipwright::linux_platform::speech
