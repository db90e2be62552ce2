// The process entry point: the service on the system's clock.

#include "app/start.h"

int main(int argc, char** argv) { app::runService(argc, argv, platform::systemClock()); }
