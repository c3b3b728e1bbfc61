#include "driver/entry_point.h"
#include "platform/linux/linux_platform.h"

int main(int argc, char** argv) {
  clipwright::linux_platform::prepareProcess();
  clipwright::MainLoop loop;
  auto platform = clipwright::linux_platform::makeLinuxPlatform(loop.executor());
  clipwright::driver::entryPoint(*platform, loop, argc, argv);  // never returns
}
