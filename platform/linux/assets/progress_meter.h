// The progress of one install request over all of its models, published to
// a Progress as a fraction that never goes backwards and reaches 1.0 only in
// finish(). Each model weighs its bytes (catalogued sizes, else the server's
// Content-Length, else what has arrived) plus one twentieth for unpacking
// and verifying. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/linux/assets/catalog.h"
#include "platform/platform.h"

namespace clipwright::linux_platform {

class ProgressMeter {
public:
  ProgressMeter(Progress& progress, const std::vector<CatalogEntry>& entries);

  // A file's length, when the catalog did not know it (from Content-Length).
  void expect(std::size_t model, std::size_t file, std::uint64_t bytes);
  void received(std::size_t model, std::size_t file, std::uint64_t bytes);
  // The fraction of the model's unpacking and verifying done.
  void unpacked(std::size_t model, double fraction);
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
    std::vector<FileState> files;
    double unpacked = 0;
  };

  void publish();

  Progress& progress_;
  std::mutex mutex_;
  double last_;
  std::vector<Model> models_;
};

}  // namespace clipwright::linux_platform
