// Whatever the request target, the path the server would open is refused or lies inside root.
#include "Server/RequestMapping.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path root = "/srv/quorvel/wwwroot";
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    const Program::RequestTarget split = Program::SplitRequestTarget(target);
    const std::string_view path = split.valid ? split.path : target;
    const Program::MappedPath mapped = Program::MapRequestPath(path);
    if (mapped.refusal != 0) {
        if (mapped.refusal != 400 && mapped.refusal != 404)
            std::abort();
        return 0;
    }
    if (mapped.relative.empty() || mapped.relative.front() == '/' || mapped.relative.find('\0') != std::string::npos)
        std::abort();
    const std::filesystem::path full = (root / mapped.relative).lexically_normal();
    // Inside root (root itself at most, which is a folder and so no file), and no step climbs out of it.
    const auto [rootEnd, fullAt] = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
    if (rootEnd != root.end())
        std::abort();
    for (auto it = fullAt; it != full.end(); ++it)
        if (*it == "..")
            std::abort();
    return 0;
}
