#pragma once

// The program's start-up: signals, limits, the command line, the port search and the settings.
// Serving takes over from the settings it returns and prints the banner once it listens.

#include <cstdint>
#include <span>
#include <string>

#include "app/Settings.h"

namespace dorvale {

// Runs the start-up sequence for `parameters` (the arguments after the program name) and
// returns the completed settings; the banner is serve's. Ends the process itself where
// the command line says so (help, version, parameter errors) after printing their output.
// Raises OSError when the current directory, the probe socket or its port cannot be had.
Settings startUp(std::span<const std::string> parameters);

// The port that the probe `socket` could be bound to on 0.0.0.0, trying `port` and then every
// following number, each taken modulo 65536 (0 lets the system choose). Raises OSError when no
// candidate of a full cycle binds, or when the bound port cannot be read back.
std::uint16_t bindAvailablePort(int socket, std::int64_t port);

// The cores this process may run on (its affinity mask); at least 1.
unsigned coresAvailable();

// Raises the soft limit on open files to the hard limit; a refusal leaves it as it was.
void raiseOpenFileLimit();

// Makes Ctrl+C (SIGINT) print "\nExiting...\n" and end the process with exit status 0.
void installCtrlCHook();

}  // namespace dorvale
