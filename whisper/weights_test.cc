// The weights view and Model::open against damaged files: every damage is an
// Error with the right code naming the file and the tensor, never a crash or
// a read outside the mapping (the sanitizer build runs these).
#include "whisper/weights.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "whisper/error.h"
#include "whisper/model.h"

namespace whisper {
namespace {

namespace fs = std::filesystem;

// Creates a uniquely named directory and deletes it with its contents on destruction. Tests
// declare it before the objects that use its files, so those are destroyed first.
class TempDir {
public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "whisper-test-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why the pattern is a mutable string
    // and holds the final path afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
};

// A safetensors file: the 8-byte length (or `length` when given), the header
// text, then `dataBytes` bytes counting 0, 1, 2, ...
void writeSafetensors(const fs::path& path, const std::string& header, size_t dataBytes,
                      std::optional<uint64_t> length = std::nullopt) {
  std::ofstream out(path, std::ios::binary);
  // A given length is written in place of the real header size, which lets a case claim 1000 bytes
  // for a short header while the text itself stays intact.
  const uint64_t n = length.value_or(header.size());
  // Low byte first, the order parseSafetensorsHeader reads: 1000 is written as E8 03 and six zero
  // bytes.
  for (int i = 0; i < 8; ++i) out.put(static_cast<char>((n >> (8 * i)) & 0xff));
  out << header;
  for (size_t i = 0; i < dataBytes; ++i) out.put(static_cast<char>(i));
}

// Runs `body`, which must throw Error(code) whose message holds every one of
// `parts`.
void expectError(const std::function<void()>& body, ErrorCode code,
                 const std::vector<std::string>& parts) {
  // A body that returns normally is recorded as a failure. Exceptions of other types are not
  // caught here and reach the test framework, which fails the test.
  try {
    body();
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), code) << e.what();
    for (const auto& part : parts) {
      EXPECT_NE(std::string(e.what()).find(part), std::string::npos)
          << "\"" << e.what() << "\" does not name " << part;
    }
  }
}

