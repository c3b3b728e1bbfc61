/*
 * Turns the byte counts and finishing steps of several models into one fraction. Events update a
 * model's state under the mutex and then reach publish(), which recomputes the whole ratio and
 * passes it on only when it has grown. Work after the downloads is weighed in bytes too, so both
 * fit in one sum. finish() skips the ratio and sets 1.0 itself.
 */
#include "platform/linux/assets/progress_meter.h"

#include <algorithm>
#include <string_view>

namespace clipwright::linux_platform {

namespace {

double catalogedBytes(const CatalogFile& f) {
  double bytes = 0;
  for (const CatalogPart& p : downloadsOf(f)) bytes += double(p.size.value_or(0));
  return bytes;
}

bool endsWith(const std::string& s, std::string_view end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// The language model's share of the work: converting a text model takes
// about half as long as downloading it. A name that says binary is not
// converted.
double conversionWeight(const CatalogEntry& entry) {
  if (entry.languageModel.empty() || endsWith(entry.languageModel, ".bin")) return 0;
  // A language model that arrives inside an archive matches no plain file here and so weighs
  // nothing extra.
  for (const CatalogFile& f : entry.files)
    if (!f.unpack && f.path == entry.languageModel) return catalogedBytes(f) / 2;
  return 0;
}

}  // namespace

// Only the ratios between these weights matter to finishing(); publish() decides how much they
// count against the downloads. A lone 1900-byte archive gives 1900 / 19 = 100 for unpacking, 0 for
// conversion and 19 for the last step.
std::vector<double> finishingSteps(const CatalogEntry& entry) {
  std::vector<double> steps;
  double total = 0;
  for (const CatalogFile& f : entry.files) {
    const double bytes = catalogedBytes(f);
    total += bytes;
    steps.push_back(f.unpack ? bytes / 19 : f.decompress != Decompression::none ? bytes / 10 : 0);
  }
  steps.push_back(conversionWeight(entry));
  steps.push_back(std::max(1.0, total / 100));
  return steps;
}

// Starting last_ at the current value keeps a Progress that already stands at 0.4 from dropping. A
// file in parts adds one FileState per part, so download and file indexes can differ.
ProgressMeter::ProgressMeter(Progress& progress, const std::vector<CatalogEntry>& entries)
    : progress_(progress), last_(progress.fractionCompleted()) {
  for (const CatalogEntry& e : entries) {
    Model m;
    for (const CatalogFile& f : e.files) {
      for (const CatalogPart& p : downloadsOf(f))
        m.files.push_back(FileState{p.size.value_or(0), p.size.has_value(), 0});
      if (f.decompress != Decompression::none) m.extra += catalogedBytes(f) / 10;
    }
    m.extra += conversionWeight(e);
    m.steps = finishingSteps(e);
    models_.push_back(std::move(m));
  }
}

void ProgressMeter::expect(std::size_t model, std::size_t file, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  FileState& f = models_[model].files[file];
  // A catalogued size wins over an announced one, and the first announced length over later ones.
  if (!f.known) f.expected = bytes, f.known = true;
  publish();
}

void ProgressMeter::received(std::size_t model, std::size_t file, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  models_[model].files[file].received += bytes;
  publish();
}

// With steps 20, 100 and 2, half of step 1 gives (20 + 50) / 122.
void ProgressMeter::finishing(std::size_t model, std::size_t step, double fraction) {
  std::lock_guard lock(mutex_);
  const std::vector<double>& steps = models_[model].steps;
  double done = 0, total = 0;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    total += steps[i];
    if (i < step) done += steps[i];
    if (i == step) done += steps[i] * std::clamp(fraction, 0.0, 1.0);
  }
  markUnpacked(model, total > 0 ? done / total : 1.0);
}

// The caller must hold mutex_, which is not recursive; the same goes for publish().
void ProgressMeter::markUnpacked(std::size_t model, double fraction) {
  models_[model].unpacked = std::max(models_[model].unpacked, std::min(fraction, 1.0));
  publish();
}

void ProgressMeter::complete(std::size_t model) {
  std::lock_guard lock(mutex_);
  // A model found in the store may have received nothing, so its downloads are credited in full.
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
      // An unknown length weighs what has arrived, and a download longer than expected raises its
      // own weight, so the ratio stays at or below 1.
      const double expected = double(f.known ? std::max(f.expected, f.received) : f.received);
      bytes += expected;
      done += double(f.received);
    }
    // Unpacking and verifying weigh one twentieth of the model; decompressing
    // and converting what they must.
    const double unpack = std::max(1.0, bytes / 19.0) + m.extra;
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
