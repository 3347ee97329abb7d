#include "Update/Install.h"
#include "Platform/ContentKey.h"
#include "Platform/ExecutableFolder.h"
#include "fixtures/InstallFolder.h"

#include <gtest/gtest.h>

#include <QString>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace InstallFixtures;

namespace {

const std::string OtherKey = "fedcba9876543210fedcba9876543210";

std::string Compressible(size_t size) {
    std::mt19937 rng(7);
    std::string s;
    const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "药品 ", "库存\n"};
    while (s.size() < size)
        s += words[rng() % 6];
    s.resize(size);
    return s;
}

class Install : public InstallFolderTest {
protected:
    // The log's messages without their time stamps.
    std::vector<std::string> LogMessages() {
        std::vector<std::string> lines;
        std::istringstream in(ReadFile(root / "logs" / "upgrade.log"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.size() >= 20 ? line.substr(20) : line);
        return lines;
    }

    // The folder to pack, filled with files.
    fs::path Source(const std::vector<FileEntry>& files) {
        const fs::path src = base / "src";
        fs::remove_all(src);
        for (const auto& f : files)
            WriteFile(src / f.name, f.data);
        return src;
    }
};

std::set<std::string> TopLevelNames(const std::string& message) {
    const std::string prefix = "解压后 temppage 顶层内容: ";
    std::set<std::string> names;
    if (message.rfind(prefix, 0) != 0)
        return {"<not the top-level line: " + message + ">"};
    std::string rest = message.substr(prefix.size());
    size_t start = 0;
    while (true) {
        size_t end = rest.find(", ", start);
        names.insert(rest.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 2;
    }
    return names;
}

TEST_F(Install, InstallsPackageAppliesRemoveLogAndCopiesLocalConfig) {
    WriteFile(root / "wwwroot" / "index.html", "old");
    WriteFile(root / "wwwroot" / "static" / "old.js", "old js");
    WriteFile(root / "wwwroot" / "keep.txt", "keep");
    WriteFile(root / "UpgradeConfig.xml", "<c/>");
    WriteFile(root / "Config" / "config.js", "local config");
    const std::string removeLog =
        "\xEF\xBB\xBF/static\\old.js\r\n\r\n  missing.js \r\nstatic\r\n../UpgradeConfig.xml\r\n";
    const auto package = Package(BuildLibarchiveZip({{"index.html", "new"},
                                                     {"static/app.js", "app"},
                                                     {"remove.log", removeLog},
                                                     {"static/config.js", "package config"}},
                                                    "zipcrypt", Key));
    Apply(package);

    EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"index.html", "new"},
                                                  {"keep.txt", "keep"},
                                                  {"remove.log", removeLog},
                                                  {"static/app.js", "app"},
                                                  {"static/config.js", "local config"}}));
    EXPECT_FALSE(fs::exists(root / "temppage"));
    EXPECT_TRUE(fs::exists(root / "UpgradeConfig.xml"));
    EXPECT_TRUE(fs::exists(package)); // the caller deletes it
    const auto log = LogMessages();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "压缩包内条目 (4): index.html, static/app.js, remove.log, static/config.js");
    EXPECT_EQ(TopLevelNames(log[1]), (std::set<std::string>{"index.html", "static/", "remove.log"}));
}

struct PackerCase {
    std::string label;
    bool utf8Flagged; // Info-ZIP on Linux writes UTF-8 names without bit 11, so they read as code page 936
    bool aes; // the password verifier of WinZip AES rejects every wrong password; PKWARE's check byte 255 in 256
    std::function<std::string(const fs::path& source, const std::vector<FileEntry>& files, const std::string& key)>
        build;
};

std::string Packed(const fs::path& source, const std::string& command) {
    RunIn(source, command);
    return ReadFile(source / "out.zip");
}

const std::vector<FileEntry> PackedFiles = {
    {"index.html", "<html>首页</html>"}, {"big.txt", Compressible(300000)}, {"sub/数据.txt", "中文名称"}};

