#include "driver/entry_point.h"
namespace clipwright::driver {
void entryPoint(Platform& platform, MainLoop&, int, char**) { platform.exitProcess(1); }
}
