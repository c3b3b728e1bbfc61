#include "platform/linux/assets/language_model.h"

#include <gtest/gtest.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "platform/base/file_status.h"
#include "platform/linux/assets/files.h"
#include "platform/linux/assets/test_dir.h"
#include "platform/linux/assets/test_model.h"
#include "platform/linux/process/child_process.h"
#include "platform/linux/speech/engine_logging.h"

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

// The helper the tool converts with.
const std::string kHelper = CLIPWRIGHT_RECOGNIZER_PATH;

class LanguageModelTest : public ::testing::Test {
protected:
  void SetUp() override { silenceEngineLogging(); }

  // An executable at `name` that runs `body` (a shell script's lines).
  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir_.write(name, "#!/bin/sh\n" + body + "\n");
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
    return path;
  }

  ConversionOutcome convert(const std::string& text, const std::string& binaryName,
                            const std::string& helper = kHelper) {
    return convertLanguageModel(helper, dir_.write("text" + std::to_string(texts_++), text),
                                dir_.path() + "/" + binaryName);
  }

  int texts_ = 0;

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
  const ConversionOutcome o = convertLanguageModel(kHelper, arpa, binary);
  ASSERT_EQ(o.status, Status::converted) << o.error << " " << o.waitStatus;
  EXPECT_EQ(languageModelForm(binary).form, LanguageModelForm::binary);
  EXPECT_EQ(languageModelForm(arpa).form, LanguageModelForm::arpa);
  const std::vector<int> fromText = scores(arpa, NGRAM_ARPA);
  ASSERT_EQ(fromText.size(), 10u);  // seven scores, three counts
  EXPECT_EQ(scores(binary, NGRAM_BIN), fromText);
}

TEST_F(LanguageModelTest, ConvertsTheTidigitsModel) {
  const std::string text =
      testing::arpaFromBinary(std::string(testing::kTidigits) + "/lm/tidigits.lm.bin");
  if (text.empty()) GTEST_SKIP() << "needs pocketsphinx-testdata";
  const std::string binary = dir_.path() + "/tidigits.lm.bin";
  ASSERT_EQ(convertLanguageModel(kHelper, dir_.write("tidigits.txt", text), binary).status,
            Status::converted);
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
    const ConversionOutcome o = convert(text, "out" + std::to_string(n++) + ".lm.bin");
    EXPECT_EQ(o.status, Status::textUnreadable) << o.error << " " << o.waitStatus;
  }
}

TEST_F(LanguageModelTest, AnEngineThatRunsOutOfMemoryEndsOnlyTheConversion) {
  // The engine allocates what the header announces, and its allocator gives
  // up (with AddressSanitizer too, told to return null as libc would).
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string before = asan ? asan : "";
  const std::string mayReturnNull = "allocator_may_return_null=1";
  ::setenv("ASAN_OPTIONS", (asan ? before + ":" + mayReturnNull : mayReturnNull).c_str(), 1);
  const ConversionOutcome o = convert(
      "\\data\\\nngram 1=2\nngram 2=99999999999\n\n\\1-grams:\n-1.0 a\n-1.0 b\n\n"
      "\\2-grams:\n-1.0 a b\n\\end\\\n",
      "huge.lm.bin");
  if (asan)
    ::setenv("ASAN_OPTIONS", before.c_str(), 1);
  else
    ::unsetenv("ASAN_OPTIONS");
  EXPECT_EQ(o.status, Status::outOfMemory) << describeStatus(o.waitStatus);
}

TEST_F(LanguageModelTest, AStopRequestEndsTheConversion) {
  // The engine waits for a writer to open the FIFO: the conversion would
  // never end on its own.
  const std::string fifo = dir_.path() + "/model.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int asked = 0;
  const ConversionOutcome o = convertLanguageModel(kHelper, fifo, dir_.path() + "/model.lm.bin",
                                                   [&asked] { return ++asked >= 3; });
  EXPECT_EQ(o.status, Status::aborted);
  EXPECT_EQ(asked, 3);
}

