// dockhand.exe on a clock whose pauses pass at once: the fiscal test sees the
// attempts at a receipt without waiting out the pauses between them.

#include "app/start.h"

int main(int argc, char** argv) { app::runService(argc, argv, platform::instantClock()); }
