#pragma once

#include <filesystem>

namespace Platform {

// The folder that holds the running executable. Every file the program uses is resolved against it.
std::filesystem::path ExecutableFolder();

// Points ExecutableFolder() somewhere else; tests use it to run the program's code over a temporary folder.
// An empty path restores the real folder.
void SetExecutableFolder(const std::filesystem::path& folder);

} // namespace Platform
