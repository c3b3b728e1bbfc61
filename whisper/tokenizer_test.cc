/*
 * Builds small vocabularies in memory with TestVocabulary, turns them into the two JSON texts the
 * tokenizer reads, and checks both what a good pair yields and how a damaged pair is refused. The
 * refusal tests edit copies of the JSON before Tokenizer::parse sees them, then match the Error's
 * code and its message, which starts with the blamed file. One test goes through Tokenizer::load
 * and real files in a temporary directory; the last calls toUtf8 and codePoints without a
 * tokenizer.
 */
#include "whisper/tokenizer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "whisper/error.h"
#include "whisper/test_vocabulary.h"

namespace whisper {
namespace {

using nlohmann::json;

TEST(Tokenizer, UndoesTheByteSpellingAndFindsTheSpecialTokens) {
  TestVocabulary v;
  const int hello = v.add(" hello");
  const int e1 = v.add("\xC3");  // é split over two tokens
  const int e2 = v.add("\xA9");
  // 0xC2 spells itself, but 0xA0 is not in the printable set: it is the 67th of the 68 remapped
  // bytes, so its key character is U+0142 (256 + 66).
  const int nbsp = v.add("\xC2\xA0x");  // bytes spelled outside Latin-1's printables
  const int empty = v.add("");          // as the multilingual vocabulary's 50256
  const Tokenizer t = v.tokenizer();

  EXPECT_EQ(t.bytes(hello), " hello");
  EXPECT_EQ(t.bytes(e1) + t.bytes(e2), "\xC3\xA9");
  EXPECT_EQ(t.bytes(nbsp), "\xC2\xA0x");
  EXPECT_EQ(t.bytes(empty), "");
  // The eot and timestamp tokens add no bytes, so the two halves of é meet although a timestamp
  // was sampled between them.
  EXPECT_EQ(t.join({hello, t.eot(), e1, t.timestampBegin(), e2}), " hello\xC3\xA9");

  EXPECT_TRUE(t.isText(hello));
  EXPECT_FALSE(t.isText(t.eot()));
  // Same result as the empty text token above; only isText tells the two apart.
  EXPECT_EQ(t.bytes(t.eot()), "");
  EXPECT_EQ(t.special("<|endoftext|>"), t.eot());
  EXPECT_EQ(t.special("<|en|>"), v.eot() + 2);
  EXPECT_EQ(t.special("<|xx|>"), std::nullopt);
  EXPECT_EQ(t.noSpeech(), *t.special("<|nocaptions|>"));
  EXPECT_EQ(t.special("<|0.00|>"), t.timestampBegin());
  // Timestamps are 0.02 s apart, so 30.00 s is step 1500, the last of 1501.
  EXPECT_EQ(t.special("<|30.00|>"), t.timestampBegin() + 1500);
  EXPECT_EQ(t.special("<|0.02|>"), t.timestampBegin() + 1);
  EXPECT_FALSE(t.isTimestamp(t.timestampBegin() - 1));
  EXPECT_TRUE(t.isTimestamp(t.timestampBegin()));
  EXPECT_TRUE(t.isTimestamp(t.timestampBegin() + 1500));
  EXPECT_FALSE(t.isTimestamp(t.timestampBegin() + 1501));
  EXPECT_EQ(t.size(), t.timestampBegin() + 1501);
}

TEST(Tokenizer, PrefersNoSpeechOverNoCaptions) {
  TestVocabulary v;
  v.add("a");
  json added = v.added();
  // The new name takes over the old id: a fresh one could collide with another token or make the
  // vocabulary end past <|30.00|>.
  const int id = added["<|nocaptions|>"].get<int>();
  added.erase("<|nocaptions|>");
  added["<|nospeech|>"] = id;
  const Tokenizer t = Tokenizer::parse(v.vocab().dump(), added.dump());
  EXPECT_EQ(t.noSpeech(), id);
}

// Each damaged pair of files: the file blamed and a word of the cause.
struct Damage {
  const char* name;
  std::function<void(json& vocab, json& added)> damage;
  // Must be the very start of the message, while `cause` may appear anywhere in it.
  const char* file;
  const char* cause;
};

TEST(Tokenizer, RejectsDamagedFilesNamingTheFile) {
  // The blamed file follows parse's order of checks, not always the file edited. Added tokens
  // claim their ids first, so <|en|> moved to 0 makes vocab.json's "a" the second user of that id.
  // A missing <|endoftext|> is reported against added_tokens.json even though it was erased from
  // vocab.json.
  const Damage cases[] = {
      {"vocab not an object",
       [](json& v, json&) {
         // Valid JSON, so parsing succeeds and only the check for a top-level object refuses it.
         v = json::array({1, 2});
       },
       "vocab.json", "not a JSON object"},
      {"id not an integer", [](json& v, json&) { v["a"] = "0"; }, "vocab.json", "not an integer"},
      {"id a float", [](json& v, json&) { v["a"] = 0.5; }, "vocab.json", "not an integer"},
      {"id negative", [](json& v, json&) { v["a"] = -1; }, "vocab.json", "out of range"},
      {"id huge", [](json& v, json&) { v["a"] = 1LL << 40; }, "vocab.json", "out of range"},
      {"id twice in vocab", [](json& v, json&) { v["b"] = v["a"]; }, "vocab.json", "used twice"},
      {"id in both files", [](json&, json& a) { a["<|en|>"] = 0; }, "vocab.json", "used twice"},
      {"a special in both files", [](json& v, json&) { v["<|en|>"] = 70000; }, "vocab.json",
       "also in added_tokens.json"},
      {"not byte-spelled",
       [](json& v, json&) {
         // U+4E00 lies far beyond the 324-entry byte table. It takes over the id of "c", which is
         // then erased; with both present the id would be reported as used twice instead.
         v["\xE4\xB8\x80"] = v["c"];
         v.erase("c");
       },
       "vocab.json", "byte alphabet"},
      {"a hole among the text ids", [](json& v, json&) { v.erase("b"); }, "vocab.json",
       "no text token has the id 1"},
      {"no eot", [](json& v, json&) { v.erase("<|endoftext|>"); }, "added_tokens.json",
       "<|endoftext|>"},
      {"no sot", [](json&, json& a) { a.erase("<|startoftranscript|>"); }, "added_tokens.json",
       "<|startoftranscript|>"},
      {"no transcribe", [](json&, json& a) { a.erase("<|transcribe|>"); }, "added_tokens.json",
       "<|transcribe|>"},
      {"no notimestamps", [](json&, json& a) { a.erase("<|notimestamps|>"); }, "added_tokens.json",
       "<|notimestamps|>"},
      {"no no-speech token", [](json&, json& a) { a.erase("<|nocaptions|>"); }, "added_tokens.json",
       "<|nocaptions|>"},
      {"no timestamps", [](json&, json& a) { a.erase("<|0.00|>"); }, "added_tokens.json",
       "<|0.00|>"},
      {"a timestamp missing", [](json&, json& a) { a.erase("<|12.34|>"); }, "added_tokens.json",
       "<|12.34|>"},
      {"timestamps swapped", [](json&, json& a) { std::swap(a["<|1.00|>"], a["<|1.02|>"]); },
       "added_tokens.json", "<|1.00|>"},
      {"an id past the timestamps", [](json&, json& a) { a["<|extra|>"] = 60000; },
       "added_tokens.json", "past the last timestamp"},
      {"a special among text ids",
       [](json& v, json& a) {
         // Taking the id of "c" leaves no hole and no duplicate, so only parse's final loop over
         // the special tokens can catch it.
         a["<|x|>"] = v["c"];
         v.erase("c");
       },
       "added_tokens.json", "text token's id"},
  };
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one case's damage can't reach the next; "a", "b" and "c" get
    // ids 0, 1 and 2.
    TestVocabulary v;
    v.add("a");
    v.add("b");
    v.add("c");
    json vocab = v.vocab(), added = v.added();
    c.damage(vocab, added);
    try {
      Tokenizer::parse(vocab.dump(), added.dump());
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kTokenizerInvalid);
      const std::string message = e.what();
      EXPECT_EQ(message.rfind(c.file, 0), 0u) << message;
      EXPECT_NE(message.find(c.cause), std::string::npos) << message;
    }
  }
}