const std::vector<PackerCase> PackerCases = {
    {"libarchive_pkware_deflate", true, false,
     [](const fs::path&, const std::vector<FileEntry>& f, const std::string& k) {
         return BuildLibarchiveZip(f, "zipcrypt", k);
     }},
    {"libarchive_aes256_deflate", true, true,
     [](const fs::path&, const std::vector<FileEntry>& f, const std::string& k) {
         return BuildLibarchiveZip(f, "aes256", k);
     }},
    {"libarchive_aes128_stored", true, true,
     [](const fs::path&, const std::vector<FileEntry>& f, const std::string& k) {
         return BuildLibarchiveZip(f, "aes128", k, "store");
     }},
    {"infozip_pkware_deflate", false, false,
     [](const fs::path& s, const std::vector<FileEntry>&, const std::string& k) {
         return Packed(s, "zip -q -r -P " + k + " out.zip index.html big.txt sub");
     }},
    {"infozip_pkware_bzip2", false, false,
     [](const fs::path& s, const std::vector<FileEntry>&, const std::string& k) {
         return Packed(s, "zip -q -r -Z bzip2 -P " + k + " out.zip index.html big.txt sub");
     }},
    {"infozip_pkware_zip64", false, false,
     [](const fs::path& s, const std::vector<FileEntry>&, const std::string& k) {
         return Packed(s, "zip -q -r -fz -P " + k + " out.zip index.html big.txt sub");
     }},
    {"sevenzip_aes256_ae2_deflate", true, true,
     [](const fs::path& s, const std::vector<FileEntry>&, const std::string& k) {
         return Packed(s, "7z a -tzip -mem=AES256 -p" + k + " out.zip index.html big.txt sub");
     }},
    {"sevenzip_aes256_ae2_bzip2", true, true,
     [](const fs::path& s, const std::vector<FileEntry>&, const std::string& k) {
         return Packed(s, "7z a -tzip -mm=BZip2 -mem=AES256 -p" + k + " out.zip index.html big.txt sub");
     }},
    {"sevenzip_aes256_ae1_deflate", true, true,
     [](const fs::path& s, const std::vector<FileEntry>& f, const std::string& k) {
         const std::string zip = Packed(s, "7z a -tzip -mem=AES256 -p" + k + " out.zip index.html big.txt sub");
         return AesToAe1(zip, f);
     }},
    {"sevenzip_aes128_ae2_stored", true, true,
     [](const fs::path& s, const std::vector<FileEntry>&, const std::string& k) {
         return Packed(s, "7z a -tzip -mx0 -mem=AES128 -p" + k + " out.zip index.html big.txt sub");
     }},
    {"sevenzip_aes192_ae2_deflate", true, true,
     [](const fs::path& s, const std::vector<FileEntry>&, const std::string& k) {
         return Packed(s, "7z a -tzip -mem=AES192 -p" + k + " out.zip index.html big.txt sub");
     }},
    {"sevenzip_pkware_deflate", true, false,
     [](const fs::path& s, const std::vector<FileEntry>&, const std::string& k) {
         return Packed(s, "7z a -tzip -p" + k + " out.zip index.html big.txt sub");
     }},
};

class InstallPacked : public Install, public testing::WithParamInterface<PackerCase> {};

