#pragma once

#include <string>

namespace Program {

// Serves the executable folder's wwwroot on 127.0.0.1 at a port the system chooses; gives
// "http://127.0.0.1:<port>/". Throws std::runtime_error when the server cannot start.
std::string StartLocalServer();

// Stops and closes the server. Never fails, also before a start or a second time.
void StopLocalServer();

} // namespace Program
