// The events schema (share/clipwright-speech/events.schema.json) as the
// tests' checker holds lines against it: every kind of event the tool and
// the models command write fits, and the faults a writer could make do not.
#include "tests/support/event_schema.h"

#include <gtest/gtest.h>

namespace clipwright::testing {
namespace {

// Feeds a table of single JSON lines to schemaViolation and compares whether it reports a
// violation with the verdict stored in the row. Many refused lines differ from an accepted one in
// a single key or value, so a rule that becomes looser or stricter shows up as a row with the
// wrong verdict. The lines are written by hand instead of being encoded from events, which lets
// the table also hold text that is not valid JSON, such as NaN or an unclosed object.
TEST(EventSchema, TakesEveryEventKindAndRefusesWhatNoWriterMayWrite) {
  struct Row {
    // Raw literals keep their backslashes, so "\/" reaches the checker as JSON's two-character
    // escape for a slash.
    const char* line;
    bool fits;
  };
  // Neighbouring rows pin down which keys depend on each other: a brokenCatalog event fits with
  // both line and column or with neither, but not with line alone. Key order is free, as the row
  // with words before locale shows.
  const Row rows[] = {
      {R"({"assets":0})", true},
      {R"({"assets":0.99})", true},
      {R"({"assets":1})", false},  // the poller caps at 0.99
      {R"({"assets":-0.1})", false},
      {R"({"progress":0})", true},
      {R"({"progress":0.5})", true},
      {R"({"progress":1})", true},
      {R"({"progress":0.995})", false},  // below 1 is capped at 0.99
      {R"({"progress":"0.5"})", false},
      {R"({"locale":"en-US","words":[]})", true},
      {R"({"words":[{"e":0.52,"w":"so","s":0.35}],"locale":"en-US"})", true},
      {R"({"locale":"en-US","words":[{"w":"so","s":0.35}]})", false},
      {R"({"locale":"en-US","words":[{"w":"","s":0.35,"e":0.5}]})", false},
      {R"({"locale":"en-US"})", false},
      {R"({"locale":"en US","words":[]})", false},
      {R"({"error":"no supported locale"})", true},
      {R"({"error":""})", false},
      {R"({"error":"x","progress":1})", false},
      // A model an earlier version left in the store.
      {R"({"locale":"de-DE","source":"earlierVersion","path":"\/s\/de-DE","bytes":12})", true},
      {R"({"locale":"de-DE","source":"earlierVersion","path":"\/s\/de-DE"})", true},
      {R"({"locale":"de-DE","source":"earlierVersion","bytes":12})", false},
      {R"({"locale":"de-DE","source":"earlierVersion","path":"","bytes":12})", false},
      {R"({"locale":"de-DE","source":"earlierVersion","path":"\/s","bytes":-1})", false},
      {R"({"locale":"de-DE","source":"installed","bytes":12})", false},
      {R"({"locale":"de-DE","source":"catalog","download":12})", false},
      {R"({"model":"whisper-tiny","source":"hubCache","path":"\/h","bytes":12,"chosen":true})",
       true},
      {R"({"model":"whisper-tiny","source":"installed","path":"\/s","bytes":12})", true},
      {R"({"model":"whisper-base","source":"catalog","download":12})", true},
      {R"({"model":"whisper-base","source":"catalog","download":12,"path":"\/h"})", false},
      {R"({"model":"whisper-base","source":"folder","bytes":12})", false},
      {R"({"model":"whisper-base","source":"hubCache","path":"\/h","download":12})", false},
      {R"({"model":"whisper-base","source":"catalog","download":12,"chosen":false})", false},
      {R"({"brokenCatalog":"\/a\/catalog.json","line":2,"column":14,"message":"m"})", true},
      {R"({"brokenCatalog":"\/a\/catalog.json","message":"m"})", true},
      {R"({"brokenCatalog":"\/a\/catalog.json","line":2,"message":"m"})", false},
      {R"({"brokenCatalog":"\/a\/catalog.json"})", false},
      {R"({"installed":["de-DE","en-US"]})", true},
      {R"({"installed":[]})", false},
      {R"({"installed":["de-DE","de-DE"]})", false},
      {R"({"removed":["fr-FR"]})", true},
      {R"({"removed":"fr-FR"})", false},
      {R"({"error":"a","error":"b"})", false},  // a key twice
      {R"({"progress":NaN})", false},
      {R"(["progress",1])", false},
      {R"({"progress":1)", false},
  };
  for (const Row& row : rows) {
    // Rows have no names, so the line itself identifies the failing one.
    SCOPED_TRACE(row.line);
    const std::optional<std::string> violation = schemaViolation(row.line);
    // For {"assets":1} a violation is expected, so both sides are false and the row passes. When a
    // line is wrongly accepted there is no violation text, hence value_or.
    EXPECT_EQ(!violation, row.fits) << violation.value_or("");
  }
}

}  // namespace
}  // namespace clipwright::testing
