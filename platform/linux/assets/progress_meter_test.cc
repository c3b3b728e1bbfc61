#include "platform/linux/assets/progress_meter.h"

#include <gtest/gtest.h>

#include <functional>

namespace clipwright::linux_platform {
namespace {

// One plain file per size, with no language model named, so only its bytes and the final check
// carry weight.
CatalogEntry entryWithSizes(std::vector<std::optional<std::uint64_t>> sizes) {
  CatalogEntry e;
  for (const auto& s : sizes) {
    CatalogFile f;
    f.size = s;
    e.files.push_back(f);
  }
  return e;
}

TEST(ProgressMeterTest, WeighsBytesAndTheCommitAndNeverGoesBack) {
  struct Step {
    const char* what;
    std::function<void(ProgressMeter&)> call;
    double expected;
  };
  // Model 0: one file of 1900 catalogued bytes (placing and committing it
  // weigh 100). Model 1: one file of unknown size (at least 1).
  const std::vector<Step> steps = {
      {"half of the known file", [](ProgressMeter& m) { m.received(0, 0, 950); }, 950.0 / 2001},
      {"a length for a known file is ignored", [](ProgressMeter& m) { m.expect(0, 0, 1'000'000); },
       950.0 / 2001},
      {"unknown file: only what arrived counts", [](ProgressMeter& m) { m.received(1, 0, 19); },
       (950.0 + 19) / 2020},
      {"its length arrives: the fraction would drop, so it stays",
       [](ProgressMeter& m) { m.expect(1, 0, 1900); }, (950.0 + 19) / 2020},
      {"rest of the known file and half its commit",
       [](ProgressMeter& m) {
         m.received(0, 0, 950);
         m.finishing(0, 1, 0.5);  // placing the file weighs nothing: the commit is all
       },
       (1950.0 + 19) / 4000},
      {"the commit does not go back", [](ProgressMeter& m) { m.finishing(0, 1, 0.1); },
       (1950.0 + 19) / 4000},
      {"everything in place is still not done",
       [](ProgressMeter& m) { m.complete(0), m.complete(1); }, 0.999},
      {"finish", [](ProgressMeter& m) { m.finish(); }, 1.0},
  };
  Progress progress;
  ProgressMeter meter(progress, {entryWithSizes({1900}), entryWithSizes({std::nullopt})});
  EXPECT_EQ(progress.fractionCompleted(), 0.0);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.call(meter);
    EXPECT_NEAR(progress.fractionCompleted(), s.expected, 1e-9);
  }
}

TEST(ProgressMeterTest, StartsFromTheProgressItIsGiven) {
  Progress progress;
  progress.setFractionCompleted(0.4);
  ProgressMeter meter(progress, {entryWithSizes({1000})});
  meter.received(0, 0, 100);  // 0.095 of this request: below where it stands
  EXPECT_EQ(progress.fractionCompleted(), 0.4);
  // Amounts add up: 900 bytes against 1000 + 52.6 is about 0.855, which passes 0.4 and is
  // published.
  meter.received(0, 0, 800);
  EXPECT_NEAR(progress.fractionCompleted(), 900.0 / (1000 + 1000.0 / 19), 1e-9);
}

// Placing each file is a rename, worth nothing; checking and flushing the
// model at the commit weigh a hundredth of its bytes, at least 1.
TEST(ProgressMeterTest, EachFileIsAStepAndTheCommitComesLast) {
  EXPECT_EQ(finishingSteps(entryWithSizes({1000, 1900})), (std::vector<double>{0, 0, 29}));
  EXPECT_EQ(finishingSteps(entryWithSizes({10, std::nullopt})), (std::vector<double>{0, 0, 1}));

  // Two files of 1000 bytes: the work after them weighs 2000 / 19.
  Progress progress;
  ProgressMeter meter(progress, {entryWithSizes({1000, 1000})});
  const double after = 2000.0 / 19, total = 2000 + after;
  meter.received(0, 0, 1000);
  meter.received(0, 1, 1000);
  EXPECT_NEAR(progress.fractionCompleted(), 2000 / total, 1e-9);
  meter.finishing(0, 1, 1.0);  // both placed: nothing yet of the commit
  EXPECT_NEAR(progress.fractionCompleted(), 2000 / total, 1e-9);
  meter.finishing(0, 2, 0.5);
  EXPECT_NEAR(progress.fractionCompleted(), (2000 + after / 2) / total, 1e-9);
}

}  // namespace
}  // namespace clipwright::linux_platform
