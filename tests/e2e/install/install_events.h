// Reading the events of a run that installs models: the {"assets": x}
// progress lines, the error event, and the checks every install test makes
// of where they stand in the stream.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/assets/json.h"
#include "tests/support/run_binary.h"

namespace clipwright::testing {

namespace json = linux_platform::json;

inline std::optional<json::Value> parsed(const std::string& line) {
  try {
    return json::parse(line);
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
}

// The value of an {"assets": x} line, or none for any other line.
inline std::optional<double> assetsValue(const std::string& line) {
  const auto v = parsed(line);
  if (!v || !v->isObject() || v->members().size() != 1) return std::nullopt;
  const json::Value* a = v->find("assets");
  if (!a || !a->isNumber()) return std::nullopt;
  return a->number();
}

// The text of an {"error": "..."} line; empty for any other line.
inline std::string errorText(const std::string& line) {
  const auto v = parsed(line);
  const json::Value* e = v && v->isObject() ? v->find("error") : nullptr;
  return e && e->isString() ? e->string() : "";
}

// The poller's fractions after the opening {"assets":0}, and the index of
// the first line that is not an assets event.
struct InstallProgress {
  std::vector<double> fractions;
  std::size_t end = 0;
};

inline InstallProgress installProgress(const RunResult& r) {
  InstallProgress p;
  std::size_t i = 1;
  for (; i < r.lines.size(); ++i) {
    const auto f = assetsValue(r.lines[i].text);
    if (!f) break;
    p.fractions.push_back(*f);
  }
  p.end = i;
  return p;
}

// A failed install: {"assets":0}, only assets events, then one last line
// (the error), exit status 1 and nothing on stderr.
inline void expectFailedInstallEvents(const RunResult& r) {
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 1) << r.out;
  ASSERT_GE(r.lines.size(), 2u) << r.out;
  EXPECT_EQ(r.lines.front().text, "{\"assets\":0}");
  for (std::size_t k = 0; k + 1 < r.lines.size(); ++k)
    EXPECT_TRUE(assetsValue(r.lines[k].text)) << r.lines[k].text;
}

// A run with its model already installed: no assets event at all, and the
// same result line as the run that installed it.
inline void expectNoInstall(const RunResult& r, const std::string& resultLine) {
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0) << r.out;
  for (const Line& line : r.lines) EXPECT_FALSE(assetsValue(line.text)) << line.text;
  ASSERT_FALSE(r.lines.empty());
  EXPECT_EQ(r.lines[0].text, "{\"progress\":0}");
  EXPECT_EQ(r.lines.back().text, resultLine);
}

}  // namespace clipwright::testing