TEST(Tokenizer, RejectsTextThatIsNotJson) {
  TestVocabulary v;
  v.add("a");
  const std::string good = v.vocab().dump(), added = v.added().dump();
  // Empty, cut short, missing its colon, ill-formed UTF-8 inside a key, and nested 100000 deep,
  // which must end in an ordinary parse error rather than exhaust the stack.
  for (const std::string& bad :
       {std::string(""), std::string("{\"a\": 0"), std::string("{\"a\" 0}"),
        std::string("{\"\xFF\": 0}"), std::string(100000, '[')}) {
    for (bool inVocab : {true, false}) {
      try {
        inVocab ? Tokenizer::parse(bad, added) : Tokenizer::parse(good, bad);
        // Cut to 20 characters because one of the inputs is 100000 long.
        ADD_FAILURE() << "accepted " << bad.substr(0, 20);
      } catch (const Error& e) {
        EXPECT_EQ(e.code(), ErrorCode::kTokenizerInvalid);
        EXPECT_EQ(std::string(e.what()),
                  std::string(inVocab ? "vocab.json" : "added_tokens.json") + ": not valid JSON");
      }
    }
  }
}

TEST(Tokenizer, LoadNamesTheMissingFileByItsPath) {
  // A writable array, since mkdtemp replaces the X's in place.
  char dir[] = "/tmp/tokenizer_test-XXXXXX";
  ASSERT_TRUE(::mkdtemp(dir));
  const std::filesystem::path root = dir;
  TestVocabulary v;
  v.add("a");
  // The temporary stream closes at the end of the statement, so the text is on disk before load
  // reads it.
  std::ofstream(root / "vocab.json") << v.vocab().dump();
  for (const char* missing : {"added_tokens.json", "vocab.json"}) {
    try {
      Tokenizer::load(root);
      ADD_FAILURE() << "loaded without " << missing;
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), ErrorCode::kTokenizerInvalid);
      // The whole message is compared: a missing file gets no system error text, which readFile
      // adds only when descriptors or memory run out.
      EXPECT_EQ(std::string(e.what()), (root / missing).string() + ": cannot be opened");
    }
    std::filesystem::remove(root / "vocab.json");
  }
  std::ofstream(root / "vocab.json") << v.vocab().dump();
  std::ofstream(root / "added_tokens.json") << v.added().dump();
  EXPECT_EQ(Tokenizer::load(root).bytes(0), "a");
  std::filesystem::remove_all(root);
}

// Python's bytes.decode("utf-8", "replace").
TEST(Utf8, ReplacesEachMaximalIllFormedPartAsPythonDoes) {
  // Some literals are split because a hex escape takes in every hex digit after it: "\x80A" would
  // be read as one escape.
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xE2\x82", "\uFFFD"},                  // cut short: one
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // a surrogate: each byte
      {"\xF0\x90\x80"
       "A",
       "\uFFFDA"},                   // cut short before ASCII
      {"\xC0\x80", "\uFFFD\uFFFD"},  // overlong
      {"a\xFF"
       "b",
       "a\uFFFDb"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
      {"\xE4\xBD\xA0\xE5", "\xE4\xBD\xA0\uFFFD"},        // a whole character, then half
  };
  for (const auto& c : cases) EXPECT_EQ(toUtf8(c.bytes), c.text);
  // One, two and three bytes long, giving three code points from six bytes.
  EXPECT_EQ(codePoints("a\xC3\xA9\xE4\xBD\xA0"), U"a\u00E9\u4F60");
}

}  // namespace
}  // namespace whisper
