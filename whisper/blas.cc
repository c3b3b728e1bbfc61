/*
 * Passes the limit of one thread to OpenBLAS's process-wide setting.
 */
#include "whisper/blas.h"

#include <cblas.h>

namespace whisper {

void useOneBlasThread() { openblas_set_num_threads(1); }

}  // namespace whisper
