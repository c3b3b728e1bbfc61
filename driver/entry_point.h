#pragma once
#include "platform/platform.h"
namespace clipwright::driver {
[[noreturn]] void entryPoint(Platform& platform, MainLoop& loop, int argc, char** argv);
}