// Reads a valid file back through the public lookups, then asks for a wrong shape and an absent
// name. The JSON lists b before a although a comes first in the data, so values can only match if
// lookups go by data_offsets.
TEST(Weights, ViewsTheMappedTensorsWithTheirShapes) {
  TempDir dir;
  const fs::path file = dir.path() / "model.safetensors";
  // 8 + 64 header bytes keep the data aligned.
  std::string header =
      R"({"__metadata__":{"format":"pt"},"b":{"dtype":"F32","shape":[2,2],"data_offsets":[8,24]},)"
      R"("a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
  // Rounds the header up to a multiple of 8 with spaces, which JSON permits after the object: 141
  // bytes become 144. The data then starts at 152, a multiple of the 4-byte element size.
  header.resize(((header.size() + 7) / 8) * 8, ' ');
  // Tensor a covers bytes 0 to 8, the first two floats; b covers bytes 8 to 24, the other four. So
  // b[3] is the sixth value, 6.0.
  std::vector<float> values = {1.5f, -2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
  {
    // The enclosing block closes the stream, which flushes the file before Weights::open maps it.
    std::ofstream out(file, std::ios::binary);
    const uint64_t n = header.size();
    // Writes the integer in host order, which matches the file format on a little-endian machine.
    out.write(reinterpret_cast<const char*>(&n), 8);
    out << header;
    out.write(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
  }
  Weights weights = Weights::open(file);
  EXPECT_TRUE(weights.contains("a"));
  // The metadata key is checked by the parser but not entered in the tensor table.
  EXPECT_FALSE(weights.contains("__metadata__"));
  const float* a = weights.f32("a", {2});
  EXPECT_EQ(a[0], 1.5f);
  EXPECT_EQ(a[1], -2.0f);
  const float* b = weights.f32("b", {2, 2});
  EXPECT_EQ(b[3], 6.0f);

  // Four elements either way, yet refused: the dimensions have to match, not just the count. The
  // message shows both the stored and the requested shape.
  expectError([&] { weights.f32("b", {4}); }, ErrorCode::kWeightsInvalid,
              {file.string(), "tensor b", "[2, 2]", "[4]"});
  expectError([&] { weights.f32("c", {2}); }, ErrorCode::kWeightsInvalid,
              {file.string(), "tensor c", "missing"});
}

// One broken file: writeSafetensors gets header, dataBytes and length, and the result is then cut
// if truncate is set. An empty length means the true header size.
struct DamagedHeader {
  const char* name;
  std::string header;
  size_t dataBytes;
  std::optional<uint64_t> length;
  std::string cause;                    // in the message, beside the file name
  std::optional<size_t> truncate = {};  // the file cut to this many bytes
};

TEST(Weights, RefusesEveryDamagedHeader) {
  // A well-formed entry of 52 characters for two floats at [0, 8). Wrapped in braces it makes a
  // 54-byte header, the 54 in the truncation case below.
  const std::string a8 = R"("a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]})";
  // The expected cause depends on the order of the parser's checks. A 54-byte header puts the data
  // at 62, which is unaligned for F32, but the range checks in readEntry run before the alignment
  // check, so those cases still report their offsets. The overlap case needs aligned data to get
  // as far as the comparison between tensors: its header has 108 bytes, so the data starts at 116.
  const std::vector<DamagedHeader> cases = {
      {"shorter than the length field", "", 0, {}, "8-byte header length", 5},
      {"truncated in the data",
       "{" + a8 + "}",
       8,
       {},
       "tensor a: data_offsets end at 8",
       8 + 54 + 4},
      {"header length past the end", "{" + a8 + "}", 8, 1000, "runs past the end"},
      {"header length of 2^64 - 1", "{}", 0, ~uint64_t{0}, "runs past the end"},
      {"not JSON", R"({"a":{"dtype":)", 0, {}, "not JSON"},
      {"not an object", "[1,2]", 0, {}, "not a JSON object"},
      {"offsets outside the file", "{" + a8 + "}", 4, {}, "tensor a: data_offsets end at 8"},
      {"offsets that end before they begin",
       R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[8,0]}})",
       8,
       {},
       "tensor a"},
      {"overlapping tensors",
       "{" + a8 + R"(,"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
       12,
       {},
       "tensor b: data overlaps that of tensor a"},
      {"size not the shape's",
       R"({"a":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})",
       8,
       {},
       "tensor a: 8 bytes for F32 [3]"},
      {"unknown dtype",
       R"({"a":{"dtype":"F31","shape":[2],"data_offsets":[0,8]}})",
       8,
       {},
       "tensor a: unknown dtype F31"},
      {"negative size",
       R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})",
       8,
       {},
       "tensor a"},
      {"shape overflowing 64 bits",
       R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,8]}})",
       8,
       {},
       "tensor a: shape too large"},
      {"no offsets", R"({"a":{"dtype":"F32","shape":[2]}})", 8, {}, "tensor a: data_offsets"},
      {"one offset",
       R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0]}})",
       8,
       {},
       "tensor a: data_offsets"},
      {"no dtype", R"({"a":{"shape":[2],"data_offsets":[0,8]}})", 8, {}, "tensor a: no dtype"},
      {"entry not an object", R"({"a":7})", 8, {}, "tensor a: not an object"},
      // 8 + 55 header bytes put the data at an odd offset.
      {"data not aligned",
       R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}}    )",
       8,
       {},
       "tensor a: data not aligned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path file = dir.path() / "model.safetensors";
    writeSafetensors(file, c.header, c.dataBytes, c.length);
    // Cutting happens after writing, so the header still promises what is gone: 8 + 54 + 4 bytes
    // leave 4 of the 8 data bytes, and 5 bytes leave an incomplete length field.
    if (c.truncate) fs::resize_file(file, *c.truncate);
    // Looking for the path followed by a colon checks the "<name>: <cause>" form of the message as
    // well as the name.
    expectError([&] { Weights::open(file); }, ErrorCode::kWeightsInvalid,
                {file.string() + ": ", c.cause});
  }
}

