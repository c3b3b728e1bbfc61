/*
 * Turns per-file byte counts and per-model finishing steps into one fraction. Each report changes
 * the state of one model and then has publish() sum over all of them again, while finish() sets
 * the end value directly. The public methods take mutex_; markFinished() and publish() take no
 * lock and rely on their caller holding it. Model and file indices follow the order of the
 * constructor's entries and are used unchecked.
 */
#include "platform/linux/assets/progress_meter.h"

#include <algorithm>

namespace clipwright::linux_platform {

std::vector<double> finishingSteps(const CatalogEntry& entry) {
  // Placing a file is a rename; checking and flushing the model at the
  // commit weigh a hundredth of its bytes.
  std::vector<double> steps(entry.files.size(), 0.0);
  double total = 0;
  for (const CatalogFile& f : entry.files) total += double(f.size.value_or(0));
  steps.push_back(std::max(1.0, total / 100));
  return steps;
}

ProgressMeter::ProgressMeter(Progress& progress, const std::vector<CatalogEntry>& entries)
    : progress_(progress), last_(progress.fractionCompleted()) {
  for (const CatalogEntry& e : entries) {
    Model m;
    for (const CatalogFile& f : e.files)
      m.files.push_back(FileState{f.size.value_or(0), f.size.has_value(), 0});
    m.steps = finishingSteps(e);
    models_.push_back(std::move(m));
  }
}

void ProgressMeter::expect(std::size_t model, std::size_t file, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  FileState& f = models_[model].files[file];
  // Only the first length counts: a catalogued size or an earlier report stays.
  if (!f.known) f.expected = bytes, f.known = true;
  publish();
}

void ProgressMeter::received(std::size_t model, std::size_t file, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  models_[model].files[file].received += bytes;
  publish();
}

void ProgressMeter::finishing(std::size_t model, std::size_t step, double fraction) {
  std::lock_guard lock(mutex_);
  const std::vector<double>& steps = models_[model].steps;
  double done = 0, total = 0;
  // With steps {0, 0, 29}, step 2 at 0.5 gives 14.5 of 29. A step past the end counts the whole
  // work as done.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    total += steps[i];
    if (i < step) done += steps[i];
    if (i == step) done += steps[i] * std::clamp(fraction, 0.0, 1.0);
  }
  markFinished(model, total > 0 ? done / total : 1.0);
}

void ProgressMeter::markFinished(std::size_t model, double fraction) {
  models_[model].finished = std::max(models_[model].finished, std::min(fraction, 1.0));
  publish();
}

void ProgressMeter::complete(std::size_t model) {
  std::lock_guard lock(mutex_);
  for (FileState& f : models_[model].files) {
    if (!f.known) f.expected = f.received, f.known = true;
    // A model found in the store received no bytes, so its files are filled up here.
    f.received = std::max(f.received, f.expected);
  }
  models_[model].finished = 1.0;
  publish();
}

void ProgressMeter::finish() {
  std::lock_guard lock(mutex_);
  last_ = 1.0;
  progress_.setFractionCompleted(1.0);
}

void ProgressMeter::publish() {
  double done = 0, total = 0;
  for (const Model& m : models_) {
    double bytes = 0;
    for (const FileState& f : m.files) {
      // Bytes beyond the expected length raise it, so that done cannot outgrow total.
      const double expected = double(f.known ? std::max(f.expected, f.received) : f.received);
      bytes += expected;
      done += double(f.received);
    }
    // Placing, checking and committing weigh one twentieth of the model.
    const double after = std::max(1.0, bytes / 19.0);
    // 1900 bytes add 100 for the later work: a twentieth of 2000.
    total += bytes + after;
    done += after * m.finished;
  }
  const double fraction = std::min(total > 0 ? done / total : 0.0, 0.999);
  // A newly learned length enlarges total and can lower the fraction; such a value is held back.
  if (fraction > last_) {
    last_ = fraction;
    progress_.setFractionCompleted(fraction);
  }
}

}  // namespace clipwright::linux_platform
