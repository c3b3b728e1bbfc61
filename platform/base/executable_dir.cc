/*
 * Reads the /proc/self/exe link and drops the last path component, so /opt/a/tool gives /opt/a.
 */
#include "platform/base/executable_dir.h"

#include <unistd.h>

namespace clipwright::base {

std::optional<std::string> executableDirectory() {
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return std::nullopt;
  // readlink adds no terminating NUL, so the length must come from n.
  const std::string path(exe, static_cast<std::size_t>(n));
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return path.substr(0, slash);
}

}  // namespace clipwright::base
