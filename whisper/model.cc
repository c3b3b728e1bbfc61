// The network, read top to bottom as the model's diagram: weight pointers into
// the mapped file, checked when the model is opened; the encoder (two
// convolutions, positions, pre-norm transformer layers, a final norm); the
// decoder (token and learned positions, pre-norm layers of causal
// self-attention over a key-value cache, cross-attention over the encoding,
// a feed-forward block, a final norm, logits against the token embedding).
#include "whisper/model.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "whisper/blas.h"
#include "whisper/config.h"
#include "whisper/error.h"
#include "whisper/mel.h"
#include "whisper/ops/attention.h"
#include "whisper/ops/conv1d.h"
#include "whisper/ops/gelu.h"
#include "whisper/ops/gemm.h"
#include "whisper/ops/layer_norm.h"
#include "whisper/weights.h"

namespace whisper {
namespace {

// A view of a weight matrix and its bias; the numbers stay in the mapped file, so a Linear must
// not outlive the Weights it was loaded from. The two convolutions use it only as a holder of
// pointers: encode() passes their weight and bias to ops::conv1d and never calls apply() on them.
struct Linear {
  const float* weight = nullptr;  // out x in
  const float* bias = nullptr;    // out, or null
  int in = 0;
  int out = 0;
  void apply(const float* x, int rows, float* y, ThreadPool* pool) const {
    ops::linear(x, rows, in, weight, bias, out, y, pool);
  }
};

struct Norm {
  const float* gamma = nullptr;
  const float* beta = nullptr;
  int width = 0;
  // The final norms call this with x and y the same buffer, so the operation must keep working in
  // place.
  void apply(const float* x, int rows, float* y, ThreadPool* pool) const {
    ops::layerNorm(x, rows, width, gamma, beta, y, ops::kLayerNormEpsilon, pool);
  }
};

// h += x over n values (a residual connection).
void addInto(float* h, const float* x, size_t n, ThreadPool* pool) {
  // Blocks are disjoint ranges, so threads never write the same element. With n = 150000 the
  // ranges start at 0, 65536 and 131072, and the min() below cuts the last one at 150000.
  constexpr size_t kBlock = 1 << 16;
  forBlocks(pool, blocksOf(static_cast<std::int64_t>(n), kBlock), static_cast<std::int64_t>(n),
            [&](int block, int) {
              const size_t end = std::min(n, (block + 1) * kBlock);
              for (size_t i = block * kBlock; i < end; ++i) h[i] += x[i];
            });
}

struct AttentionWeights {
  Linear q, k, v, out;  // k has no bias
};

// The fields stand in the order they are applied. Model::open fills them by position in a braced
// list, so reordering them here means reordering the list there.
struct EncoderLayer {
  Norm attentionNorm;
  AttentionWeights attention;
  Norm ffnNorm;
  Linear fc1, fc2;
};

// As in EncoderLayer, the order of the fields is that of the braced list in Model::open. Two
// neighbouring norms swapped by mistake would still compile and have the same shape.
struct DecoderLayer {
  Norm selfNorm;
  AttentionWeights self;
  Norm crossNorm;
  AttentionWeights cross;
  Norm ffnNorm;
  Linear fc1, fc2;
};

// Looks up each tensor with the shape the config implies and remembers which
// were asked for, so that a file with tensors the config does not explain
// (more layers than it says) is refused too.
class Loader {
public:
  // Keeps a reference, so the Weights must outlive the loader.
  explicit Loader(const Weights& weights) : weights_(weights) {}

