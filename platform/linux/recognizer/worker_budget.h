// One budget of recognizer workers shared by every run of this user, without
// a daemon: a slot per online CPU, each a file in a directory of the user's
// own, locked (flock) by the recognizer while one of its workers decodes.
// The kernel drops a lock when its holder dies, SIGKILL included, so a slot
// is never lost. Two more lock files say what others are doing: `waiting` is
// held (shared) by every recognizer whose pass runs, or is about to run, its
// one worker without a slot; `extras` by every recognizer with workers
// beyond its pass's first. Internal to the recognizer process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/fd.h"

namespace clipwright::linux_platform::speech {

class WorkerBudget {
public:
  // This user's budget of `slots` slots, in `$XDG_RUNTIME_DIR/clipwright-speech`
  // or, without that variable, `/tmp/clipwright-speech-<uid>` (when another
  // user made that first, `$XDG_CACHE_HOME/clipwright-speech/budget`): a
  // directory (not a link) that the user owns and nobody else may enter.
  // None when the budget cannot be used (flock included): the caller then
  // sizes its workers alone.
  // This process takes only the first `usable` of them (at least one): as
  // many as the CPUs it may run on, so that runs confined to some CPUs
  // share a budget of those CPUs' size.
  static std::unique_ptr<WorkerBudget> open(unsigned slots, unsigned usable);

  unsigned slots() const { return static_cast<unsigned>(slots_.size()); }

  // Takes a free slot of the usable ones: its index, none when every one
  // is held.
  std::optional<unsigned> take();
  void release(unsigned slot);
  // Whether one of the usable slots that this process does not hold is
  // free now: it is taken and given back at once, so another's take may
  // miss it in that moment (and look again at its next tick).
  bool slotFree();

  // Whether some recognizer (this one included) holds the mark.
  bool someoneWaits() const { return heldByAnyone(waitingProbe_); }
  bool extrasRun() const { return heldByAnyone(extrasProbe_); }
  // Holds or drops this recognizer's mark.
  void markWaiting(bool on) { mark(waitingMark_, waiting_, on); }
  void markExtras(bool on) { mark(extrasMark_, extras_, on); }

private:
  WorkerBudget() = default;
  static bool heldByAnyone(const base::Fd& probe);
  static void mark(const base::Fd& file, bool& state, bool on);

  std::vector<base::Fd> slots_;
  std::vector<bool> held_;
  unsigned usable_ = 1;
  // Each mark is held through one descriptor and tested through another:
  // a lock never conflicts with one of its own open file description.
  base::Fd waitingMark_, waitingProbe_, extrasMark_, extrasProbe_;
  bool waiting_ = false, extras_ = false;
};

// The CPUs online, the budget's size: every CPU of the machine, since runs
// of other affinities share it too.
unsigned onlineCpus();

}  // namespace clipwright::linux_platform::speech