// A binary form that cannot be written whole fails with the system's cause,
// which the engine's own writer would not have noticed.
TEST_F(LanguageModelTest, AWriteThatFailsSaysWhy) {
  ASSERT_EQ(convert(kArpa, "whole.lm.bin").status, Status::converted);
  const std::uint64_t size = base::fileSize(dir_.path() + "/whole.lm.bin").value_or(0);
  ASSERT_GT(size, 64u);
  const std::string limited =
      script("limited", "exec /usr/bin/prlimit --fsize=" + std::to_string(size / 2) + " " +
                            kHelper + " \"$@\"");
  const std::string existing = dir_.write("existing.lm.bin", "keep");
  struct Row {
    const char* name;
    std::function<ConversionOutcome()> run;
    int error;
  };
  const Row rows[] = {
      {"over the helper's file size limit", [&] { return convert(kArpa, "cut.lm.bin", limited); },
       EFBIG},
      {"a target that exists",
       [&] { return convertLanguageModel(kHelper, dir_.write("model.txt", kArpa), existing); },
       EEXIST},
      {"a target in a missing directory", [&] { return convert(kArpa, "no/such/dir.lm.bin"); },
       ENOENT},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const ConversionOutcome o = r.run();
    EXPECT_EQ(o.status, Status::writeFailed) << describeStatus(o.waitStatus);
    EXPECT_EQ(o.error, r.error);
  }
  std::string bytes;
  ASSERT_EQ(files::readFile(existing, bytes), 0);
  EXPECT_EQ(bytes, "keep");
}

TEST_F(LanguageModelTest, WhatDoesNotReadBackIsRefused) {
#ifndef CLIPWRIGHT_TEST_HOOKS
  GTEST_SKIP() << "needs the helper's test hooks (CLIPWRIGHT_TEST_HOOKS)";
#endif
  for (const char* damage : {"cut", "flip"}) {
    SCOPED_TRACE(damage);
    ::setenv("CLIPWRIGHT_SPEECH_TEST_DAMAGE_CONVERSION", damage, 1);
    const ConversionOutcome o = convert(kArpa, std::string(damage) + ".lm.bin");
    ::unsetenv("CLIPWRIGHT_SPEECH_TEST_DAMAGE_CONVERSION");
    EXPECT_EQ(o.status, Status::readsBackWrong) << describeStatus(o.waitStatus);
  }
}

TEST_F(LanguageModelTest, AHelperThatFailsIsNamedForHowItEnded) {
  struct Row {
    const char* name;
    std::string helper;
    Status status;
    std::string told;  // describeStatus(), or the errno's text
  };
  const Row rows[] = {
      {"missing", dir_.path() + "/missing", Status::cannotStart, files::systemMessage(ENOENT)},
      {"crashed", script("crashes", "ulimit -c 0; kill -SEGV $$"), Status::crashed,
       "Segmentation fault"},
      {"an exit status it never uses", script("exits", "exit 1"), Status::crashed, "exit status 1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const ConversionOutcome o = convert(kArpa, std::string(r.name) + ".lm.bin", r.helper);
    EXPECT_EQ(o.status, r.status);
    EXPECT_EQ(
        r.status == Status::crashed ? describeStatus(o.waitStatus) : files::systemMessage(o.error),
        r.told);
  }
}

TEST_F(LanguageModelTest, FormIsJudgedFromTheFirstBytes) {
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
    const JudgedForm judged = languageModelForm(dir_.write("lm" + std::to_string(n++), bytes));
    EXPECT_EQ(judged.form, form);
    EXPECT_EQ(judged.error, 0);
  }
  EXPECT_EQ(languageModelForm(dir_.path() + "/missing").error, ENOENT);
  // A FIFO is refused without waiting for a writer.
  const std::string fifo = dir_.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(languageModelForm(fifo).error, files::kNotRegularFile);
  const std::string debian = CLIPWRIGHT_DEBIAN_MODEL_DIR "/en-us.lm.bin";
  if (::access(debian.c_str(), R_OK) == 0) {
    EXPECT_EQ(languageModelForm(debian).form, LanguageModelForm::binary);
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
