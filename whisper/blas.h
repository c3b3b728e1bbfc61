// The BLAS thread count of this process. OpenBLAS starts with one thread per
// core; the library sets one thread when a model is opened unless the caller
// has chosen (the worker processes are the parallelism, and a caller with
// spare CPUs gives a worker more).
#pragma once

namespace whisper {

// Threads for every later matrix product in this process (at least 1).
void setBlasThreads(int threads);

// One thread, unless setBlasThreads was called before.
void useDefaultBlasThreads();

}  // namespace whisper
