// The checks of a model's files before the engine reads them: nothing but
// regular files, each as the install recorded it.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/linux/error_codes.h"
#include "platform/linux/model_inventory.h"
#include "platform/linux/speech/decoder.h"

namespace clipwright::linux_platform {
namespace {

using speech::Decoder;

// Loading `model` fails before the engine starts, for `cause`.
void expectLoadFails(const InstalledModel& model, const std::string& cause) {
  try {
    Decoder::load(model);
    ADD_FAILURE() << "loaded";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), speech::kModelLoadFailed);
    EXPECT_EQ(e.localizedDescription(), "cannot load the " + model.tag + " model from \"" +
                                            model.acousticModelDir + "\": " + cause);
  }
}

// A FIFO among the model's files would make the engine wait for a writer
// for ever: the load refuses it instead, optional files included.
TEST(ModelFilesTest, FileThatIsNoRegularFileIsRefused) {
  const std::optional<InstalledModel> debian = debianEnglishModel();
  if (!debian) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
  for (const char* name : {"feat.params", "noisedict", "mdef", "language model", "dictionary"}) {
    SCOPED_TRACE(name);
    char pattern[] = "/tmp/model-files-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern;
    InstalledModel model = *debian;
    model.acousticModelDir = root + "/hmm";
    ASSERT_EQ(::mkdir(model.acousticModelDir.c_str(), 0755), 0);
    DIR* dir = ::opendir(debian->acousticModelDir.c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent* e = ::readdir(dir)) {
      const std::string entry = e->d_name;
      if (entry == "." || entry == "..") continue;
      ASSERT_EQ(::symlink((debian->acousticModelDir + "/" + entry).c_str(),
                          (model.acousticModelDir + "/" + entry).c_str()),
                0);
    }
    ::closedir(dir);
    std::string fifo = model.acousticModelDir + "/" + name;
    if (std::string(name) == "language model") fifo = model.languageModel = root + "/lm.bin";
    if (std::string(name) == "dictionary") fifo = model.dictionary = root + "/words.dict";
    ::unlink(fifo.c_str());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    expectLoadFails(model, "\"" + fifo + "\" is not a regular file");
    for (const std::string& d : {model.acousticModelDir, root}) {
      if (DIR* left = ::opendir(d.c_str())) {
        while (const dirent* e = ::readdir(left)) ::unlink((d + "/" + e->d_name).c_str());
        ::closedir(left);
      }
      ::rmdir(d.c_str());
    }
  }
}

// A file that is not what the install recorded stops the load before the
// engine reads anything, and the error names the file.
TEST(ModelFilesTest, FileUnlikeItsRecordedDigestIsRefused) {
  const std::optional<InstalledModel> debian = debianEnglishModel();
  if (!debian) GTEST_SKIP() << "pocketsphinx-en-us is not installed";
  struct stat st {};
  ASSERT_EQ(::stat(debian->dictionary.c_str(), &st), 0);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::string fifo = ::testing::TempDir() + "clipwright-digest-fifo";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string gone = ::testing::TempDir() + "clipwright-no-such-file";
  const std::string zeros(64, '0');
  const std::string dict = "\"" + debian->dictionary + "\"";
  struct Row {
    const char* name;
    ModelFileDigest recorded;
    std::string cause;
  };
  const Row rows[] = {
      {"another size",
       {debian->dictionary, size + 1, zeros},
       dict + " is damaged: it holds " + std::to_string(size) + " bytes, not the " +
           std::to_string(size + 1) + " it held when the model was installed"},
      {"the same size, other bytes",
       {debian->dictionary, size, zeros},
       dict + " is damaged: its SHA-256 is not the one recorded when the model was installed"},
      {"gone", {gone, 1, zeros}, "\"" + gone + "\" is missing"},
      {"a FIFO in its place", {fifo, 1, zeros}, "\"" + fifo + "\" is not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    InstalledModel model = *debian;
    model.digests = {row.recorded};
    expectLoadFails(model, row.cause);
  }
  ::unlink(fifo.c_str());
}

}  // namespace
}  // namespace clipwright::linux_platform