  const float* tensor(const std::string& name, std::initializer_list<int64_t> shape) {
    used_.insert(name);
    return weights_.f32(name, shape);
  }
  // Without a bias the tensor is not asked for at all, so a file that does carry one under that
  // name is turned down by refuseUnused().
  Linear linear(const std::string& prefix, int in, int out, bool bias = true) {
    return {tensor(prefix + ".weight", {out, in}), bias ? tensor(prefix + ".bias", {out}) : nullptr,
            in, out};
  }
  // The kernel is three frames wide. The stored input width is that of a flattened window: 80
  // channels give 240.
  Linear conv(const std::string& prefix, int in, int out) {
    return {tensor(prefix + ".weight", {out, in, 3}), tensor(prefix + ".bias", {out}), 3 * in, out};
  }
  Norm norm(const std::string& prefix, int width) {
    return {tensor(prefix + ".weight", {width}), tensor(prefix + ".bias", {width}), width};
  }
  AttentionWeights attention(const std::string& prefix, int width) {
    return {linear(prefix + ".q_proj", width, width),
            linear(prefix + ".k_proj", width, width, false),
            linear(prefix + ".v_proj", width, width), linear(prefix + ".out_proj", width, width)};
  }
  // Call this after the last lookup, since any tensor not yet asked for counts as foreign. If the
  // config says 4 encoder layers and the file holds a fifth, its "model.encoder.layers.4" names
  // were never requested and the first one met is reported.
  void refuseUnused(const std::string& configName) const {
    for (const auto& [name, entry] : weights_.tensors()) {
      if (!used_.contains(name)) {
        throw Error(ErrorCode::kWeightsInvalid, weights_.fileName() + ": tensor " + name +
                                                    " is not part of the network " + configName +
                                                    " describes");
      }
    }
  }

private:
  const Weights& weights_;
  std::set<std::string> used_;
};

}  // namespace

// Cross-attention keys and values depend only on the encoding, not on the tokens, so they are
// computed once and shared read-only by every decoding that starts from it.
struct EncoderCache {
  // Used only for comparing identity in startDecoding(), never dereferenced.
  const void* model = nullptr;  // the Model::Impl that made it
  int frames = 0;
  std::vector<std::vector<float>> keys;  // per decoder layer, frames x dModel
  std::vector<std::vector<float>> values;
};

// Owns the weights together with the pointers into them, so both live equally long. The pointers
// are filled in by Model::open after construction; until then they are null.
struct Model::Impl {
  Impl(Config c, GenerationConfig g, Weights w)
      : config(std::move(c)), generation(std::move(g)), weights(std::move(w)) {}

  Config config;
  GenerationConfig generation;
  Weights weights;

  Linear conv1, conv2;
  const float* encoderPositions = nullptr;  // maxSourcePositions x dModel
  std::vector<EncoderLayer> encoderLayers;
  Norm encoderNorm;

  const float* tokenEmbedding = nullptr;    // vocabSize x dModel, also the output projection
  const float* decoderPositions = nullptr;  // maxTargetPositions x dModel
  std::vector<DecoderLayer> decoderLayers;
  Norm decoderNorm;

