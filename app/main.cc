#include "app/process_start.h"
#include "driver/entry_point.h"

int main(int argc, char** argv) {
  clipwright::app::Runtime runtime;
  clipwright::app::startRuntime(runtime);
  clipwright::driver::entryPoint(*runtime.platform, *runtime.loop, argc, argv);  // never returns
}
