/*
 * Drives a ProgressMeter through ordered events and compares the published fraction with ratios
 * worked out by hand. The steps of a table share one meter, so an expected value depends on the
 * steps before it and their order matters. The weights from finishingSteps() are also checked
 * directly, because the meter spreads the work after the downloads by them.
 */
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

TEST(ProgressMeterTest, WeighsBytesAndUnpackingAndNeverGoesBack) {
  struct Step {
    const char* what;
    std::function<void(ProgressMeter&)> call;
    double expected;
  };
  // Model 0: one file of 1900 catalogued bytes (unpacking weighs 100).
  // Model 1: one file of unknown size (unpacking weighs at least 1).
  const std::vector<Step> steps = {
      {"half of the known file", [](ProgressMeter& m) { m.received(0, 0, 950); }, 950.0 / 2001},
      {"a length for a known file is ignored", [](ProgressMeter& m) { m.expect(0, 0, 1'000'000); },
       950.0 / 2001},
      {"unknown file: only what arrived counts", [](ProgressMeter& m) { m.received(1, 0, 19); },
       (950.0 + 19) / 2020},
      {"its length arrives: the fraction would drop, so it stays",
       [](ProgressMeter& m) { m.expect(1, 0, 1900); }, (950.0 + 19) / 2020},
      {"rest of the known file and half its unpacking",
       [](ProgressMeter& m) {
         m.received(0, 0, 950);
         m.finishing(0, 2, 0.5);  // a plain file: checking the model is all there is
       },
       (1950.0 + 19) / 4000},
      {"unpacking does not go back", [](ProgressMeter& m) { m.finishing(0, 2, 0.1); },
       (1950.0 + 19) / 4000},
      {"everything in place is still not done",
       [](ProgressMeter& m) { m.complete(0), m.complete(1); }, 0.999},
      {"finish", [](ProgressMeter& m) { m.finish(); }, 1.0},
  };
  Progress progress;
  ProgressMeter meter(progress, {entryWithSizes({1900}), entryWithSizes({std::nullopt})});
  // Building the meter publishes nothing.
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

TEST(ProgressMeterTest, PartsAreDownloadsAndDecompressionAndConversionComeLast) {
  // One language model of 2 x 100 bytes, gzipped: the parts weigh their
  // bytes; decompressing weighs a tenth (20), converting half (100), checking
  // the model one twentieth (200 / 19) of which the last step is 2.
  CatalogEntry e;
  e.languageModel = "lm.txt";
  CatalogFile lm;
  lm.path = "lm.txt";
  lm.decompress = Decompression::gzip;
  // The two parts are downloads 0 and 1 for received(), yet one file and so one step for
  // finishing().
  lm.parts = {CatalogPart{"", "", 100}, CatalogPart{"", "", 100}};
  e.files.push_back(lm);
  EXPECT_EQ(finishingSteps(e), (std::vector<double>{20, 100, 2}));

  // The steps sum to 122 but this is about 130.5, because the meter counts 200 / 19 where the last
  // step has 2. Only shares are taken from the steps, hence 10 / 122 and 70 / 122 below.
  const double after = 200.0 / 19 + 20 + 100;
  const double total = 200 + after;
  struct Step {
    const char* what;
    std::function<void(ProgressMeter&)> call;
    double expected;
  };
  const std::vector<Step> steps = {
      {"first part", [](ProgressMeter& m) { m.received(0, 0, 100); }, 100 / total},
      {"second part", [](ProgressMeter& m) { m.received(0, 1, 100); }, 200 / total},
      {"half decompressed", [](ProgressMeter& m) { m.finishing(0, 0, 0.5); },
       (200 + after * 10 / 122) / total},
      {"half converted", [](ProgressMeter& m) { m.finishing(0, 1, 0.5); },
       (200 + after * 70 / 122) / total},
      {"an earlier step does not go back", [](ProgressMeter& m) { m.finishing(0, 0, 1.0); },
       (200 + after * 70 / 122) / total},
      {"checked: still below 1", [](ProgressMeter& m) { m.finishing(0, 2, 1.0); }, 0.999},
  };
  Progress progress;
  ProgressMeter meter(progress, {e});
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.call(meter);
    EXPECT_NEAR(progress.fractionCompleted(), s.expected, 1e-9);
  }
}

TEST(ProgressMeterTest, BinaryLanguageModelsAndArchivesAreNotConverted) {
  CatalogEntry e;
  e.languageModel = "lm.bin";
  CatalogFile lm;
  lm.path = "lm.bin";
  lm.size = 1000;
  CatalogFile archive;
  archive.unpack = true;
  archive.size = 1900;
  e.files = {lm, archive};
  EXPECT_EQ(finishingSteps(e), (std::vector<double>{0, 100, 0, 29}));
}

}  // namespace
}  // namespace clipwright::linux_platform
