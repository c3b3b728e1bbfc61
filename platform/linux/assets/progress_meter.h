// The progress of one install request over all of its models, published to
// a Progress as a fraction that never goes backwards and reaches 1.0 only in
// finish(). Each model weighs its bytes (catalogued sizes, else the server's
// Content-Length, else what has arrived) plus the work after its downloads,
// which comes last: one twentieth for placing, checking and committing its
// files. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/linux/assets/catalog.h"
#include "platform/platform.h"

namespace clipwright::linux_platform {

// The weights of the work after `entry`'s downloads, in the installer's
// order: one step per file (placing it), then checking and committing the
// model.
std::vector<double> finishingSteps(const CatalogEntry& entry);

class ProgressMeter {
public:
  ProgressMeter(Progress& progress, const std::vector<CatalogEntry>& entries);

  // `download` counts the model's files in catalog order.
  // A download's length, when the catalog did not know it (Content-Length).
  void expect(std::size_t model, std::size_t download, std::uint64_t bytes);
  void received(std::size_t model, std::size_t download, std::uint64_t bytes);
  // Step `step` of finishingSteps() is `fraction` done, and the ones before
  // it wholly.
  void finishing(std::size_t model, std::size_t step, double fraction);
  // The model is in the store, whether installed now or found there.
  void complete(std::size_t model);
  // Every model is in the store: 1.0.
  void finish();

private:
  struct FileState {
    std::uint64_t expected;
    bool known;
    std::uint64_t received;
  };
  struct Model {
    std::vector<FileState> files;  // one per download
    std::vector<double> steps;     // finishingSteps()
    double finished = 0;           // of the work after the downloads
  };

  void markFinished(std::size_t model, double fraction);

  void publish();

  Progress& progress_;
  std::mutex mutex_;
  double last_;
  std::vector<Model> models_;
};

}  // namespace clipwright::linux_platform
