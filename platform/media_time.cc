#include "platform/media_time.h"

#include <limits>
#include <numeric>

namespace clipwright {

double CMTime::seconds() const {
  if (!isValid()) return std::numeric_limits<double>::quiet_NaN();
  return static_cast<double>(value) / static_cast<double>(timescale);
}

CMTime operator+(CMTime a, CMTime b) {
  if (!a.isValid() || !b.isValid()) return CMTime::invalid();
  // Common timescale lcm(ta, tb); the sum is then reduced so that it fits
  // whenever the exact value does.
  using Wide = __int128;
  const Wide ta = a.timescale, tb = b.timescale;
  const Wide g = std::gcd(a.timescale, b.timescale);
  Wide scale = ta / g * tb;
  Wide value = Wide(a.value) * (scale / ta) + Wide(b.value) * (scale / tb);
  Wide r = value == 0 ? scale : value;
  if (r < 0) r = -r;
  // gcd of two positive __int128 values
  Wide x = r, y = scale;
  while (y != 0) {
    Wide t = x % y;
    x = y;
    y = t;
  }
  value /= x;
  scale /= x;
  if (scale > std::numeric_limits<std::int32_t>::max() ||
      value > std::numeric_limits<std::int64_t>::max() ||
      value < std::numeric_limits<std::int64_t>::min())
    return CMTime::invalid();
  return CMTime::make(static_cast<std::int64_t>(value), static_cast<std::int32_t>(scale));
}

bool operator==(CMTime a, CMTime b) {
  if (!a.isValid() || !b.isValid()) return a.isValid() == b.isValid();
  return __int128(a.value) * b.timescale == __int128(b.value) * a.timescale;
}

}  // namespace clipwright
