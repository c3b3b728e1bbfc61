// posix_spawn attributes that start a child with no signal blocked and every
// signal at its default action, whatever the spawning thread blocks and the
// process ignores. The tool blocks the signals that end it in every thread
// (it takes them through a signalfd) and ignores SIGPIPE and SIGXFSZ; a
// child inherits both through exec unless it is told otherwise.
#pragma once

#include <spawn.h>

namespace clipwright::base {

class CleanSignalsSpawnAttributes {
public:
  // Throws std::bad_alloc when the attributes cannot be made.
  CleanSignalsSpawnAttributes();
  ~CleanSignalsSpawnAttributes();
  CleanSignalsSpawnAttributes(const CleanSignalsSpawnAttributes&) = delete;
  CleanSignalsSpawnAttributes& operator=(const CleanSignalsSpawnAttributes&) = delete;

  const posix_spawnattr_t* get() const { return &attributes_; }

private:
  posix_spawnattr_t attributes_;
};

}  // namespace clipwright::base