TEST(Weights, MissingOrEmptyFiles) {
  TempDir dir;
  expectError([&] { Weights::open(dir.path() / "absent.safetensors"); }, ErrorCode::kFileUnreadable,
              {"absent.safetensors", "cannot open"});
  // A folder can be opened read-only, so this exercises the regular-file check and not the failure
  // of open itself.
  expectError([&] { Weights::open(dir.path()); }, ErrorCode::kFileUnreadable,
              {dir.path().string()});
  std::ofstream(dir.path() / "empty.safetensors").close();
  // An empty file is readable, so it counts as bad contents and gets kWeightsInvalid, unlike the
  // two cases above.
  expectError([&] { Weights::open(dir.path() / "empty.safetensors"); }, ErrorCode::kWeightsInvalid,
              {"empty.safetensors"});
}

// A whole model folder of a very small network (width 4, one layer each side,
// a vocabulary of 64, a context of 8), its weights counting up, for the checks
// Model::open makes of config and weights together.
struct SmallModel {
  // These sizes have to agree with the shapes set in the constructor and in addEncoderLayer. The
  // tests change one side and leave the other alone.
  nlohmann::json config = {
      {"model_type", "whisper"},      {"num_mel_bins", 80},   {"max_source_positions", 1500},
      {"max_target_positions", 8},    {"d_model", 4},         {"encoder_layers", 1},
      {"encoder_attention_heads", 2}, {"encoder_ffn_dim", 8}, {"decoder_layers", 1},
      {"decoder_attention_heads", 2}, {"decoder_ffn_dim", 8}, {"vocab_size", 64}};
  // The special token ids 58 to 62 lie below the vocabulary size of 64. In these brace lists the
  // JSON library makes an object when each element is a pair starting with a string, as in
  // lang_to_id, and an array otherwise, as in suppress_tokens. The alignment head is a (layer,
  // head) pair: layer 0, head 1.
  nlohmann::json generation = {{"alignment_heads", {{0, 1}}},
                               {"suppress_tokens", {1, 2}},
                               {"begin_suppress_tokens", {3}},
                               {"lang_to_id", {{"<|en|>", 60}}},
                               {"task_to_id", {{"transcribe", 61}}},
                               {"decoder_start_token_id", 59},
                               {"eos_token_id", 58},
                               {"no_timestamps_token_id", 62},
                               {"is_multilingual", true}};
  // name -> (dtype, shape)
  std::map<std::string, std::pair<std::string, std::vector<int64_t>>> tensors;

  // Fills the table with the tensors that Model::open expects for the config above. The small
  // lambdas append .weight and .bias to a prefix, so a name is spelled the same way wherever a
  // kind of layer recurs.
  SmallModel() {
    const int64_t d = 4, f = 8;
    // Weights are stored as {out, in}: fc1, from 4 to 8, becomes {8, 4}, and fc2 the reverse.
    auto linear = [&](const std::string& p, int64_t in, int64_t out, bool bias = true) {
      tensors[p + ".weight"] = {"F32", {out, in}};
      if (bias) tensors[p + ".bias"] = {"F32", {out}};
    };
    auto norm = [&](const std::string& p) {
      tensors[p + ".weight"] = {"F32", {d}};
      tensors[p + ".bias"] = {"F32", {d}};
    };
    auto attention = [&](const std::string& p) {
      linear(p + ".q_proj", d, d);
      // The key projection has no bias. An extra one would matter, since the model refuses tensors
      // that are not part of the network.
      linear(p + ".k_proj", d, d, false);
      linear(p + ".v_proj", d, d);
      linear(p + ".out_proj", d, d);
    };
    // Convolution weights are {out channels, in channels, kernel width}; the 80 is num_mel_bins.
    tensors["model.encoder.conv1.weight"] = {"F32", {d, 80, 3}};
    tensors["model.encoder.conv1.bias"] = {"F32", {d}};
    tensors["model.encoder.conv2.weight"] = {"F32", {d, d, 3}};
    tensors["model.encoder.conv2.bias"] = {"F32", {d}};
    tensors["model.encoder.embed_positions.weight"] = {"F32", {1500, d}};
    addEncoderLayer(0);
    norm("model.encoder.layer_norm");
    // One row for each of the 64 tokens, and below it one for each of the 8 positions, matching
    // vocab_size and max_target_positions.
    tensors["model.decoder.embed_tokens.weight"] = {"F32", {64, d}};
    tensors["model.decoder.embed_positions.weight"] = {"F32", {8, d}};
    const std::string p = "model.decoder.layers.0";
    norm(p + ".self_attn_layer_norm");
    attention(p + ".self_attn");
    norm(p + ".encoder_attn_layer_norm");
    attention(p + ".encoder_attn");
    norm(p + ".final_layer_norm");
    linear(p + ".fc1", d, f);
    linear(p + ".fc2", f, d);
    norm("model.decoder.layer_norm");
  }

