#include "platform/linux/speech/worker_budget.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace clipwright::linux_platform::speech {

namespace {

// The directory, checked on its descriptor: a directory, not a link, of this
// user, closed to everyone else.
base::Fd budgetDirectory() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string dir = runtime != nullptr && runtime[0] == '/'
                              ? std::string(runtime) + "/clipwright-speech"
                              : "/tmp/clipwright-speech-" + std::to_string(::geteuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  base::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0)
    return {};
  return fd;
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
  return budget;
}

std::optional<unsigned> WorkerBudget::take() {
  // Starting at a place of this process's own spreads the runs over the
  // slots, so that they seldom try the same one at once.
  const unsigned n = usable_;
  const unsigned first = static_cast<unsigned>(::getpid()) % n;
  for (unsigned k = 0; k < n; ++k) {
    const unsigned i = (first + k) % n;
    if (!held_[i] && ::flock(slots_[i].get(), LOCK_EX | LOCK_NB) == 0) {
      held_[i] = true;
      return i;
    }
  }
  return std::nullopt;
}

void WorkerBudget::release(unsigned slot) {
  if (slot >= slots_.size() || !held_[slot]) return;
  ::flock(slots_[slot].get(), LOCK_UN);
  held_[slot] = false;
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