TEST_P(InstallPacked, InstallsUnderTheKeyAndAWrongKeyLeavesWwwrootUntouched) {
    const auto& c = GetParam();
    const auto package = Package(c.build(Source(PackedFiles), PackedFiles, Key));
    Tree expected;
    for (const auto& f : PackedFiles)
        expected[f.name] = f.data.size() > 256 ? "<" + std::to_string(f.data.size()) + " bytes, crc " +
                                                     std::to_string(Crc32(f.data)) + ">"
                                               : f.data;
    if (!c.utf8Flagged) {
        expected.erase("sub/数据.txt");
        expected["sub/鏁版嵁.txt"] = "中文名称"; // the UTF-8 bytes of 数据 read as code page 936
    }
    Apply(package);
    EXPECT_EQ(FilesUnder(root / "wwwroot"), expected);

    fs::remove_all(root / "wwwroot");
    WriteFile(root / "wwwroot" / "index.html", "before");
    Platform::SetContentKeyText({OtherKey, {}});
    try {
        Apply(package);
        ADD_FAILURE() << "a wrong key installed the package";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()).find(OtherKey), std::string::npos);
        EXPECT_EQ(std::string(e.what()).find(Key), std::string::npos);
    }
    EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"index.html", "before"}}));
    EXPECT_TRUE(fs::exists(package));
    if (c.aes) {
        EXPECT_EQ(FilesUnder(root / "temppage"), Tree{}) << "a file was created before the password check";
    }
    const auto log = LogMessages();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().rfind("压缩包内条目 (", 0), 0u) << log.back();
}

INSTANTIATE_TEST_SUITE_P(Packers, InstallPacked, testing::ValuesIn(PackerCases),
                         [](const auto& info) { return info.param.label; });

TEST_F(Install, EntryNamesDecideWhereFilesGoAndUnsafeOnesAreWrittenNowhere) {
    const std::uint16_t dos = 0x0014, ntfs = 0x0A14, unix = 0x031E;
    std::vector<RawEntry> entries = {
        {"index.html", "i"},
        {"../x", "escape"},
        {"a/../../x", "escape"},
        {"/x", "escape"},
        {"\\x", "escape"},
        {"a\\b.txt", "backslash"},
        {"..a", "dots"},
        {"a..b", "dots"},
        {"\xC4\xE3\xBA\xC3", "gbk"},
        {"flag/\xE4\xBD\xA0\xE5\xA5\xBD", "utf8", 0x0800},
        {"gbk/\xC4\xE3\xBA\xC3", "gbk in folder"},
        {"empty/", ""},
        {"img/", ""},
        {"img/logo.png", "png"},
        {"C:/x", "drive"},
        {"./dot.txt", "dot"},
        {"c//d.txt", "double slash"},
        {"dosdir", "", 0, dos, 0x10},
        {"ntfsdir", "", 0, ntfs, 0x10},
        {"unixfile", "unix", 0, unix, 0x10},
        {"LABEL", "", 0, dos, 0x08},
        {"dup.txt", "first"},
        {"dup.txt", "second"},
    };
    Apply(Package(BuildRawZip(entries)));
    EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"index.html", "i"},
                                                  {"a/b.txt", "backslash"},
                                                  {"..a", "dots"},
                                                  {"a..b", "dots"},
                                                  {"你好", "gbk"},
                                                  {"flag/你好", "utf8"},
                                                  {"gbk/你好", "gbk in folder"},
                                                  {"img/logo.png", "png"},
                                                  {"C:/x", "drive"},
                                                  {"dot.txt", "dot"},
                                                  {"c/d.txt", "double slash"},
                                                  {"unixfile", "unix"},
                                                  {"dup.txt", "second"}}));
    EXPECT_FALSE(fs::exists(root / "wwwroot" / "empty"));
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_FALSE(fs::exists(base / "x"));
    EXPECT_FALSE(fs::exists("/x"));
    const auto log = LogMessages();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0], "压缩包内条目 (23): index.html, ../x, a/../../x, /x, \\x, a\\b.txt, ..a, a..b, 你好, flag/你好, "
                      "gbk/你好, empty/, img/, img/logo.png, C:/x, ./dot.txt, c//d.txt, dosdir, ntfsdir, unixfile, "
                      "LABEL, dup.txt, dup.txt");
}

TEST_F(Install, CentralDirectoryOrderDecidesWhichDuplicateWins) {
    // The data of "second" comes first in the file, but the central directory lists it last.
    Apply(Package(BuildRawZip({{"dup.txt", "second"}, {"index.html", "i"}, {"dup.txt", "first"}}, false, true)));
    EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"dup.txt", "second"}, {"index.html", "i"}}));
    EXPECT_EQ(LogMessages().at(0), "压缩包内条目 (3): dup.txt, index.html, dup.txt");
}

