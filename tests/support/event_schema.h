// Every line the built executables write is held against the events schema,
// share/clipwright-speech/events.schema.json, by runBinary. One checker
// process (tests/support/check_events.py on Debian's python3-jsonschema)
// serves the whole test process: started at the first line, fed every line
// after it, ended when the test process ends.
#pragma once

#include <optional>
#include <string>

namespace clipwright::testing {

// True for the executables whose standard output is events: the tool and
// the models command, wherever they are installed.
bool writesEvents(const std::string& program);

// Why `line` breaks the schema, or none when it fits. Thread-safe.
std::optional<std::string> schemaViolation(const std::string& line);

}  // namespace clipwright::testing