  // Separate from the constructor so that a test can add layer 1 while the config still says one
  // layer. Its shapes are written out for width 4 and feed-forward size 8, whatever the config
  // holds.
  void addEncoderLayer(int i) {
    const std::string p = "model.encoder.layers." + std::to_string(i);
    for (const char* n : {".self_attn_layer_norm", ".final_layer_norm"}) {
      tensors[p + n + ".weight"] = {"F32", {4}};
      tensors[p + n + ".bias"] = {"F32", {4}};
    }
    for (const char* n : {".q_proj", ".k_proj", ".v_proj", ".out_proj"}) {
      tensors[p + ".self_attn" + n + ".weight"] = {"F32", {4, 4}};
      // Leaves out the key bias, as the decoder's attention does.
      if (std::string(n) != ".k_proj") tensors[p + ".self_attn" + n + ".bias"] = {"F32", {4}};
    }
    tensors[p + ".fc1.weight"] = {"F32", {8, 4}};
    tensors[p + ".fc1.bias"] = {"F32", {8}};
    tensors[p + ".fc2.weight"] = {"F32", {4, 8}};
    tensors[p + ".fc2.bias"] = {"F32", {4}};
  }

  // Writes the three files of a model folder from the current state, so changes to config,
  // generation or tensors must come first. Offsets are computed from each tensor's own dtype and
  // shape, which keeps the safetensors header consistent even for a tensor a test has altered.
  void write(const fs::path& dir) const {
    std::ofstream(dir / "config.json") << config.dump();
    std::ofstream(dir / "generation_config.json") << generation.dump();
    nlohmann::json header = nlohmann::json::object();
    uint64_t offset = 0;
    for (const auto& [name, entry] : tensors) {
      uint64_t count = 1;
      for (int64_t n : entry.second) count *= n;
      // Knows two element sizes: 2 bytes for F16 and 4 for the rest, so a test that brings in
      // another dtype must extend this.
      const uint64_t bytes = count * (entry.first == "F16" ? 2 : 4);
      header[name] = {{"dtype", entry.first},
                      {"shape", entry.second},
                      {"data_offsets", {offset, offset + bytes}}};
      // Rounds up to 4 bytes so that an F32 tensor after an F16 one stays aligned: 6 bytes would
      // advance the offset by 8. It also makes the final offset divisible by 4 for the loop below.
      offset += (bytes + 3) / 4 * 4;
    }
    std::string text = header.dump();
    // Pads with spaces to a multiple of 8, so the data area starts at an offset that suits 4-byte
    // elements.
    text.resize((text.size() + 7) / 8 * 8, ' ');
    std::ofstream out(dir / "model.safetensors", std::ios::binary);
    const uint64_t n = text.size();
    out.write(reinterpret_cast<const char*>(&n), 8);
    out << text;
    // Fills exactly offset bytes, padding included, so the last tensor's range ends inside the
    // file. The values cycle through 0 to 0.06, small enough to keep the network's arithmetic
    // finite.
    for (uint64_t i = 0; i < offset / 4; ++i) {
      const float value = static_cast<float>(i % 7) * 0.01f;
      out.write(reinterpret_cast<const char*>(&value), 4);
    }
  }
};