TEST_F(Install, UnixSymbolicLinkBecomesAFileHoldingItsTarget) {
    for (const std::string& options : {std::string("-y"), "-y -P " + Key}) {
        fs::remove_all(root / "wwwroot");
        const fs::path src = Source({{"index.html", "i"}});
        fs::create_symlink("/etc/passwd", src / "link");
        Apply(Package(Packed(src, "zip -q " + options + " out.zip index.html link")));
        EXPECT_FALSE(fs::is_symlink(root / "wwwroot" / "link")) << options;
        EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"index.html", "i"}, {"link", "/etc/passwd"}})) << options;
    }
}

TEST_F(Install, LogsTheCountAndTheFirstFiftyNames) {
    std::vector<RawEntry> entries;
    std::string expected = "压缩包内条目 (120): ";
    for (int i = 0; i < 120; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%03d.txt", i);
        entries.push_back({name, name});
        if (i < 50)
            expected += std::string(i ? ", " : "") + name;
    }
    Apply(Package(BuildRawZip(entries, /*zip64End=*/true)));
    EXPECT_EQ(FilesUnder(root / "wwwroot").size(), 120u);
    const auto log = LogMessages();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], expected);
    EXPECT_EQ(log[2], "警告: 包根目录没有 index.html，若页面入口是 index.html 请检查打包结构");
}

TEST_F(Install, EmptyPackageKeepsWwwroot) {
    WriteFile(root / "wwwroot" / "index.html", "kept");
    Apply(Package(BuildRawZip({})));
    EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"index.html", "kept"}}));
    EXPECT_EQ(LogMessages(),
              (std::vector<std::string>{"压缩包内条目 (0): ", "解压后 temppage 顶层内容: (空)",
                                        "警告: 包根目录没有 index.html，若页面入口是 index.html 请检查打包结构"}));
}

TEST_F(Install, Zip64EntriesAreRead) {
    Apply(Package(BuildRawZip({{"index.html", "z", 0, 0x031E, 0, true}, {"s/a.js", "a", 0, 0x031E, 0, true}}, true)));
    EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"index.html", "z"}, {"s/a.js", "a"}}));
}

TEST_F(Install, StarLineClearsWwwrootExceptRemoveLogInFileOrder) {
    WriteFile(root / "wwwroot" / "**", "two stars");
    WriteFile(root / "wwwroot" / "a.txt", "a");
    WriteFile(root / "wwwroot" / "sub" / "b.txt", "b");
    WriteFile(root / "wwwroot" / "remove.log", "old list");
    WriteFile(root / "wwwroot" / "sub2" / "remove.log", "nested");
    const std::string list = "**\n \t*\t \nsub/b.txt\n";
    Apply(Package(BuildRawZip({{"index.html", "i"}, {"remove.log", list}, {"new/c.txt", "c"}})));
    EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"index.html", "i"}, {"remove.log", list}, {"new/c.txt", "c"}}));
}

TEST_F(Install, StarKeepsTopLevelRemoveLogUntilThePackageReplacesIt) {
    WriteFile(root / "wwwroot" / "remove.log", "old list");
    WriteFile(root / "wwwroot" / "x.js", "x");
    AutoUpgrade::ClearDirectory(QString::fromStdString((root / "wwwroot").string()));
    EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"remove.log", "old list"}}));
    AutoUpgrade::ClearDirectory(QString::fromStdString((root / "absent").string())); // no error
}

