#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace Platform {

// The key text of enciphered pages and the password of web packages, kept in ContentKey.txt beside the
// executable. Exactly 32 lower-case hexadecimal digits, used as text (never decoded from hexadecimal).
struct ContentKey {
    std::optional<std::string> text; // none when the file is missing or malformed
    std::string problem;             // why there is no key (never quotes the file's content); empty when there is one
};

inline constexpr const char* ContentKeyFileName = "ContentKey.txt";

// Reads folder/ContentKey.txt; surrounding white space is ignored.
ContentKey ReadContentKey(const std::filesystem::path& folder);

// The process's setting: read once from the executable's folder on first use. When there is no usable key,
// one warning naming the file and the problem goes to standard error.
const ContentKey& ContentKeyText();

// Replaces the process's setting; for tests.
void SetContentKeyText(ContentKey key);

} // namespace Platform
