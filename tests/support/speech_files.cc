/*
 * Finds the test clips and their transcripts by id, and joins all five clips with sox into one
 * longer recording with silence between them.
 */
#include "tests/support/speech_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/run_binary.h"

namespace clipwright::testing {

std::string speechDataDir() { return CLIPWRIGHT_SPEECH_TEST_DATA; }

std::string speechClip(const std::string& id) {
  return speechDataDir() + "/sense_and_sensibility_01_austen_64kb-" + id + ".wav";
}

const std::vector<std::string>& speechClipIds() {
  static const std::vector<std::string> ids = {"0870", "0880", "0890", "0920", "0930"};
  return ids;
}

std::vector<std::string> transcriptOf(const std::string& id) {
  // Lines "<s> words </s> (sense_and_sensibility_01_austen_64kb-<id>)".
  std::ifstream in(speechDataDir() + "/transcription");
  for (std::string line; std::getline(in, line);) {
    // The dash and closing parenthesis tie the match to the end of the clip's name: "0870" looks
    // for "-0870)". The sentence marks and the parenthesised name are then dropped, leaving the
    // words.
    if (line.find("-" + id + ")") == std::string::npos) continue;
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string w; fields >> w;)
      if (w != "<s>" && w != "</s>" && w.front() != '(') words.push_back(w);
    return words;
  }
  // Also reached when the transcript file cannot be opened. The test fails but goes on with an
  // empty list.
  ADD_FAILURE() << "no transcript of clip " << id;
  return {};
}

std::string fiveWindows(const std::string& dir) {
  const std::string out = dir + "/five_windows.wav";
  if (std::filesystem::exists(out)) return out;
  const std::string gap = dir + "/gap.wav";
  // sox joins only inputs of equal rate and channel count, so the gap is made as 16 kHz mono.
  const RunResult silence = runBinary(
      {"/usr/bin/sox", "-n", "-r", "16000", "-c", "1", "-b", "16", gap, "trim", "0", "3.5"});
  EXPECT_EQ(silence.exitStatus, 0) << silence.err;
  std::vector<std::string> argv = {"/usr/bin/sox"};
  for (const std::string& id : speechClipIds()) {
    // Puts a gap before each clip but the first: five clips, four gaps, 14 s of silence.
    if (argv.size() > 1) argv.push_back(gap);
    argv.push_back(speechClip(id));
  }
  argv.push_back(out);
  const RunResult made = runBinary(argv);
  EXPECT_EQ(made.exitStatus, 0) << made.err;
  return out;
}

}  // namespace clipwright::testing