TEST_F(Install, MissingKeyFailsEncryptedPackagesOnly) {
    Platform::SetContentKeyText({std::nullopt, "the file is missing"});
    WriteFile(root / "wwwroot" / "index.html", "before");
    const auto encrypted = Package(BuildLibarchiveZip({{"index.html", "new"}}, "aes256", Key));
    try {
        Apply(encrypted);
        ADD_FAILURE() << "an encrypted package installed without a key";
    } catch (const std::exception& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("ContentKey.txt"), std::string::npos) << what;
        EXPECT_NE(what.find("缺失或格式不正确"), std::string::npos) << what;
    }
    EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"index.html", "before"}}));

    Apply(Package(BuildLibarchiveZip({{"index.html", "plain"}}, "", "")));
    EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"index.html", "plain"}}));
}

TEST_F(Install, LeftoverTemppageGoesAndMissingWwwrootIsCreated) {
    WriteFile(root / "temppage" / "stale.txt", "stale");
    WriteFile(root / "temppage" / "deep" / "stale.txt", "stale");
    Apply(Package(BuildRawZip({{"index.html", "i"}, {"static/config.js", "package"}})));
    EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"index.html", "i"}, {"static/config.js", "package"}}));
    EXPECT_FALSE(fs::exists(root / "temppage"));
}

TEST_F(Install, FailuresLeaveWwwrootUntouched) {
    const std::string good = BuildRawZip({{"index.html", "new"}, {"b.txt", "b"}});
    std::string badOffset = good;
    badOffset[badOffset.size() - 6] = '\x7F'; // central directory offset past the end
    std::string badData = BuildLibarchiveZip({{"index.html", Compressible(5000)}}, "", "");
    badData[60] ^= 0x55; // inside the deflate stream
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not a zip", "hello, this is no archive"},
        {"empty file", ""},
        {"truncated", good.substr(0, good.size() - 30)},
        {"central directory offset", badOffset},
        {"damaged data", badData},
    };
    for (const auto& [label, bytes] : cases) {
        fs::remove_all(root / "wwwroot");
        WriteFile(root / "wwwroot" / "index.html", "before");
        EXPECT_THROW(Apply(Package(bytes)), std::exception) << label;
        EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"index.html", "before"}})) << label;
    }
    EXPECT_THROW(Apply(root / "packages" / "absent.zip"), std::exception);
    // Names no file can have: one holding NUL, and the empty name, which names the destination itself.
    for (const std::string& name : {std::string("a\0b", 3), std::string()}) {
        EXPECT_THROW(Apply(Package(BuildRawZip({{"index.html", "new"}, {name, "x"}}))), std::exception);
        EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"index.html", "before"}}));
    }

    fs::remove_all(root / "temppage");
    WriteFile(root / "temppage", "a file in the way");
    EXPECT_THROW(Apply(Package(good)), std::exception);
    EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"index.html", "before"}}));
}

// Sets every record of an archive's sizes to say that each entry unpacks to `size` bytes.
std::string AnnounceUnpackedSize(std::string zip, std::uint32_t size) {
    std::string le;
    Put32(le, size);
    for (const auto& [signature, at] : {std::pair{"PK\1\2", 24}, {"PK\3\4", 22}, {"PK\7\x08", 12}}) {
        for (size_t pos = zip.find(signature); pos != std::string::npos; pos = zip.find(signature, pos + 4)) {
            if (zip.compare(pos + at, 4, std::string(4, '\0')) != 0 || signature[2] == '\1')
                zip.replace(pos + at, 4, le);
        }
    }
    return zip;
}

TEST_F(Install, EntryUnpackingToMoreThanItsRecordedSizeStopsThere) {
    // A small package that unpacks to far more than it announces must not fill the disk before it fails.
    const std::string zeros(8 << 20, '\0');
    const fs::path src = Source({{"index.html", zeros}});
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"deflate", BuildLibarchiveZip({{"index.html", zeros}}, "", "")},
        {"PKWARE bzip2", Packed(src, "zip -q -Z bzip2 -P " + Key + " out.zip index.html")},
        {"AES deflate", Packed(src, "7z a -tzip -mem=AES256 -p" + Key + " out.zip index.html")},
    };
    for (const auto& [label, zip] : cases) {
        const fs::path destination = base / "out";
        fs::remove_all(destination);
        fs::create_directories(destination);
        const std::string small = AnnounceUnpackedSize(zip, 1000);
        ASSERT_LT(small.size(), 100000u) << label;
        const fs::path package = Package(small);
        EXPECT_THROW(AutoUpgrade::ExtractZip(QString::fromStdString(package.string()),
                                             QString::fromStdString(destination.string()), QString::fromStdString(Key)),
                     std::exception)
            << label;
        for (const auto& [name, data] : FilesUnder(destination))
            EXPECT_LE(fs::file_size(destination / name), 1000u) << label << ": " << name;
    }
}

