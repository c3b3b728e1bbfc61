/*
 * Reads a model's two JSON files into Config and GenerationConfig, and throws at the first value
 * it cannot accept, so a caller gets a fully checked struct or none. Both readers load through
 * readJson and take most fields through integer, tokenList and tokenMap, which check type and
 * range before converting. A file that cannot be opened is kFileUnreadable, while bad content is
 * kConfigInvalid with the path and the key at fault. readConfig has to come first, because its
 * vocabulary size and decoder layer and head counts bound the values in the generation file.
 */
#include "whisper/config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "whisper/error.h"

namespace whisper {
namespace {

// Never returning is what lets the checks below go on to use a value right after testing it, with
// no else branch.
[[noreturn]] void invalid(const std::filesystem::path& path, const std::string& cause) {
  throw Error(ErrorCode::kConfigInvalid, path.string() + ": " + cause);
}

nlohmann::json readJson(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // errno is saved at once, before the file system query below can overwrite it.
  const int opened = in ? 0 : errno;
  std::error_code error;
  // On Linux a stream can open a directory, so success alone does not prove a regular file. The
  // error_code overload reports failure as false instead of throwing.
  if (!in || !std::filesystem::is_regular_file(path, error)) {
    // Descriptors or memory that ran out say nothing of the file.
    const bool system = opened == EMFILE || opened == ENFILE || opened == ENOMEM;
    throw Error(ErrorCode::kFileUnreadable,
                path.string() + ": cannot open as a file" +
                    (system ? std::string(": ") + std::strerror(opened) : std::string()));
  }
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) throw Error(ErrorCode::kFileUnreadable, path.string() + ": cannot read");
  // With exceptions off, a syntax error or an empty file yields a discarded value, which is
  // refused here with the file's path like any other bad content.
  nlohmann::json json = nlohmann::json::parse(text.str(), nullptr, false);
  if (json.is_discarded() || !json.is_object()) invalid(path, "not a JSON object");
  return json;
}

// A whole number in [low, high]; `fallback` when absent and one is given.
int integer(const nlohmann::json& json, const std::filesystem::path& path, const char* key, int low,
            int high, std::optional<int> fallback = std::nullopt) {
  auto it = json.find(key);
  // An explicit null counts as absent, so it takes the fallback too.
  if (it == json.end() || it->is_null()) {
    if (fallback) return *fallback;
    invalid(path, std::string(key) + " is missing");
  }
  if (!it->is_number_integer()) invalid(path, std::string(key) + " is not a whole number");
  // The range is checked at 64 bits, before narrowing: 4294967297 is refused, where a direct
  // conversion to a 32-bit int could pass it off as 1.
  const int64_t value = it->get<int64_t>();
  if (value < low || value > high) {
    invalid(path, std::string(key) + " " + std::to_string(value) + " is outside [" +
                      std::to_string(low) + ", " + std::to_string(high) + "]");
  }
  return static_cast<int>(value);
}

// An absent or null key gives an empty list. Otherwise each entry must be a whole number from 0 to
// vocabSize - 1, so -1 is refused; order and duplicates are kept.
std::vector<int> tokenList(const nlohmann::json& json, const std::filesystem::path& path,
                           const char* key, int vocabSize) {
  std::vector<int> tokens;
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return tokens;
  if (!it->is_array()) invalid(path, std::string(key) + " is not a list");
  for (const auto& token : *it) {
    if (!token.is_number_integer() || token.get<int64_t>() < 0 ||
        token.get<int64_t>() >= vocabSize) {
      invalid(path, std::string(key) + ": " + token.dump() + " is not a token");
    }
    tokens.push_back(token.get<int>());
  }
  return tokens;
}

// Follows the same rules as tokenList for the ids. The names are taken as they come, and two names
// may share an id.
std::map<std::string, int> tokenMap(const nlohmann::json& json, const std::filesystem::path& path,
                                    const char* key, int vocabSize) {
  std::map<std::string, int> tokens;
  auto it = json.find(key);
  if (it == json.end() || it->is_null()) return tokens;
  if (!it->is_object()) invalid(path, std::string(key) + " is not an object");
  for (const auto& [name, token] : it->items()) {
    if (!token.is_number_integer() || token.get<int64_t>() < 0 ||
        token.get<int64_t>() >= vocabSize) {
      invalid(path, std::string(key) + ": " + name + " is not a token");
    }
    tokens.emplace(name, token.get<int>());
  }
  return tokens;
}

}  // namespace

