// A Whisper model as its users call it: the network over a weights view of an
// mmapped model.safetensors (nothing copied), with encode() and a decoder state
// that is fed tokens and hands back logits. One encoding serves any number of
// decoder states (one per candidate language, one per fallback temperature).
// Threads: a Model is immutable after open() and may be shared; a
// DecoderState belongs to one thread. Given a ThreadPool (parallel.h),
// encode() and a decoder state's feed() compute on its threads, with the
// same results to the bit whatever its thread count.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "whisper/parallel.h"

namespace whisper {

// config.json: the network's shape.
struct Config {
  int numMelBins = 80;
  int maxSourcePositions = 1500;  // encoder frames of a 30-s window
  int maxTargetPositions = 448;   // decoder context
  int dModel = 0;
  int encoderLayers = 0;
  int encoderAttentionHeads = 0;
  int encoderFfnDim = 0;
  int decoderLayers = 0;
  int decoderAttentionHeads = 0;
  int decoderFfnDim = 0;
  int vocabSize = 0;
};

// generation_config.json: what decoding needs of the model's own rules.
struct GenerationConfig {
  std::vector<std::pair<int, int>> alignmentHeads;  // (decoder layer, head)
  std::vector<int> suppressTokens;
  std::vector<int> beginSuppressTokens;
  std::map<std::string, int> langToId;  // "<|en|>" -> 50259
  std::map<std::string, int> taskToId;  // "transcribe" -> 50360
  int decoderStartTokenId = 0;          // <|startoftranscript|>
  int eosTokenId = 0;                   // <|endoftext|>
  int noTimestampsTokenId = 0;
  int maxInitialTimestampIndex = 50;
  bool isMultilingual = true;
};

struct EncoderCache;

// The encoder's output for one 30-s window: maxSourcePositions x dModel,
// row-major.
struct EncoderOutput {
  std::vector<float> states;
  int frames = 0;
  int width = 0;
  // Made by encode(): every decoder layer's cross-attention keys and values
  // of these states, shared by the decoder states started from it. A
  // decoder started from an output without it makes its own.
  std::shared_ptr<const EncoderCache> cache;
};

// The cross-attention weights of chosen heads, one row of `frames` weights per
// (fed position, head), appended in feeding order: position-major, heads in
// the order asked for.
struct CrossAttention {
  std::vector<std::pair<int, int>> heads;  // (layer, head) to record
  int frames = 0;
  std::vector<float> weights;
};

class Model;

// One decoding: the cross-attention keys and values of one encoding, and the
// self-attention key-value cache of the tokens fed so far.
class DecoderState {
public:
  ~DecoderState();
  DecoderState(DecoderState&&) noexcept;
  DecoderState& operator=(DecoderState&&) noexcept;

  // Feeds `tokens` at the next positions and returns their logits,
  // tokens.size() rows of vocabSize, row-major. When `record` is given, the
  // cross-attention of its heads for each fed position is appended to it.
  // Throws Error(kAudioInvalid) past maxTargetPositions.
  std::vector<float> feed(std::span<const int> tokens, CrossAttention* record = nullptr);

  // How many tokens have been fed.
  int position() const;

private:
  friend class Model;
  struct Impl;
  explicit DecoderState(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

class Model {
public:
  // Opens `dir`'s config.json, generation_config.json and model.safetensors.
  // The safetensors header is checked whole (offsets inside the file, every
  // tensor the config implies present with its dtype and shape) before any
  // weight is read. Throws Error naming the file at fault.
  static std::unique_ptr<Model> open(const std::filesystem::path& dir);
  ~Model();

  const Config& config() const;
  const GenerationConfig& generation() const;

  // `mel` is numMelBins rows of 3000 frames, row-major, as logMelSpectrogram
  // makes it.
  // `pool`, when given, must outlive the call.
  EncoderOutput encode(std::span<const float> mel) const { return encode(mel, nullptr); }
  EncoderOutput encode(std::span<const float> mel, ThreadPool* pool) const;

  // A fresh decoder over `encoded`, which must outlive it; its feed() runs
  // on `pool` when given, which must outlive it too.
  DecoderState startDecoding(const EncoderOutput& encoded) const {
    return startDecoding(encoded, nullptr);
  }
  DecoderState startDecoding(const EncoderOutput& encoded, ThreadPool* pool) const;

private:
  struct Impl;
  explicit Model(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  friend class DecoderState;
};

}  // namespace whisper
