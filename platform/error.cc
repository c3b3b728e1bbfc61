#include "platform/error.h"

#include <cstring>

namespace clipwright {

std::string systemMessage(int errnum) {
  char buffer[256];
  // GNU strerror_r: returns a pointer to the message, maybe not into buffer.
  return ::strerror_r(errnum, buffer, sizeof buffer);
}

}  // namespace clipwright
