/* Whether OpenBLAS's products depend on its thread count: the shapes of
 * whisper-tiny's and whisper-base's encoder (1500 frames) and decoder (one
 * to a few tokens, the vocabulary's 51865 logits), each computed with 1, 2,
 * 3, 4, 8 and 15 threads and compared bit for bit with one thread.
 *
 *   cc -O2 bench/whisper/blas_threads.c -o /tmp/blas_threads -lopenblas
 *   /tmp/blas_threads
 */
#include <cblas.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static float* random_floats(long n) {
  float* p = malloc((size_t)n * sizeof *p);
  for (long i = 0; i < n; i++) p[i] = (float)rand() / (float)RAND_MAX - 0.5f;
  return p;
}

int main(void) {
  /* rows x out x in, as the library's linear layers call them */
  const int shapes[][3] = {{1500, 384, 384},  {1500, 1536, 384}, {1500, 1500, 64},
                           {1500, 768, 768},  {1500, 3072, 768}, {4, 384, 384},
                           {3, 51865, 384},   {1, 51865, 384},   {1, 51865, 768}};
  const int threads[] = {1, 2, 3, 4, 8, 15};
  const int nthreads = sizeof threads / sizeof *threads;
  int differing = 0;
  for (size_t s = 0; s < sizeof shapes / sizeof *shapes; s++) {
    const int m = shapes[s][0], n = shapes[s][1], k = shapes[s][2];
    float* a = random_floats((long)m * k);
    float* b = random_floats((long)n * k);
    float* one = malloc((size_t)m * n * sizeof *one);
    float* c = malloc((size_t)m * n * sizeof *c);
    printf("%5d x %5d x %4d (%s):", m, n, k, m == 1 ? "sgemv" : "sgemm");
    for (int t = 0; t < nthreads; t++) {
      openblas_set_num_threads(threads[t]);
      if (m == 1)
        cblas_sgemv(CblasRowMajor, CblasNoTrans, n, k, 1.0f, b, k, a, 1, 0.0f, c, 1);
      else
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m, n, k, 1.0f, a, k, b, k, 0.0f, c,
                    n);
      if (t == 0) {
        memcpy(one, c, (size_t)m * n * sizeof *c);
        continue;
      }
      long diff = 0;
      for (long i = 0; i < (long)m * n; i++) diff += one[i] != c[i];
      printf("  %d threads: %s", threads[t], diff ? "differs" : "same");
      differing += diff != 0;
    }
    printf("\n");
    free(a), free(b), free(one), free(c);
  }
  printf("%s\n", openblas_get_config());
  return differing ? 1 : 0;
}