TEST_F(Install, EntryUnpackingToLessThanItsRecordedSizeFails) {
    // The central directory promises more than the entry holds: a page would be installed cut short.
    const auto centralSays4096 = [](std::string zip) {
        return zip.replace(zip.find("PK\1\2") + 24, 4, std::string("\x00\x10\x00\x00", 4));
    };
    const std::string zeros(100000, '\0');
    const std::string deflated = BuildLibarchiveZip({{"index.html", zeros}}, "", "");
    for (const auto& [label, bytes] :
         {std::pair{"stored, central directory only", centralSays4096(BuildRawZip({{"index.html", "<html>"}}))},
          {"empty, central directory only", centralSays4096(BuildRawZip({{"index.html", ""}}))},
          {"deflate, every record", AnnounceUnpackedSize(deflated, 200000)}}) {
        WriteFile(root / "wwwroot" / "index.html", "before");
        EXPECT_THROW(Apply(Package(bytes)), std::exception) << label;
        EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"index.html", "before"}})) << label;
    }
}

TEST_F(Install, TamperedAesDataFailsItsAuthenticationCode) {
    // AE-2 keeps no CRC, and stored data has no checks of its own: only the authentication code sees this.
    const std::string data = Compressible(100000);
    std::string zip =
        Packed(Source({{"index.html", data}}), "7z a -tzip -mx0 -mem=AES256 -p" + Key + " out.zip index.html");
    zip[zip.size() / 2] ^= 0x01;
    WriteFile(root / "wwwroot" / "index.html", "before");
    try {
        Apply(Package(zip));
        ADD_FAILURE() << "tampered data was installed";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("index.html"), std::string::npos) << e.what();
    }
    EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"index.html", "before"}}));
}

TEST_F(Install, DataThatFailsTheCentralDirectorysCrcIsNotInstalled) {
    // Found by the package-reader fuzzer: the central directory says plain and stored, the local header
    // says enciphered under an unknown method with a WinZip AES field. Reading by the local header,
    // libarchive checked no CRC, and data that matched no record was installed as index.html.
    const char* source = std::getenv("QUORVEL_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const std::string zip =
        ReadFile(fs::path(source) / "tests/Update/fuzz_extract_zip.seeds/regression-stray-aes-extra.zip");
    WriteFile(root / "wwwroot" / "index.html", "before");
    EXPECT_THROW(Apply(Package(zip)), std::exception);
    EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"index.html", "before"}}));
}

// Many small files in 23 folders, two entries with one target (the later in the central directory wins), and
// AES as well as PKWARE and stored data.
std::vector<RawEntry> ManySmallFiles() {
    std::vector<RawEntry> entries = {{"index.html", "<html>i</html>"}, {"dup.txt", "first"}};
    for (int i = 0; i < 400; ++i)
        entries.push_back(
            {"d" + std::to_string(i % 23) + "/f" + std::to_string(i) + ".js",
             "var v" + std::to_string(i) + " = '" + std::string(static_cast<std::size_t>(i % 97), 'x') + "';\n"});
    entries.push_back({"dup.txt", "second"});
    return entries;
}

