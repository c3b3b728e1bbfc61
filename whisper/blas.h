// OpenBLAS keeps one thread in this library: its sgemm's results change in
// their low bits with its thread count (bench/whisper/blas_threads.c). The
// network's own ThreadPool (parallel.h) splits the products into blocks
// whose results do not.
#pragma once

namespace whisper {

// One BLAS thread for every later product in this process; Model::open
// calls it.
void useOneBlasThread();

}  // namespace whisper
