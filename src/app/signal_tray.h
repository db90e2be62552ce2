#pragma once

// The tray of a terminal without a notification area (Linux): SIGINT stands
// for a click on "Quit" and SIGTERM or SIGHUP for the end of the session, so a
// person at a terminal and the tests stop the service through the same road
// as the tray on Windows.

#include <functional>

namespace app {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and so in every
// thread it starts afterwards: called first in main, before any thread
// exists, so that only the tray's wait receives them.
void blockStopSignals();

// Waits for one of the three signals, then runs onExit; the tray then ends.
// Runs on the tray's own thread.
void showSignalTray(const std::function<void()>& onExit);

}  // namespace app
