#include "platform/base/spawn_attributes.h"

#include <signal.h>

#include <new>

namespace clipwright::base {

CleanSignalsSpawnAttributes::CleanSignalsSpawnAttributes() {
  if (posix_spawnattr_init(&attributes_) != 0) throw std::bad_alloc();
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // glibc's setters only store what they are given; they cannot fail.
  posix_spawnattr_setsigmask(&attributes_, &none);
  posix_spawnattr_setsigdefault(&attributes_, &all);
  posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

CleanSignalsSpawnAttributes::~CleanSignalsSpawnAttributes() {
  posix_spawnattr_destroy(&attributes_);
}

}  // namespace clipwright::base
