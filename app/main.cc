/*
 * Hands the command line to the driver's entry point on the thread that runProgram creates.
 */
#include "app/process_start.h"
#include "driver/entry_point.h"

int main(int argc, char** argv) {
  clipwright::app::runProgram(argc, argv, [](clipwright::app::Runtime& runtime, int c, char** v) {
    clipwright::driver::entryPoint(*runtime.platform, *runtime.loop, c, v);  // never returns
  });
}
