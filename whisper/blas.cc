#include "whisper/blas.h"

#include <cblas.h>

#include <algorithm>
#include <atomic>

namespace whisper {
namespace {
std::atomic<bool> chosen{false};
}

void setBlasThreads(int threads) {
  chosen = true;
  openblas_set_num_threads(std::max(1, threads));
}

void useDefaultBlasThreads() {
  if (!chosen.exchange(true)) openblas_set_num_threads(1);
}

}  // namespace whisper