  std::shared_ptr<const EncoderCache> crossKeysValues(const EncoderOutput& encoded,
                                                      ThreadPool* pool) const;
};

Model::Model(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Model::~Model() = default;

const Config& Model::config() const { return impl_->config; }
const GenerationConfig& Model::generation() const { return impl_->generation; }

// Reads the two configs, opens the weights, then resolves every tensor by name and shape, so a
// mismatch is found here and not in the middle of a transcription. The model is returned only once
// all checks have passed.
std::unique_ptr<Model> Model::open(const std::filesystem::path& dir) {
  useOneBlasThread();
  const std::filesystem::path configPath = dir / "config.json";
  Config config = readConfig(configPath);
  GenerationConfig generation = readGenerationConfig(dir / "generation_config.json", config);
  // The config is copied, not moved, because the rest of this function still reads it.
  auto impl = std::make_unique<Impl>(config, std::move(generation),
                                     Weights::open(dir / "model.safetensors"));
  const int d = config.dModel;
  Loader load(impl->weights);
  impl->conv1 = load.conv("model.encoder.conv1", config.numMelBins, d);
  impl->conv2 = load.conv("model.encoder.conv2", d, d);
  impl->encoderPositions =
      load.tensor("model.encoder.embed_positions.weight", {config.maxSourcePositions, d});
  for (int i = 0; i < config.encoderLayers; ++i) {
    const std::string p = "model.encoder.layers." + std::to_string(i);
    // The file's "final_layer_norm" is the norm before the feed-forward block of this layer, not
    // the one that closes the encoder.
    impl->encoderLayers.push_back(
        {load.norm(p + ".self_attn_layer_norm", d), load.attention(p + ".self_attn", d),
         load.norm(p + ".final_layer_norm", d), load.linear(p + ".fc1", d, config.encoderFfnDim),
         load.linear(p + ".fc2", config.encoderFfnDim, d)});
  }
  impl->encoderNorm = load.norm("model.encoder.layer_norm", d);
  impl->tokenEmbedding = load.tensor("model.decoder.embed_tokens.weight", {config.vocabSize, d});
  impl->decoderPositions =
      load.tensor("model.decoder.embed_positions.weight", {config.maxTargetPositions, d});
  for (int i = 0; i < config.decoderLayers; ++i) {
    const std::string p = "model.decoder.layers." + std::to_string(i);
    // The file's "encoder_attn" is the decoder's cross-attention over the encoding; its norm and
    // weights go into crossNorm and cross.
    impl->decoderLayers.push_back(
        {load.norm(p + ".self_attn_layer_norm", d), load.attention(p + ".self_attn", d),
         load.norm(p + ".encoder_attn_layer_norm", d), load.attention(p + ".encoder_attn", d),
         load.norm(p + ".final_layer_norm", d), load.linear(p + ".fc1", d, config.decoderFfnDim),
         load.linear(p + ".fc2", config.decoderFfnDim, d)});
  }
  impl->decoderNorm = load.norm("model.decoder.layer_norm", d);
  // The output projection is tied to the token embedding; a file may still
  // carry it, with the embedding's shape.
  if (impl->weights.contains("proj_out.weight"))
    load.tensor("proj_out.weight", {config.vocabSize, d});
  // Must stay behind every lookup above, including the optional output projection, which is looked
  // up only to check its shape and mark it as known.
  load.refuseUnused(configPath.string());
  return std::unique_ptr<Model>(new Model(std::move(impl)));
}

// Turns one full window of mel values into the encoder's states: transposed frames pass the two
// convolutions, get positions added, then run through the layers and the final norm. The
// cross-attention keys and values are attached to the result for the decoder.
EncoderOutput Model::encode(std::span<const float> mel, ThreadPool* pool) const {
  const Config& c = impl_->config;
  const int d = c.dModel;
  const int bins = c.numMelBins;
  if (mel.size() != static_cast<size_t>(bins) * kWindowFrames) {
    throw Error(ErrorCode::kAudioInvalid, "encoder: " + std::to_string(mel.size()) +
                                              " mel values, not " + std::to_string(bins) + " x " +
                                              std::to_string(kWindowFrames));
  }
  std::vector<float> scratch;
  // The stem: the mel frames (time-major), conv1 + GELU, conv2 at stride 2 + GELU.
  std::vector<float> frames(mel.size());
  // The front end delivers one row per bin, the convolution wants one row per frame. With 80 bins,
  // bin 2 of frame 5 moves from element 6005 to 5 * 80 + 2 = 402.
  for (int b = 0; b < bins; ++b) {
    for (int t = 0; t < kWindowFrames; ++t)
      frames[static_cast<size_t>(t) * bins + b] = mel[static_cast<size_t>(b) * kWindowFrames + t];
  }
  std::vector<float> stem(static_cast<size_t>(kWindowFrames) * d);
  ops::conv1d(frames.data(), kWindowFrames, bins, impl_->conv1.weight, impl_->conv1.bias, d, 1,
              stem.data(), scratch, pool);
  ops::gelu(stem.data(), stem.size(), pool);
  const int n = ops::conv1dLength(kWindowFrames, 2);
  EncoderOutput out;
  out.frames = n;
  out.width = d;
  out.states.resize(static_cast<size_t>(n) * d);
  // The layers work directly on the result's storage, so out.states must not be resized from here
  // on or h would dangle.
  float* h = out.states.data();
  ops::conv1d(stem.data(), kWindowFrames, d, impl_->conv2.weight, impl_->conv2.bias, d, 2, h,
              scratch, pool);
  ops::gelu(h, out.states.size(), pool);
  addInto(h, impl_->encoderPositions, out.states.size(), pool);
  stem = {};
  frames = {};

  const size_t size = out.states.size();
  std::vector<float> x(size), q(size), k(size), v(size), a(size);
  std::vector<float> ffn(static_cast<size_t>(n) * c.encoderFfnDim);
  // Every frame attends to all n frames; the last field, -1, asks for no causal limit, where the
  // decoder's self-attention passes its count of past tokens instead.
  const ops::AttentionShape shape{n, n, c.encoderAttentionHeads, d / c.encoderAttentionHeads, -1};
  for (const EncoderLayer& layer : impl_->encoderLayers) {
    // The norm writes to x and leaves h alone, because h is the residual stream to which each
    // block's output is added.
    layer.attentionNorm.apply(h, n, x.data(), pool);
    layer.attention.q.apply(x.data(), n, q.data(), pool);
    layer.attention.k.apply(x.data(), n, k.data(), pool);
    layer.attention.v.apply(x.data(), n, v.data(), pool);
    ops::attention(shape, q.data(), k.data(), v.data(), a.data(), scratch, nullptr, pool);
    // x can be reused for the projected output, since q, k and v have already been derived from
    // it.
    layer.attention.out.apply(a.data(), n, x.data(), pool);
    addInto(h, x.data(), size, pool);

    layer.ffnNorm.apply(h, n, x.data(), pool);
    layer.fc1.apply(x.data(), n, ffn.data(), pool);
    ops::gelu(ffn.data(), ffn.size(), pool);
    layer.fc2.apply(ffn.data(), n, x.data(), pool);
    addInto(h, x.data(), size, pool);
  }
  impl_->encoderNorm.apply(h, n, h, pool);
  // Has to follow the final norm, as the decoder attends to the normalised states.
  out.cache = impl_->crossKeysValues(out, pool);
  return out;
}

// Projects the encoding once per decoder layer. Both results have as many values as the states,
// because these projections keep the width dModel.
std::shared_ptr<const EncoderCache> Model::Impl::crossKeysValues(const EncoderOutput& encoded,
                                                                 ThreadPool* pool) const {
  auto cache = std::make_shared<EncoderCache>();
  cache->model = this;
  cache->frames = encoded.frames;
  for (const DecoderLayer& layer : decoderLayers) {
    std::vector<float> keys(encoded.states.size()), values(encoded.states.size());
    layer.cross.k.apply(encoded.states.data(), encoded.frames, keys.data(), pool);
    layer.cross.v.apply(encoded.states.data(), encoded.frames, values.data(), pool);
    cache->keys.push_back(std::move(keys));
    cache->values.push_back(std::move(values));
  }
  return cache;
}

// The model and the pool are borrowed and must outlive the state. The cross-attention cache is
// shared, so the EncoderOutput itself may be destroyed while decoding goes on.
struct DecoderState::Impl {
  const Model::Impl* model = nullptr;
  std::shared_ptr<const EncoderCache> cross;
  // Tokens fed so far, which is also the row of the position table for the next token.
  int position = 0;
  std::vector<std::vector<float>> keys;  // per layer, position x dModel
  std::vector<std::vector<float>> values;
  std::vector<float> scratch;
  ThreadPool* pool = nullptr;
};

DecoderState::DecoderState(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DecoderState::~DecoderState() = default;
DecoderState::DecoderState(DecoderState&&) noexcept = default;
DecoderState& DecoderState::operator=(DecoderState&&) noexcept = default;

int DecoderState::position() const { return impl_->position; }

DecoderState Model::startDecoding(const EncoderOutput& encoded, ThreadPool* pool) const {
  const Config& c = impl_->config;
  if (encoded.width != c.dModel || encoded.frames <= 0 || encoded.frames > c.maxSourcePositions ||
      encoded.states.size() != static_cast<size_t>(encoded.frames) * encoded.width) {
    throw std::invalid_argument("startDecoding: not an encoding of this model");
  }
  auto state = std::make_unique<DecoderState::Impl>();
  state->model = impl_.get();
  state->pool = pool;
  // The encoding's own keys and values when this model made them for it.
  const EncoderCache* cache = encoded.cache.get();
  // The cache is reused only if this very model made it and its frame count, layer count and sizes
  // fit the states. An encoding without a cache, or from another model of the same shape, gets
  // fresh keys and values below.
  const bool ours = cache && cache->model == impl_.get() && cache->frames == encoded.frames &&
                    cache->keys.size() == static_cast<size_t>(c.decoderLayers) &&
                    cache->keys[0].size() == encoded.states.size();
  state->cross = ours ? encoded.cache : impl_->crossKeysValues(encoded, pool);
  // One empty cache per layer; feed() grows them.
  state->keys.resize(c.decoderLayers);
  state->values.resize(c.decoderLayers);
  return DecoderState(std::move(state));
}

// Runs n new tokens through the decoder and returns n rows of vocabSize logits, one per token fed.
// Earlier tokens are not recomputed: their self-attention keys and values come from the cache. All
// arguments are checked before the state is touched, so a rejected call leaves it as it was.
std::vector<float> DecoderState::feed(std::span<const int> tokens, CrossAttention* record) {
  Impl& s = *impl_;
  const Model::Impl& m = *s.model;
  const Config& c = m.config;
  const int n = static_cast<int>(tokens.size());
  if (n == 0) return {};
  // The position table has maxTargetPositions rows. With 448 of them and 440 tokens fed, 8 more
  // fit, while 9 would make 449 and are refused.
  if (s.position + n > c.maxTargetPositions) {
    throw Error(ErrorCode::kAudioInvalid, "decoder: " + std::to_string(s.position + n) +
                                              " tokens, past the context of " +
                                              std::to_string(c.maxTargetPositions));
  }
  for (int token : tokens) {
    // A token is used directly as a row index into the embedding, so a value out of range would
    // read outside the table.
    if (token < 0 || token >= c.vocabSize) {
      throw std::out_of_range("DecoderState::feed: token " + std::to_string(token) +
                              " outside the vocabulary");
    }
  }
  std::vector<bool> recorded(c.decoderLayers, false);
  if (record) {
    for (const auto& [layer, head] : record->heads) {
      if (layer < 0 || layer >= c.decoderLayers || head < 0 || head >= c.decoderAttentionHeads) {
        throw std::out_of_range("DecoderState::feed: no decoder head (" + std::to_string(layer) +
                                ", " + std::to_string(head) + ")");
      }
      // Probabilities are kept for whole layers, so only layers with a requested head pay for the
      // memory.
      recorded[layer] = true;
    }
  }

  ThreadPool* pool = s.pool;
  const int d = c.dModel;
  const int heads = c.decoderAttentionHeads;
  const int frames = s.cross->frames;
  const size_t size = static_cast<size_t>(n) * d;
  std::vector<float> h(size), x(size), q(size), a(size);
  std::vector<float> ffn(static_cast<size_t>(n) * c.decoderFfnDim);
  // Positions continue across calls: after a prompt of 3 tokens, a single next token takes
  // position row 3.
  for (int i = 0; i < n; ++i) {
    const float* token = m.tokenEmbedding + static_cast<size_t>(tokens[i]) * d;
    const float* position = m.decoderPositions + static_cast<size_t>(s.position + i) * d;
    for (int j = 0; j < d; ++j) h[static_cast<size_t>(i) * d + j] = token[j] + position[j];
  }
  std::vector<std::vector<float>> probabilities(c.decoderLayers);
  // Every layer must see the same offset, so the position is advanced only after the last one.
  const int past = s.position;
  for (int l = 0; l < c.decoderLayers; ++l) {
    const DecoderLayer& layer = m.decoderLayers[l];
    layer.selfNorm.apply(h.data(), n, x.data(), pool);
    layer.self.q.apply(x.data(), n, q.data(), pool);
    // Growing keeps the first `past` rows, and only the new n rows are written behind them. With
    // past = 3 and n = 2 the cache holds 5 rows and rows 3 and 4 are new.
    s.keys[l].resize(static_cast<size_t>(past + n) * d);
    s.values[l].resize(static_cast<size_t>(past + n) * d);
    layer.self.k.apply(x.data(), n, s.keys[l].data() + static_cast<size_t>(past) * d, pool);
    layer.self.v.apply(x.data(), n, s.values[l].data() + static_cast<size_t>(past) * d, pool);
    // n queries meet past + n keys. The last field gives the number of earlier tokens, so that a
    // new token attends to those and to the new ones up to itself, but to none after it.
    ops::attention({n, past + n, heads, d / heads, past}, q.data(), s.keys[l].data(),
                   s.values[l].data(), a.data(), s.scratch, nullptr, pool);
    layer.self.out.apply(a.data(), n, x.data(), pool);
    addInto(h.data(), x.data(), size, pool);

    layer.crossNorm.apply(h.data(), n, x.data(), pool);
    layer.cross.q.apply(x.data(), n, q.data(), pool);
    float* p = nullptr;
    // Otherwise p stays null and the attention weights of this layer are not kept.
    if (recorded[l]) {
      probabilities[l].resize(static_cast<size_t>(heads) * n * frames);
      p = probabilities[l].data();
    }
    ops::attention({n, frames, heads, d / heads, -1}, q.data(), s.cross->keys[l].data(),
                   s.cross->values[l].data(), a.data(), s.scratch, p, pool);
    layer.cross.out.apply(a.data(), n, x.data(), pool);
    addInto(h.data(), x.data(), size, pool);

    layer.ffnNorm.apply(h.data(), n, x.data(), pool);
    layer.fc1.apply(x.data(), n, ffn.data(), pool);
    ops::gelu(ffn.data(), ffn.size(), pool);
    layer.fc2.apply(ffn.data(), n, x.data(), pool);
    addInto(h.data(), x.data(), size, pool);
  }
  m.decoderNorm.apply(h.data(), n, h.data(), pool);
  std::vector<float> logits(static_cast<size_t>(n) * c.vocabSize);
  // The embedding, vocabSize x d, serves as an out x in weight without bias, so each logit is the
  // dot product of a state with one token's embedding.
  ops::linear(h.data(), n, d, m.tokenEmbedding, nullptr, c.vocabSize, logits.data(), pool);

  if (record) {
    record->frames = frames;
    for (int i = 0; i < n; ++i) {
      for (const auto& [layer, head] : record->heads) {
        // A layer's probabilities lie as heads x n x frames. For head 1 and token 2 of 4 with 1500
        // frames, the row starts at (1 * 4 + 2) * 1500 = 9000.
        const float* row =
            probabilities[layer].data() + (static_cast<size_t>(head) * n + i) * frames;
        // Appended token by token, and within a token in the order of record->heads, so feeding
        // several times with the same record extends one sequence of tokens x heads x frames.
        record->weights.insert(record->weights.end(), row, row + frames);
      }
    }
  }
  // Comes last: if something above throws, the position still counts only finished tokens, and the
  // next call overwrites the cache rows behind it.
  s.position += n;
  return logits;
}

}  // namespace whisper