Config readConfig(const std::filesystem::path& path) {
  const nlohmann::json json = readJson(path);
  // A file without model_type is accepted; one that has it must say "whisper", and null does not
  // pass.
  if (auto type = json.find("model_type"); type != json.end() && *type != "whisper") {
    invalid(path, "model_type " + type->dump() + " is not whisper");
  }
  constexpr int kLarge = 1 << 20;
  Config config;
  config.numMelBins = integer(json, path, "num_mel_bins", 1, 1024);
  if (config.numMelBins != 80 && config.numMelBins != 128) {
    invalid(path, "num_mel_bins " + std::to_string(config.numMelBins) + " is neither 80 nor 128");
  }
  config.maxSourcePositions = integer(json, path, "max_source_positions", 1, kLarge);
  // The encoder's two convolutions turn a 30-s window (3000 frames) into 1500.
  if (config.maxSourcePositions != 1500) {
    invalid(path, "max_source_positions " + std::to_string(config.maxSourcePositions) +
                      " is not the 1500 frames of a 30-s window");
  }
  config.maxTargetPositions = integer(json, path, "max_target_positions", 1, kLarge);
  config.dModel = integer(json, path, "d_model", 1, 1 << 16);
  config.encoderLayers = integer(json, path, "encoder_layers", 1, 1024);
  config.encoderAttentionHeads = integer(json, path, "encoder_attention_heads", 1, 1024);
  config.encoderFfnDim = integer(json, path, "encoder_ffn_dim", 1, kLarge);
  config.decoderLayers = integer(json, path, "decoder_layers", 1, 1024);
  config.decoderAttentionHeads = integer(json, path, "decoder_attention_heads", 1, 1024);
  config.decoderFfnDim = integer(json, path, "decoder_ffn_dim", 1, kLarge);
  config.vocabSize = integer(json, path, "vocab_size", 1, 1 << 24);
  // Each head takes an equal share of the width: 384 over 6 heads is 64 each, while 5 heads would
  // leave 4 over. The lower bound of 1 on the head count keeps this from dividing by zero.
  if (config.dModel % config.encoderAttentionHeads != 0) {
    invalid(path, "d_model is not a multiple of encoder_attention_heads");
  }
  if (config.dModel % config.decoderAttentionHeads != 0) {
    invalid(path, "d_model is not a multiple of decoder_attention_heads");
  }
  if (auto act = json.find("activation_function"); act != json.end() && *act != "gelu") {
    invalid(path, "activation_function " + act->dump() + " is not gelu");
  }
  if (auto scale = json.find("scale_embedding"); scale != json.end() && *scale != false) {
    invalid(path, "scale_embedding is not false");
  }
  return config;
}

GenerationConfig readGenerationConfig(const std::filesystem::path& path, const Config& config) {
  const nlohmann::json json = readJson(path);
  const int vocab = config.vocabSize;
  GenerationConfig generation;
  if (auto heads = json.find("alignment_heads"); heads != json.end() && !heads->is_null()) {
    if (!heads->is_array()) invalid(path, "alignment_heads is not a list");
    for (const auto& pair : *heads) {
      // The tests run left to right, so both elements are known to exist and to be integers before
      // they are read. Indices count from 0: with 4 layers of 6 heads, [3, 5] is the last pair
      // accepted and [4, 0] is refused.
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number_integer() ||
          !pair[1].is_number_integer() || pair[0].get<int64_t>() < 0 ||
          pair[0].get<int64_t>() >= config.decoderLayers || pair[1].get<int64_t>() < 0 ||
          pair[1].get<int64_t>() >= config.decoderAttentionHeads) {
        invalid(path, "alignment_heads: " + pair.dump() + " is not a decoder (layer, head)");
      }
      generation.alignmentHeads.emplace_back(pair[0].get<int>(), pair[1].get<int>());
    }
  }
  generation.suppressTokens = tokenList(json, path, "suppress_tokens", vocab);
  generation.beginSuppressTokens = tokenList(json, path, "begin_suppress_tokens", vocab);
  generation.langToId = tokenMap(json, path, "lang_to_id", vocab);
  generation.taskToId = tokenMap(json, path, "task_to_id", vocab);
  // These three ids have no fallback, so a file lacking one of them is refused.
  generation.decoderStartTokenId = integer(json, path, "decoder_start_token_id", 0, vocab - 1);
  generation.eosTokenId = integer(json, path, "eos_token_id", 0, vocab - 1);
  generation.noTimestampsTokenId = integer(json, path, "no_timestamps_token_id", 0, vocab - 1);
  generation.maxInitialTimestampIndex =
      integer(json, path, "max_initial_timestamp_index", 0, 1500, 50);
  // Unlike the keys above, a null here counts as present and is refused as not boolean.
  if (auto multilingual = json.find("is_multilingual"); multilingual != json.end()) {
    if (!multilingual->is_boolean()) invalid(path, "is_multilingual is not true or false");
    generation.isMultilingual = multilingual->get<bool>();
  } else {
    // Without the flag, a model that lists languages counts as multilingual, so lang_to_id must
    // have been read by now.
    generation.isMultilingual = !generation.langToId.empty();
  }
  return generation;
}

}  // namespace whisper
