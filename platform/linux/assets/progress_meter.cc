#include "platform/linux/assets/progress_meter.h"

#include <algorithm>

namespace clipwright::linux_platform {

ProgressMeter::ProgressMeter(Progress& progress, const std::vector<CatalogEntry>& entries)
    : progress_(progress), last_(progress.fractionCompleted()) {
  for (const CatalogEntry& e : entries) {
    Model m;
    for (const CatalogFile& f : e.files)
      m.files.push_back(FileState{f.size.value_or(0), f.size.has_value(), 0});
    models_.push_back(std::move(m));
  }
}

void ProgressMeter::expect(std::size_t model, std::size_t file, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  FileState& f = models_[model].files[file];
  if (!f.known) f.expected = bytes, f.known = true;
  publish();
}

void ProgressMeter::received(std::size_t model, std::size_t file, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  models_[model].files[file].received += bytes;
  publish();
}

void ProgressMeter::unpacked(std::size_t model, double fraction) {
  std::lock_guard lock(mutex_);
  models_[model].unpacked = std::max(models_[model].unpacked, std::min(fraction, 1.0));
  publish();
}

void ProgressMeter::complete(std::size_t model) {
  std::lock_guard lock(mutex_);
  for (FileState& f : models_[model].files) {
    if (!f.known) f.expected = f.received, f.known = true;
    f.received = std::max(f.received, f.expected);
  }
  models_[model].unpacked = 1.0;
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
      const double expected = double(f.known ? std::max(f.expected, f.received) : f.received);
      bytes += expected;
      done += double(f.received);
    }
    // Unpacking and verifying weigh one twentieth of the model.
    const double unpack = std::max(1.0, bytes / 19.0);
    total += bytes + unpack;
    done += unpack * m.unpacked;
  }
  const double fraction = std::min(total > 0 ? done / total : 0.0, 0.999);
  if (fraction > last_) {
    last_ = fraction;
    progress_.setFractionCompleted(fraction);
  }
}

}  // namespace clipwright::linux_platform
