#pragma once

// The process's whole course: options, machine identifier, log shipping,
// settings store, the system's composition, then the program's run until it
// stops. main calls it with the system's clock; a test build of the
// executable may give a clock whose pauses pass at once.

#include <memory>

#include "platform/clock.h"

namespace app {

// Does not return: the process ends with 0 after an orderly stop or a
// request for help, 1 when the start fails (configuration, terminal, TLS key
// pair), 2 after a bad command line.
[[noreturn]] void runService(int argc, char** argv, std::shared_ptr<platform::Clock> clock);

}  // namespace app
