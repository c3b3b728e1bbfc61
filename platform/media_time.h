// Rational media times: a time is value/timescale seconds. Sums are exact
// across timescales; a result that cannot be represented is invalid, and an
// invalid time has no finite value in seconds.
#pragma once

#include <cstdint>

namespace clipwright {

struct CMTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;  // <= 0 marks an invalid time

  static CMTime make(std::int64_t value, std::int32_t timescale) { return {value, timescale}; }
  static CMTime invalid() { return {0, 0}; }
  bool isValid() const { return timescale > 0; }
  // value / timescale as a double; NaN for an invalid time.
  double seconds() const;

  friend CMTime operator+(CMTime a, CMTime b);  // exact, or invalid on overflow
  friend bool operator==(CMTime a, CMTime b);   // same rational value
};

struct CMTimeRange {
  CMTime start;
  CMTime duration;
  CMTime end() const { return start + duration; }
};

}  // namespace clipwright
