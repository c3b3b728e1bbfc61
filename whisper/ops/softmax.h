// Softmax of a row, in place, stable for large scores.
#pragma once

namespace whisper::ops {

// row[0, n) becomes its softmax; row[n, width) becomes 0 (masked positions).
void softmax(float* row, int n, int width);

}  // namespace whisper::ops