TEST_F(Install, UnpackingOnManyThreadsGivesTheFilesAndLogOfOneThread) {
    const std::vector<RawEntry> raw = ManySmallFiles();
    std::vector<FileEntry> files;
    for (const auto& e : raw)
        files.push_back({e.name, e.data});
    const std::vector<std::pair<std::string, std::string>> packages = {
        {"stored", BuildRawZip(raw)},
        {"aes256", BuildLibarchiveZip(files, "aes256", Key)},
        {"pkware", BuildLibarchiveZip(files, "zipcrypt", Key)},
    };
    for (const auto& [label, bytes] : packages) {
        const fs::path package = Package(bytes);
        std::vector<std::pair<Tree, std::vector<std::string>>> outcomes;
        for (const unsigned workers : {1u, 8u, 3u}) {
            fs::remove_all(root / "wwwroot");
            fs::remove_all(root / "logs");
            WriteFile(root / "wwwroot" / "kept.txt", "kept");
            AutoUpgrade::SetInstallWorkers(workers);
            Apply(package);
            Tree tree;
            // Whole contents, not the short form for large files.
            for (const auto& e : fs::recursive_directory_iterator(root / "wwwroot"))
                if (e.is_regular_file())
                    tree[fs::relative(e.path(), root / "wwwroot").string()] = ReadFile(e.path());
            outcomes.emplace_back(tree, LogMessages());
        }
        EXPECT_EQ(outcomes[0].first.size(), 403u) << label;
        EXPECT_EQ(outcomes[0].first.at("dup.txt"), "second") << label;
        EXPECT_EQ(outcomes[0].first.at("kept.txt"), "kept") << label;
        for (std::size_t k = 1; k < outcomes.size(); ++k) {
            EXPECT_TRUE(outcomes[k].first == outcomes[0].first) << label << ": the files differ";
            EXPECT_EQ(outcomes[k].second, outcomes[0].second) << label;
        }
    }
}

TEST_F(Install, OfTwoFailingEntriesTheFirstInTheInstallationsOrderDecides) {
    // Entry f7's data no longer matches its CRC; entry 40 has a name no file can have, which fails at once,
    // before f7's data has been read.
    std::vector<RawEntry> entries;
    for (int i = 0; i < 60; ++i)
        entries.push_back({"f" + std::to_string(i) + ".txt", "payload of entry " + std::to_string(i)});
    entries[40].name = std::string("bad\0name", 8);
    std::string zip = BuildRawZip(entries);
    zip[zip.find("payload of entry 7")] ^= 0x20;
    WriteFile(root / "wwwroot" / "index.html", "before");
    const fs::path package = Package(zip);

    std::set<std::string> messages;
    for (int round = 0; round < 10; ++round) {
        for (const unsigned workers : {1u, 8u}) {
            AutoUpgrade::SetInstallWorkers(workers);
            try {
                Apply(package);
                ADD_FAILURE() << "a damaged package installed";
            } catch (const std::exception& e) {
                messages.insert(e.what());
            }
            EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"index.html", "before"}}));
        }
    }
    ASSERT_EQ(messages.size(), 1u) << *messages.begin() << " / " << *messages.rbegin();
    EXPECT_NE(messages.begin()->find("f7.txt"), std::string::npos) << *messages.begin();
    EXPECT_NE(messages.begin()->find("CRC"), std::string::npos) << *messages.begin();
}

TEST_F(Install, ACancelledInstallationLeavesWwwrootAsItWas) {
    WriteFile(root / "wwwroot" / "index.html", "before");
    const fs::path package = Package(BuildRawZip(ManySmallFiles()));
    AutoUpgrade::CancelInstallation();
    EXPECT_THROW(Apply(package), AutoUpgrade::InstallationCancelled);
    EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"index.html", "before"}}));
    AutoUpgrade::CancelInstallation(false);
    Apply(package);
    EXPECT_EQ(FilesUnder(root / "wwwroot").size(), 402u);
}

TEST_F(Install, FolderWherePackageHasFileFailsTheMove) {
    fs::create_directories(root / "wwwroot" / "page" / "x");
    EXPECT_THROW(Apply(Package(BuildRawZip({{"index.html", "i"}, {"page", "file"}}))), std::exception);
}

} // namespace
