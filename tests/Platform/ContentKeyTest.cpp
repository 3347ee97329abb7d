#include "Platform/ContentKey.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace {

struct TempFolder {
    std::filesystem::path path;
    TempFolder() {
        std::random_device rd;
        path = std::filesystem::temp_directory_path() / ("quorvel-key-" + std::to_string(rd()));
        std::filesystem::create_directories(path);
    }
    ~TempFolder() { std::filesystem::remove_all(path); }
};

struct KeyCase {
    const char* name;
    std::optional<std::string> fileText; // none: no file
    std::optional<std::string> expected;
};

class ContentKeyFile : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ContentKeyFile, ReadsOnlyAWellFormedKey) {
    TempFolder folder;
    const auto& c = GetParam();
    if (c.fileText) {
        std::ofstream out(folder.path / "ContentKey.txt", std::ios::binary);
        out << *c.fileText;
    }
    auto key = Platform::ReadContentKey(folder.path);
    EXPECT_EQ(key.text, c.expected);
    if (c.expected) {
        EXPECT_TRUE(key.problem.empty());
    } else {
        EXPECT_FALSE(key.problem.empty());
        // The problem never quotes what the file holds.
        if (c.fileText && c.fileText->size() > 3) {
            EXPECT_EQ(key.problem.find(c.fileText->substr(0, 4)), std::string::npos);
        }
    }
}

const std::string good = "0123456789abcdef0123456789abcdef";

INSTANTIATE_TEST_SUITE_P(
    Cases, ContentKeyFile,
    ::testing::Values(KeyCase{"plain", good, good}, KeyCase{"whitespace", "  \r\n" + good + "\n\t", good},
                      KeyCase{"bom", "\xEF\xBB\xBF" + good + "\n", good}, KeyCase{"missing", std::nullopt, std::nullopt},
                      KeyCase{"empty", "", std::nullopt},
                      KeyCase{"upper", "0123456789ABCDEF0123456789abcdef", std::nullopt},
                      KeyCase{"short", good.substr(1), std::nullopt}, KeyCase{"long", good + "0", std::nullopt},
                      KeyCase{"inner-space", good.substr(0, 16) + " " + good.substr(16), std::nullopt},
                      KeyCase{"not-hex", "0123456789abcdef0123456789abcdeg", std::nullopt}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (auto& ch : n)
            if (ch == '-')
                ch = '_';
        return n;
    });

TEST(ContentKeyFile, AFolderNamedLikeTheFileIsNoKey) {
    TempFolder folder;
    std::filesystem::create_directory(folder.path / "ContentKey.txt");
    EXPECT_FALSE(Platform::ReadContentKey(folder.path).text);
}

} // namespace
