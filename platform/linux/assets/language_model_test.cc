#include "platform/linux/assets/language_model.h"

#include <gtest/gtest.h>
#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>
#include <sys/stat.h>

#include "platform/linux/assets/files.h"
#include "platform/linux/assets/test_dir.h"
#include "platform/linux/assets/test_model.h"

namespace clipwright::linux_platform {
namespace {

using Status = ConversionOutcome::Status;

// A small trigram model.
const char kArpa[] = R"(\data\
ngram 1=6
ngram 2=5
ngram 3=2

\1-grams:
-0.8451	</s>	0.0000
-99.0000	<s>	-0.3010
-0.9031	one	-0.2218
-1.0792	two	-0.1761
-1.2041	three	0.0000
-1.2041	four	0.0000

\2-grams:
-0.3010	<s> one	-0.1249
-0.4771	one two	-0.0969
-0.6021	two three	0.0000
-0.3010	three </s>	0.0000
-0.7782	one four	0.0000

\3-grams:
-0.1761	<s> one two
-0.2218	one two three

\end\
)";

class LanguageModelTest : public ::testing::Test {
protected:
  void SetUp() override { err_set_logfp(nullptr); }

  const testing::TestDir dir_{"language-model-test"};
};

// Scores of word sequences under the model at `path` read as `type`; empty
// when the engine cannot read it.
std::vector<int> scores(const std::string& path, ngram_file_type_t type) {
  logmath_t* logmath = logmath_init(1.0001, 0, 0);
  ngram_model_t* model = ngram_model_read(nullptr, path.c_str(), type, logmath);
  std::vector<int> out;
  if (model) {
    const std::vector<std::vector<const char*>> sequences = {
        {"one"},         {"two", "one"},    {"<s>", "one", "two"}, {"one", "two", "three"},
        {"four", "one"}, {"three", "</s>"}, {"two", "two", "two"},
    };
    for (const auto& words : sequences) {
      // ngram_score takes the word first, then its history, most recent first.
      const char* w = words.back();
      if (words.size() == 1)
        out.push_back(ngram_score(model, w, nullptr));
      else if (words.size() == 2)
        out.push_back(ngram_score(model, w, words[0], nullptr));
      else
        out.push_back(ngram_score(model, w, words[1], words[0], nullptr));
    }
    const uint32* counts = ngram_model_get_counts(model);
    for (int i = 0; i < ngram_model_get_size(model); ++i) out.push_back(int(counts[i]));
    ngram_model_free(model);
  }
  logmath_free(logmath);
  return out;
}

TEST_F(LanguageModelTest, ConversionKeepsTheModel) {
  const std::string arpa = dir_.write("model.txt", kArpa);
  const std::string binary = dir_.path() + "/model.lm.bin";
  const ConversionOutcome o = convertLanguageModel(arpa, binary);
  ASSERT_EQ(o.status, Status::ok) << o.detail;
  int error = -1;
  EXPECT_EQ(languageModelForm(binary, error), LanguageModelForm::binary);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(languageModelForm(arpa, error), LanguageModelForm::arpa);
  const std::vector<int> fromText = scores(arpa, NGRAM_ARPA);
  ASSERT_EQ(fromText.size(), 10u);  // seven scores, three counts
  EXPECT_EQ(scores(binary, NGRAM_BIN), fromText);
}

TEST_F(LanguageModelTest, ConvertsTheTidigitsModel) {
  const std::string text =
      testing::arpaFromBinary(std::string(testing::kTidigits) + "/lm/tidigits.lm.bin");
  if (text.empty()) GTEST_SKIP() << "needs pocketsphinx-testdata";
  const std::string binary = dir_.path() + "/tidigits.lm.bin";
  ASSERT_EQ(convertLanguageModel(dir_.write("tidigits.txt", text), binary).status, Status::ok);
  EXPECT_EQ(testing::arpaFromBinary(binary), text);
}

TEST_F(LanguageModelTest, ModelsTheEngineCannotReadAreReported) {
  const std::string model = kArpa;
  const std::pair<const char*, std::string> unreadable[] = {
      {"empty", ""},
      {"not a model", "garbage\n"},
      {"cut short", model.substr(0, model.find("-1.2041"))},
      {"more unigrams announced than given", "\\data\\\nngram 1=9\n" + model.substr(20)},
      {"an unknown section", "\\data\\\nngram 1=1\n\n\\1-grams\n-1.0 a\n\\end\\\n"},
  };
  int n = 0;
  for (const auto& [name, text] : unreadable) {
    SCOPED_TRACE(name);
    const std::string binary = dir_.path() + "/out" + std::to_string(n) + ".lm.bin";
    const ConversionOutcome o = convertLanguageModel(dir_.write(std::to_string(n++), text), binary);
    EXPECT_EQ(o.status, Status::unreadable) << o.detail;
  }
}

TEST_F(LanguageModelTest, AnEngineThatGivesUpEndsOnlyTheConversion) {
  // The engine allocates what the header announces and ends its process when
  // that fails; this process carries on.
  const std::string huge =
      "\\data\\\nngram 1=2\nngram 2=99999999999\n\n\\1-grams:\n-1.0 a\n-1.0 b\n\n"
      "\\2-grams:\n-1.0 a b\n\\end\\\n";
  const ConversionOutcome o =
      convertLanguageModel(dir_.write("huge.txt", huge), dir_.path() + "/huge.lm.bin");
  EXPECT_EQ(o.status, Status::stopped);
  EXPECT_NE(o.detail, 0);
}

TEST_F(LanguageModelTest, AStopRequestEndsTheConversion) {
  // The engine waits for a writer to open the FIFO: the conversion would
  // never end on its own.
  const std::string fifo = dir_.path() + "/model.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int asked = 0;
  const ConversionOutcome o =
      convertLanguageModel(fifo, dir_.path() + "/model.lm.bin", [&asked] { return ++asked >= 3; });
  EXPECT_EQ(o.status, Status::aborted);
  EXPECT_EQ(asked, 3);
}

TEST_F(LanguageModelTest, TheTargetMustBeNew) {
  const std::string existing = dir_.write("existing.lm.bin", "keep");
  const ConversionOutcome o = convertLanguageModel(dir_.write("model.txt", kArpa), existing);
  EXPECT_EQ(o.status, Status::systemError);
  EXPECT_EQ(o.detail, EEXIST);
  std::string bytes;
  ASSERT_EQ(files::readFile(existing, bytes), 0);
  EXPECT_EQ(bytes, "keep");
  EXPECT_EQ(
      convertLanguageModel(dir_.write("model2.txt", kArpa), dir_.path() + "/no/such/dir.lm.bin")
          .status,
      Status::systemError);
}

TEST_F(LanguageModelTest, FormIsJudgedFromTheFirstBytes) {
  int error = 0;
  const std::pair<std::string, LanguageModelForm> cases[] = {
      {"Trie Language Model\n...", LanguageModelForm::binary},
      {std::string("\x0e\0\0\0Darpa Trie LM\0", 19), LanguageModelForm::binary},
      {kArpa, LanguageModelForm::arpa},
      {std::string("Some words about the model.\r\n\n") + kArpa, LanguageModelForm::arpa},
      {"\\data\\\r\nngram 1=1\r\n", LanguageModelForm::arpa},
      {std::string(70000, 'x') + "\n" + kArpa, LanguageModelForm::other},  // too far in
      {"a language model\n", LanguageModelForm::other},
      {"not \\data\\\n", LanguageModelForm::other},
      {"", LanguageModelForm::other},
      {"Trie", LanguageModelForm::other},
  };
  int n = 0;
  for (const auto& [bytes, form] : cases) {
    SCOPED_TRACE(n);
    EXPECT_EQ(languageModelForm(dir_.write("lm" + std::to_string(n++), bytes), error), form);
    EXPECT_EQ(error, 0);
  }
  languageModelForm(dir_.path() + "/missing", error);
  EXPECT_EQ(error, ENOENT);
  const std::string debian = CLIPWRIGHT_DEBIAN_MODEL_DIR "/en-us.lm.bin";
  if (::access(debian.c_str(), R_OK) == 0) {
    EXPECT_EQ(languageModelForm(debian, error), LanguageModelForm::binary);
  }
}

TEST(BinaryLanguageModelPathTest, ReplacesTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"base_language_model.txt", "base_language_model.lm.bin"},
      {"lm/model.arpa", "lm/model.lm.bin"},
      {"model", "model.lm.bin"},
      {"dir.d/model", "dir.d/model.lm.bin"},
      {"a.b/c.lm", "a.b/c.lm.bin"},
  };
  for (const auto& [path, binary] : cases) EXPECT_EQ(binaryLanguageModelPath(path), binary) << path;
}

}  // namespace
}  // namespace clipwright::linux_platform
