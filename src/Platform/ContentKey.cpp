#include "Platform/ContentKey.h"

#include "Platform/ExecutableFolder.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

namespace Platform {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

std::once_flag loaded;
std::mutex keyMutex;
ContentKey current;

} // namespace

ContentKey ReadContentKey(const std::filesystem::path& folder) {
    const auto path = folder / ContentKeyFileName;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return {std::nullopt, "the file is missing"};
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return {std::nullopt, "the file cannot be read"};
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        return {std::nullopt, "the file cannot be read"};
    // A UTF-8 byte-order mark written by an editor is not part of the key.
    if (text.rfind("\xEF\xBB\xBF", 0) == 0)
        text.erase(0, 3);
    size_t begin = 0, end = text.size();
    while (begin < end && IsSpace(text[begin]))
        ++begin;
    while (end > begin && IsSpace(text[end - 1]))
        --end;
    text = text.substr(begin, end - begin);
    if (text.size() != 32)
        return {std::nullopt, "the key is not 32 lower-case hexadecimal digits"};
    for (char c : text)
        if (!IsLowerHex(c))
            return {std::nullopt, "the key is not 32 lower-case hexadecimal digits"};
    return {std::move(text), {}};
}

const ContentKey& ContentKeyText() {
    std::call_once(loaded, [] {
        ContentKey key = ReadContentKey(ExecutableFolder());
        if (!key.text)
            std::fprintf(stderr, "Quorvel: warning: %s: %s; enciphered pages are sent as stored\n",
                         (ExecutableFolder() / ContentKeyFileName).string().c_str(), key.problem.c_str());
        std::lock_guard lock(keyMutex);
        current = std::move(key);
    });
    std::lock_guard lock(keyMutex);
    return current;
}

void SetContentKeyText(ContentKey key) {
    std::call_once(loaded, [] {});
    std::lock_guard lock(keyMutex);
    current = std::move(key);
}

} // namespace Platform
