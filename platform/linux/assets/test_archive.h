// Checksums made by tests.
#pragma once

#include <string>

namespace clipwright::testing {

// The lowercase hexadecimal SHA-256 of `bytes`.
std::string sha256Hex(const std::string& bytes);

}  // namespace clipwright::testing