// Runs the undamaged model from end to end, which also shows that the refusals tested below come
// from the damage and not from the fixture.
TEST(ModelOpen, RunsAWellFormedSmallModel) {
  TempDir dir;
  SmallModel().write(dir.path());
  auto model = Model::open(dir.path());
  EXPECT_EQ(model->config().dModel, 4);
  EXPECT_EQ(model->generation().alignmentHeads, (std::vector<std::pair<int, int>>{{0, 1}}));
  EXPECT_EQ(model->generation().langToId.at("<|en|>"), 60);
  EXPECT_EQ(model->generation().decoderStartTokenId, 59);

  // 80 mel bins times 3000 frames, which the encoder turns into 1500 frames of width 4.
  const EncoderOutput encoded = model->encode(std::vector<float>(80 * 3000, 0.5f));
  ASSERT_EQ(encoded.frames, 1500);
  ASSERT_EQ(encoded.width, 4);
  DecoderState state = model->startDecoding(encoded);
  CrossAttention record;
  // Asks for two heads of layer 0, with head 1 first.
  record.heads = {{0, 1}, {0, 0}};
  const std::vector<int> prompt = {59, 60, 61};
  // The result holds 64 scores for each of the 3 tokens fed, 192 in total. The record holds one
  // weight per token, requested head and encoder frame: 3 * 2 * 1500 = 9000.
  EXPECT_EQ(state.feed(prompt, &record).size(), 3u * 64);
  EXPECT_EQ(record.frames, 1500);
  EXPECT_EQ(record.weights.size(), 3u * 2 * 1500);
  EXPECT_EQ(state.position(), 3);

  // The context holds 8 tokens: 5 more fill it, one more is refused and
  // leaves the state as it was.
  const std::vector<int> five = {1, 2, 3, 4, 5};
  EXPECT_EQ(state.feed(five).size(), 5u * 64);
  const int one[] = {6};
  // The position is checked again afterwards because a refused feed must not advance it.
  expectError([&] { state.feed(one); }, ErrorCode::kAudioInvalid, {"decoder", "8"});
  EXPECT_EQ(state.position(), 8);

  // One frame short of 3000: the encoder takes only the full length.
  expectError([&] { model->encode(std::vector<float>(80 * 2999)); }, ErrorCode::kAudioInvalid,
              {"encoder"});
}

// One change to a fresh SmallModel and the error it must cause. file is the name in the model
// folder that the message has to blame, which may differ from the file that was changed.
struct DamagedModel {
  const char* name;
  std::function<void(SmallModel&)> damage;
  ErrorCode code;
  std::string file;
  std::string cause;
};

