// Environment variables set or unset for one scope of a test, as the
// process had them restored afterwards.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace clipwright::testing {

class ScopedEnvironment {
public:
  ScopedEnvironment() = default;
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      it->second ? ::setenv(it->first.c_str(), it->second->c_str(), 1)
                 : ::unsetenv(it->first.c_str());
  }
  // `value` nullptr unsets it.
  void set(const std::string& name, const char* value) {
    const char* old = ::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    value ? ::setenv(name.c_str(), value, 1) : ::unsetenv(name.c_str());
  }
  void set(const std::string& name, const std::string& value) { set(name, value.c_str()); }

private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The variables a download reads from the hub's client and curl, unset.
inline void unsetHubVariables(ScopedEnvironment& env) {
  for (const char* v : {"HF_ENDPOINT", "HF_TOKEN", "HF_HUB_OFFLINE", "CURL_CA_BUNDLE",
                        "SSL_CERT_FILE", "SSL_CERT_DIR"})
    env.set(v, nullptr);
}

}  // namespace clipwright::testing
