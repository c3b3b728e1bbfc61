#include "platform/linux/recognizer/worker_budget.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace clipwright::linux_platform::speech {

namespace {

// The directory `dir`, made when missing and checked on its descriptor: a
// directory, not a link, of this user, closed to everyone else.
base::Fd usableDirectory(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  base::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return {};
  return fd;
}

// An absolute value of the variable `name`, or "".
std::string absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '/' ? value : "";
}

std::string sharedTemporaryDirectory() {
#ifdef CLIPWRIGHT_TEST_HOOKS
  // Test builds only: another /tmp, for a test that takes the name first.
  if (const std::string tmp = absoluteVariable("CLIPWRIGHT_SPEECH_TEST_TMP"); !tmp.empty())
    return tmp;
#endif
  return "/tmp";
}

// $XDG_RUNTIME_DIR/clipwright-speech; without that variable,
// /tmp/clipwright-speech-<uid>, or, when another user made that name first,
// $XDG_CACHE_HOME (~/.cache)/clipwright-speech/budget, which nobody else can
// take. Every run of the user meets the same names, so they all agree.
base::Fd budgetDirectory() {
  if (const std::string runtime = absoluteVariable("XDG_RUNTIME_DIR"); !runtime.empty())
    return usableDirectory(runtime + "/clipwright-speech");
  if (base::Fd tmp = usableDirectory(sharedTemporaryDirectory() + "/clipwright-speech-" +
                                     std::to_string(::geteuid())))
    return tmp;
  std::string cache = absoluteVariable("XDG_CACHE_HOME");
  if (cache.empty()) {
    const std::string home = absoluteVariable("HOME");
    if (home.empty()) return {};
    cache = home + "/.cache";
  }
  for (const std::string& parent : {cache, cache + "/clipwright-speech"})
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return {};
  return usableDirectory(cache + "/clipwright-speech/budget");
}

// flock on a slot file.
int lockSlot(const base::Fd& slot, int operation) {
#ifdef CLIPWRIGHT_TEST_HOOKS
  // Test builds only: flock fails as NFS's emulation of it may, on a file
  // system whose open-file-description locks work.
  if (std::getenv("CLIPWRIGHT_SPEECH_TEST_FLOCK_FAILS")) {
    errno = ENOLCK;
    return -1;
  }
#endif
  return ::flock(slot.get(), operation);
}

// A lock file in the directory: a regular file of this user's, opened
// without following a link or blocking on a FIFO.
base::Fd lockFile(int dir, const std::string& name) {
  base::Fd fd(
      ::openat(dir, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd && (errno == EROFS || errno == EACCES))
    fd = base::Fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return {};
  return fd;
}

// An open-file-description lock over the whole file, for the marks: shared
// ones, which a probe can see without taking them (F_OFD_GETLK).
bool lock(const base::Fd& fd, short type) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  return ::fcntl(fd.get(), F_OFD_SETLK, &l) == 0;
}

}  // namespace

unsigned onlineCpus() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

std::unique_ptr<WorkerBudget> WorkerBudget::open(unsigned slots, unsigned usable) {
  const base::Fd dir = budgetDirectory();
  if (!dir || slots == 0) return nullptr;
  std::unique_ptr<WorkerBudget> budget(new WorkerBudget);
  for (unsigned i = 0; i < slots; ++i) {
    base::Fd slot = lockFile(dir.get(), "slot-" + std::to_string(i));
    if (!slot) return nullptr;
    budget->slots_.push_back(std::move(slot));
  }
  budget->held_.assign(slots, false);
  budget->usable_ = std::clamp(usable, 1u, slots);
  budget->waitingMark_ = lockFile(dir.get(), "waiting");
  budget->waitingProbe_ = lockFile(dir.get(), "waiting");
  budget->extrasMark_ = lockFile(dir.get(), "extras");
  budget->extrasProbe_ = lockFile(dir.get(), "extras");
  if (!budget->waitingMark_ || !budget->waitingProbe_ || !budget->extrasMark_ ||
      !budget->extrasProbe_)
    return nullptr;
  // A lock that cannot be taken on a free file means the locks do not work
  // here (a file system without them): no budget at all.
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  if (::fcntl(budget->waitingProbe_.get(), F_OFD_GETLK, &l) != 0) return nullptr;
  // Nor when flock fails where those locks work (NFS refuses an exclusive
  // flock on a descriptor opened read-only): every pass would then run
  // without a slot, and mark itself waiting for all of it. A slot held by
  // another shows that flock works as well as a free one does.
  const base::Fd& probe = budget->slots_.back();
  if (lockSlot(probe, LOCK_EX | LOCK_NB) == 0)
    lockSlot(probe, LOCK_UN);
  else if (errno != EWOULDBLOCK)
    return nullptr;
  return budget;
}

std::optional<unsigned> WorkerBudget::take() {
  // Starting at a place of this process's own spreads the runs over the
  // slots, so that they seldom try the same one at once.
  const unsigned n = usable_;
  const unsigned first = static_cast<unsigned>(::getpid()) % n;
  for (unsigned k = 0; k < n; ++k) {
    const unsigned i = (first + k) % n;
    if (!held_[i] && lockSlot(slots_[i], LOCK_EX | LOCK_NB) == 0) {
      held_[i] = true;
      return i;
    }
  }
  return std::nullopt;
}

void WorkerBudget::release(unsigned slot) {
  if (slot >= slots_.size() || !held_[slot]) return;
  lockSlot(slots_[slot], LOCK_UN);
  held_[slot] = false;
}

bool WorkerBudget::slotFree() {
  for (unsigned i = 0; i < usable_; ++i)
    if (!held_[i] && lockSlot(slots_[i], LOCK_EX | LOCK_NB) == 0) {
      lockSlot(slots_[i], LOCK_UN);
      return true;
    }
  return false;
}

bool WorkerBudget::heldByAnyone(const base::Fd& probe) {
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  return ::fcntl(probe.get(), F_OFD_GETLK, &l) == 0 && l.l_type != F_UNLCK;
}

void WorkerBudget::mark(const base::Fd& file, bool& state, bool on) {
  if (state == on) return;
  if (lock(file, on ? F_RDLCK : F_UNLCK)) state = on;
}

}  // namespace clipwright::linux_platform::speech
