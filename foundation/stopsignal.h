// A stop asked of the process from outside (SIGTERM, SIGINT): recorded once by
// the program's signal watcher and read by every loop and wait that must end
// soon after it, between its steps.
#pragma once

#include <string>

// Records the stop (the first signal counts).
void RequestStop(int signalNumber);
bool StopRequested() noexcept;
// The signal's name ("SIGTERM", "SIGINT", ...); empty without a stop.
std::string StopSignalName();
// Forgets a stop (tests).
void ClearStopRequest() noexcept;
