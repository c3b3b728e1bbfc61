// What the tool and its recognizer process agree on besides the frames
// (frames.h): where the executable is, which descriptors it is started
// with, how many lanes a pass may carry.
#pragma once

namespace clipwright::linux_platform::speech {

// The executable's name, beside the tool in a build tree and under
// lib/clipwright-speech/ once installed.
inline constexpr const char* kRecognizerName = "clipwright-speech-recognizer";

// The descriptors a process started from the executable finds open: its
// input on 3 (the tool's requests, or the audio file a probe reads) and the
// pipe its replies go to on 4.
inline constexpr int kInputDescriptor = 3;
inline constexpr int kRepliesDescriptor = 4;

// The most later passes one decode request computes alongside its own
// (a run's candidate locales are few).
inline constexpr unsigned kMaxLanes = 64;

}  // namespace clipwright::linux_platform::speech
