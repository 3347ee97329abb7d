#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace Program {

// Serves the executable folder's wwwroot on 127.0.0.1 at a port the system chooses; gives
// "http://127.0.0.1:<port>/". Throws std::runtime_error when the server cannot start.
std::string StartLocalServer();

// The same over another folder and key text (none: enciphered pages are sent as stored); for tests and
// benchmarks.
std::string StartLocalServer(const std::filesystem::path& root, std::optional<std::string> keyText);

// Stops and closes the server. Never fails, also before a start or a second time.
void StopLocalServer();

} // namespace Program