TEST(ModelOpen, RefusesConfigsAndWeightsThatDisagree) {
  auto dropTensor = [](const std::string& name) {
    // Captures the name by value, since the returned function runs long after dropTensor's
    // argument is gone.
    return [name](SmallModel& m) { m.tensors.erase(name); };
  };
  // Both directions of a mismatch are covered, such as a config with two encoder layers over
  // weights with one, and the reverse. A width of 6 is chosen because 2 heads still divide it, so
  // the config passes on its own and the disagreement shows up at the first weights. With 64
  // tokens the highest id is 63, so an eos_token_id of 64 is just out of range.
  const std::vector<DamagedModel> cases = {
      {"missing tensor", dropTensor("model.decoder.layers.0.fc1.bias"), ErrorCode::kWeightsInvalid,
       "model.safetensors", "tensor model.decoder.layers.0.fc1.bias is missing"},
      {"no token embedding", dropTensor("model.decoder.embed_tokens.weight"),
       ErrorCode::kWeightsInvalid, "model.safetensors", "model.decoder.embed_tokens.weight"},
      {"wrong shape",
       [](SmallModel& m) {
         // write derives the byte range from this shape, so the file itself is valid and only the
         // comparison with the expected shape can fail. The F16 case below works the same way.
         m.tensors["model.encoder.conv1.weight"].second = {4, 80, 2};
       },
       ErrorCode::kWeightsInvalid, "model.safetensors",
       "tensor model.encoder.conv1.weight: shape [4, 80, 2], not [4, 80, 3]"},
      {"wrong dtype",
       [](SmallModel& m) { m.tensors["model.encoder.layer_norm.bias"].first = "F16"; },
       ErrorCode::kWeightsInvalid, "model.safetensors",
       "tensor model.encoder.layer_norm.bias: dtype F16, not F32"},
      {"config with more layers than the weights",
       [](SmallModel& m) { m.config["encoder_layers"] = 2; }, ErrorCode::kWeightsInvalid,
       "model.safetensors", "model.encoder.layers.1."},
      {"weights with more layers than the config", [](SmallModel& m) { m.addEncoderLayer(1); },
       ErrorCode::kWeightsInvalid, "model.safetensors",
       "model.encoder.layers.1.fc1.bias is not part of the network"},
      {"config with another vocabulary size", [](SmallModel& m) { m.config["vocab_size"] = 65; },
       ErrorCode::kWeightsInvalid, "model.safetensors", "model.decoder.embed_tokens.weight"},
      {"config with another width", [](SmallModel& m) { m.config["d_model"] = 6; },
       ErrorCode::kWeightsInvalid, "model.safetensors", "model.encoder.conv1"},
      {"config without d_model", [](SmallModel& m) { m.config.erase("d_model"); },
       ErrorCode::kConfigInvalid, "config.json", "d_model is missing"},
      {"config with a text for a number", [](SmallModel& m) { m.config["encoder_layers"] = "1"; },
       ErrorCode::kConfigInvalid, "config.json", "encoder_layers"},
      {"heads not dividing the width",
       [](SmallModel& m) { m.config["decoder_attention_heads"] = 3; }, ErrorCode::kConfigInvalid,
       "config.json", "decoder_attention_heads"},
      {"mel bins neither 80 nor 128", [](SmallModel& m) { m.config["num_mel_bins"] = 64; },
       ErrorCode::kConfigInvalid, "config.json", "num_mel_bins"},
      {"alignment head outside the decoder",
       [](SmallModel& m) {
         // Layer 1 does not exist in a decoder with one layer, while head 0 would be in range.
         m.generation["alignment_heads"] = {{1, 0}};
       },
       ErrorCode::kConfigInvalid, "generation_config.json", "alignment_heads"},
      {"token outside the vocabulary", [](SmallModel& m) { m.generation["eos_token_id"] = 64; },
       ErrorCode::kConfigInvalid, "generation_config.json", "eos_token_id"},
      {"language token outside the vocabulary",
       [](SmallModel& m) { m.generation["lang_to_id"]["<|de|>"] = 100; }, ErrorCode::kConfigInvalid,
       "generation_config.json", "<|de|>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SmallModel model;
    // Must run before write, which saves the state as it is at that moment.
    c.damage(model);
    model.write(dir.path());
    expectError([&] { Model::open(dir.path()); }, c.code,
                {(dir.path() / c.file).string() + ": ", c.cause});
  }
}

// Three ways to spoil one file of an otherwise complete folder: remove it, put a folder in its
// place, or leave broken JSON in it. The first two must give kFileUnreadable, the last
// kConfigInvalid.
TEST(ModelOpen, NamesTheFileThatIsMissingOrNotJson) {
  for (const char* file : {"config.json", "generation_config.json", "model.safetensors"}) {
    SCOPED_TRACE(file);
    TempDir dir;
    SmallModel().write(dir.path());
    fs::remove(dir.path() / file);
    expectError([&] { Model::open(dir.path()); }, ErrorCode::kFileUnreadable,
                {(dir.path() / file).string()});
  }
  for (const char* file : {"config.json", "generation_config.json", "model.safetensors"}) {
    SCOPED_TRACE(std::string(file) + " a folder");
    TempDir dir;
    SmallModel().write(dir.path());
    fs::remove(dir.path() / file);
    // A folder of the same name exists and may even open, so a test for existence alone would not
    // catch it.
    fs::create_directory(dir.path() / file);
    expectError([&] { Model::open(dir.path()); }, ErrorCode::kFileUnreadable,
                {(dir.path() / file).string()});
  }
  // Only the two JSON files: a broken safetensors header is covered by RefusesEveryDamagedHeader.
  for (const char* file : {"config.json", "generation_config.json"}) {
    SCOPED_TRACE(file);
    TempDir dir;
    SmallModel().write(dir.path());
    // Opening the stream empties the existing file, so what remains is an object that stops before
    // its first value.
    std::ofstream(dir.path() / file) << "{\"d_model\": ";
    expectError([&] { Model::open(dir.path()); }, ErrorCode::kConfigInvalid,
                {(dir.path() / file).string() + ": "});
  }
}

}  // namespace
}  // namespace whisper
