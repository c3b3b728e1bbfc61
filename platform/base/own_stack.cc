#include "platform/base/own_stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/common_interface_defs.h>
#define CLIPWRIGHT_ASAN 1
#endif
#endif

namespace clipwright::base {

namespace {

// What the new stack runs, kept off the old one.
int (*started)(int, char**) = nullptr;
int startedArgc = 0;
char** startedArgv = nullptr;

void onOwnStack() {
#ifdef CLIPWRIGHT_ASAN
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  ::_exit(started(startedArgc, startedArgv));
}

}  // namespace

void exitFromOwnStack(std::size_t bytes, int (*body)(int, char**), int argc, char** argv) {
  pthread_attr_t attributes;
  if (pthread_getattr_default_np(&attributes) == 0) {
    std::size_t size = 0;
    if (pthread_attr_getstacksize(&attributes, &size) == 0 && size < bytes &&
        pthread_attr_setstacksize(&attributes, bytes) == 0)
      pthread_setattr_default_np(&attributes);
    pthread_attr_destroy(&attributes);
  }
  const std::size_t guard = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* mapped = ::mmap(nullptr, guard + bytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  static ucontext_t context;
  if (mapped == MAP_FAILED || ::mprotect(mapped, guard, PROT_NONE) != 0 ||
      ::getcontext(&context) != 0)
    ::_exit(body(argc, argv));
  started = body;
  startedArgc = argc;
  startedArgv = argv;
  context.uc_stack.ss_sp = static_cast<char*>(mapped) + guard;
  context.uc_stack.ss_size = bytes;
  context.uc_link = nullptr;
  ::makecontext(&context, onOwnStack, 0);
#ifdef CLIPWRIGHT_ASAN
  // Tells AddressSanitizer where the thread's stack is from now on; the old
  // one (and its fake stack, where the frames of the caller may live) is
  // never returned to.
  __sanitizer_start_switch_fiber(nullptr, context.uc_stack.ss_sp, bytes);
#endif
  ::setcontext(&context);
  ::_exit(body(argc, argv));  // setcontext returns only when it failed
}

}  // namespace clipwright::base
