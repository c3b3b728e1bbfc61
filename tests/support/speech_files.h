// Speech files the tests make from Debian's LibriVox clips
// (pocketsphinx-testdata, used as plain audio).
#pragma once

#include <string>
#include <vector>

namespace clipwright::testing {

// The folder of the clips and their transcripts.
std::string speechDataDir();

// The path of clip `id` ("0870", "0880", "0890", "0920" or "0930").
std::string speechClip(const std::string& id);

// The five ids in the order of the folder's `fileids`.
const std::vector<std::string>& speechClipIds();

// What the transcript says of clip `id`: lower-case words without
// punctuation.
std::vector<std::string> transcriptOf(const std::string& id);

// The five clips in one 16 kHz WAV in `dir` (made once), 3.5 s of silence
// between them: 39 s that the window cutter cuts at each pause into five
// windows of speech, each a second or two of work for whisper-tiny under
// the sanitizers. So several workers each claim some, retire at a window,
// and a signal or a change to the file comes while windows are still to
// be read.
std::string fiveWindows(const std::string& dir);

}  // namespace clipwright::testing
