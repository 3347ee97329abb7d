// Layouts that a reader gets wrong while every ordinary package passes: a deflate stream whose end meets a
// block edge, end records whose entry count disagrees with the directory (and 70,000 entries, whose 16-bit
// count wraps), a stub before a Zip64 archive, entries whose data overlap (the bomb that declares far more than
// the file holds) and a package that declares more than the disk has free.

#include "Platform/ContentKey.h"
#include "Platform/ExecutableFolder.h"
#include "Update/Install.h"
#include "Zip/CentralDirectory.h"
#include "Zip/EntryReader.h"
#include "fixtures/InstallFolder.h"
#include "fixtures/ReadEntry.h"
#include "fixtures/ZipWriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace InstallFixtures;
using ZipWriter::Put16;
using ZipWriter::Put32;

class ExtractZip : public InstallFolderTest {
protected:
    void Extract(const fs::path& package, const fs::path& destination) {
        AutoUpgrade::ExtractZip(QString::fromStdString(package.string()), QString::fromStdString(destination.string()),
                                QString::fromStdString(Key));
    }
};

TEST_F(ExtractZip, PythonDeflateWhoseEndFillsTheLastBlockInstalls) {
    // zlib's default deflate of these zeros ends as the reader's output block fills with the last input.
    const std::size_t size = 6029437;
    const fs::path src = base / "src";
    WriteFile(src / "index.html", "<html></html>");
    WriteFile(src / "zeros.bin", std::string(size, '\0'));
    RunIn(src, std::string(fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3") +
                   " -c 'import zipfile\n"
                   "with zipfile.ZipFile(\"out.zip\", \"w\", zipfile.ZIP_DEFLATED) as z:\n"
                   "    z.write(\"index.html\"); z.write(\"zeros.bin\")'");
    Apply(Package(ReadFile(src / "out.zip")));
    EXPECT_EQ(FilesUnder(root / "wwwroot"),
              (Tree{{"index.html", "<html></html>"},
                    {"zeros.bin", "<" + std::to_string(size) + " bytes, crc " +
                                      std::to_string(Crc32(std::string(size, '\0'))) + ">"}}));
}

// The whole numbers a message gives.
std::set<std::uint64_t> NumbersIn(const std::string& message) {
    std::set<std::uint64_t> numbers;
    for (std::size_t i = 0; i < message.size();) {
        if (message[i] < '0' || message[i] > '9') {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < message.size() && message[end] >= '0' && message[end] <= '9')
            ++end;
        numbers.insert(std::stoull(message.substr(i, end - i)));
        i = end;
    }
    return numbers;
}

std::size_t EndRecordAt(const std::string& zip, const char* signature) {
    const std::size_t at = zip.rfind(signature);
    if (at == std::string::npos)
        throw std::runtime_error(std::string("no record ") + signature);
    return at;
}

std::uint32_t Get32(const std::string& zip, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 4; i-- > 0;)
        value = value << 8 | static_cast<unsigned char>(zip[at + i]);
    return value;
}

// Writes value as a little-endian field of `size` bytes at `at`.
void Patch(std::string& zip, std::size_t at, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i, value >>= 8)
        zip[at + i] = static_cast<char>(value & 0xFF);
}

std::vector<ZipWriter::Entry> Deflated(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<ZipWriter::Entry> entries;
    for (const auto& [name, data] : files) {
        entries.emplace_back();
        entries.back().name = name;
        entries.back().data = data;
    }
    return entries;
}

// The end record checks the directory: the records within its recorded offset and size must be as many as it
// counts, modulo 65,536 in its 16 bits, exactly in the Zip64 end record. 7-Zip finds the same damage.
TEST_F(ExtractZip, EndRecordCountThatDisagreesWithTheDirectoryIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        std::string label;
        std::string zip;
        std::uint64_t found, recorded;
    };
    std::vector<Case> cases;
    {
        // The end record counts 3, but its offset and size cover only the last two records.
        std::string zip =
            ZipWriter::Write(Deflated({{"index.html", "<html>new</html>"}, {"a.js", "a"}, {"b.js", "b"}}));
        const std::size_t end = EndRecordAt(zip, "PK\5\6"), cd = Get32(zip, end + 16);
        const std::size_t second = zip.find("PK\1\2", cd + 4);
        Patch(zip, end + 12, Get32(zip, end + 12) - (second - cd), 4);
        Patch(zip, end + 16, second, 4);
        cases.push_back({"directory shorter than its count", zip, 2, 3});
    }
    {
        std::string zip =
            BuildRawZip({{"index.html", "i"}, {"a.js", "a"}, {"b.css", "b"}, {"c/d.txt", "d"}, {"e", "e"}});
        const std::size_t end = EndRecordAt(zip, "PK\5\6");
        Patch(zip, end + 8, 3, 2);
        Patch(zip, end + 10, 3, 2);
        cases.push_back({"count short of the directory", zip, 5, 3});
    }
    {
        // 65,538 agrees with two records in 16 bits, not in the Zip64 end record's 64.
        ZipWriter::Archive archive;
        archive.zip64End = true;
        std::string zip = ZipWriter::Write(Deflated({{"index.html", "<html>new</html>"}, {"a.js", "a"}}), archive);
        const std::size_t end64 = EndRecordAt(zip, "PK\6\6");
        Patch(zip, end64 + 24, 65538, 8);
        Patch(zip, end64 + 32, 65538, 8);
        cases.push_back({"Zip64 count 65,536 past the directory", zip, 2, 65538});
    }
    for (const Case& c : cases) {
        fs::remove_all(root / "wwwroot");
        fs::remove_all(root / "logs");
        WriteFile(root / "wwwroot" / "index.html", "before");
        const fs::path package = Package(c.zip);
        EXPECT_NE(std::system(("7z t -tzip " + Quote(package.string()) + " >/dev/null 2>&1").c_str()), 0) << c.label;
        try {
            Apply(package);
            ADD_FAILURE() << c.label << ": installed";
        } catch (const std::exception& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.rfind("压缩包已损坏", 0), 0u) << c.label << ": " << what;
            const std::set<std::uint64_t> numbers = NumbersIn(what);
            EXPECT_TRUE(numbers.count(c.found) && numbers.count(c.recorded)) << c.label << ": " << what;
        }
        EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"index.html", "before"}})) << c.label;
        EXPECT_EQ(FilesUnder(root / "temppage"), (Tree{})) << c.label;
        EXPECT_EQ(ReadFile(root / "logs" / "upgrade.log").find("压缩包内条目"), std::string::npos) << c.label;
    }
}

// A self-extractor stub put in front without adjusting the offsets shifts the Zip64 end record with
// everything else; Info-ZIP's unzip and 7-Zip read both archives.
TEST_F(ExtractZip, StubBeforeTheArchiveShiftsZip64AndPlainArchivesAlike) {
    const fs::path src = base / "src";
    WriteFile(src / "index.html", "<html>new</html>");
    WriteFile(src / "static" / "app.js", "var app = 1;");
    std::string stub = "#!/bin/sh\nexit 0\n";
    stub.resize(4100, 'x');
    for (const std::string& options : {std::string(), std::string("-fz ")}) {
        fs::remove_all(root / "wwwroot");
        fs::remove(src / "out.zip");
        RunIn(src, "zip -q -X " + options + "-P " + Key + " out.zip index.html static/app.js");
        const fs::path package = Package(stub + ReadFile(src / "out.zip"));
        RunIn(package.parent_path(), "7z t -tzip -p" + Key + " web.zip");
        try {
            Apply(package);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "zip " << options << ": " << e.what();
        }
        EXPECT_EQ(FilesUnder(root / "wwwroot"),
                  (Tree{{"index.html", "<html>new</html>"}, {"static/app.js", "var app = 1;"}}))
            << "zip " << options;
    }
}

TEST_F(ExtractZip, SeventyThousandEntriesWithoutZip64EndRecordAreAllRead) {
    // 70,000 wraps to 4,464 in the end record's 16 bits; no Zip64 end record says otherwise.
    constexpr std::size_t Count = 70000;
    std::vector<ZipWriter::Entry> entries(Count);
    for (std::size_t i = 0; i < Count; ++i) {
        entries[i].name = "f/" + std::to_string(i);
        entries[i].data = std::to_string(i * 7);
        entries[i].method = ZipWriter::Stored;
    }
    const fs::path package = Package(ZipWriter::Write(entries));
    const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto read = Zip::ReadCentralDirectory(fd);
    EXPECT_EQ(read.size(), Count);
    Zip::ReadBuffers buffers;
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < read.size() && i < Count; ++i) {
        const std::string data = ReadEntry(fd, read[i], {}, buffers);
        if (read[i].rawName.toStdString() != entries[i].name || data != entries[i].data)
            ++wrong;
    }
    ::close(fd);
    EXPECT_EQ(wrong, 0u);

    // One more or less in those 16 bits is a directory that disagrees with its end record.
    std::string zip = ZipWriter::Write(entries);
    const std::size_t end = EndRecordAt(zip, "PK\5\6");
    for (const std::uint16_t count : {4463, 4465}) {
        Patch(zip, end + 8, count, 2);
        Patch(zip, end + 10, count, 2);
        try {
            Zip::ReadCentralDirectory(QByteArray::fromStdString(zip));
            ADD_FAILURE() << "70,000 records read under a count of " << count;
        } catch (const std::exception& e) {
            const std::set<std::uint64_t> numbers = NumbersIn(e.what());
            EXPECT_TRUE(numbers.count(Count) && numbers.count(count)) << e.what();
        }
    }
}

// Overlapping entries after Fifield: each entry's deflate data opens with a stored block that quotes the next
// entry's local header, so that it runs on through every later entry into one shared kernel. Each has a local
// header of its own, yet together they declare count times the kernel's output from a file of a few KiB.
std::string OverlappingEntries(std::size_t count, std::size_t kernelZeros) {
    std::vector<std::string> headers(count), data(count), plain(count);
    data[count - 1] = ZipWriter::DeflateRaw(std::string(kernelZeros, '\0'), 9, Z_DEFAULT_STRATEGY, 0);
    plain[count - 1] = std::string(kernelZeros, '\0');
    const auto name = [](std::size_t i) { return std::string(1, static_cast<char>('a' + i)) + ".html"; };
    for (std::size_t i = count; i-- > 0;) {
        if (i + 1 < count) {
            std::string quote;
            quote += '\0'; // a stored block, not the last
            Put16(quote, static_cast<std::uint16_t>(headers[i + 1].size()));
            Put16(quote, static_cast<std::uint16_t>(~headers[i + 1].size()));
            data[i] = quote + headers[i + 1] + data[i + 1];
            plain[i] = headers[i + 1] + plain[i + 1];
        }
        std::string& h = headers[i];
        Put32(h, 0x04034b50);
        Put16(h, 20);
        Put16(h, 0);
        Put16(h, ZipWriter::Deflate);
        Put32(h, 0x00210000);
        Put32(h, ZipWriter::Crc32(plain[i]));
        Put32(h, static_cast<std::uint32_t>(data[i].size()));
        Put32(h, static_cast<std::uint32_t>(plain[i].size()));
        Put16(h, static_cast<std::uint16_t>(name(i).size()));
        Put16(h, 0);
        h += name(i);
    }
    std::string zip = headers[0] + data[0], cd;
    std::uint32_t offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        Put32(cd, 0x02014b50);
        Put16(cd, 0x031E);
        cd += headers[i].substr(4, 26); // version needed up to the name's length: as in the local header
        Put16(cd, 0);
        Put16(cd, 0);
        Put16(cd, 0);
        Put32(cd, 0100644u << 16);
        Put32(cd, offset);
        cd += name(i);
        offset += static_cast<std::uint32_t>(headers[i].size() + 5); // the header and the quoting block's head
    }
    const std::size_t cdOffset = zip.size();
    zip += cd;
    Put32(zip, 0x06054b50);
    Put32(zip, 0);
    Put16(zip, static_cast<std::uint16_t>(count));
    Put16(zip, static_cast<std::uint16_t>(count));
    Put32(zip, static_cast<std::uint32_t>(cd.size()));
    Put32(zip, static_cast<std::uint32_t>(cdOffset));
    Put16(zip, 0);
    return zip;
}

TEST_F(ExtractZip, OverlappingEntriesAreRefusedBeforeAnythingIsWritten) {
    const std::string zip = OverlappingEntries(4, 3000000);
    ASSERT_LT(zip.size(), 16u << 10);
    const fs::path package = Package(zip);
    // Sound data all the same: each entry alone is a valid deflate stream with the right CRC.
    RunIn(package.parent_path(), "7z t web.zip");
    WriteFile(root / "wwwroot" / "index.html", "before");
    EXPECT_ANY_THROW(Apply(package));
    EXPECT_EQ(FilesUnder(root / "wwwroot"), (Tree{{"index.html", "before"}}));
    EXPECT_EQ(FilesUnder(root / "temppage"), (Tree{}));
}

// The figures of a message in any of the usual units, as bytes.
bool MentionsFigure(const std::string& message, double bytes) {
    std::string digits;
    for (std::size_t i = 0; i <= message.size(); ++i) {
        const char c = i < message.size() ? message[i] : ' ';
        if ((c >= '0' && c <= '9') || (c == '.' && !digits.empty())) {
            digits += c;
            continue;
        }
        if (c == ',' && !digits.empty() && i + 1 < message.size() && message[i + 1] >= '0' && message[i + 1] <= '9')
            continue; // a thousands separator
        if (!digits.empty()) {
            const double n = std::strtod(digits.c_str(), nullptr);
            for (const double unit : {1.0, 1e3, 1024.0, 1e6, 1048576.0, 1e9, 1073741824.0, 1e12, 1099511627776.0}) {
                if (std::fabs(n * unit - bytes) <= 0.1 * bytes)
                    return true;
            }
        }
        digits.clear();
    }
    return false;
}

TEST_F(ExtractZip, PackageDeclaringMoreThanTheFreeSpaceFailsAtOnceWithBothFigures) {
    const fs::path destination = base / "dest";
    fs::create_directories(destination);
    struct statvfs vfs {};
    ASSERT_EQ(::statvfs(destination.c_str(), &vfs), 0);
    const double free = static_cast<double>(vfs.f_bavail) * static_cast<double>(vfs.f_frsize);
    // Two entries of three quarters of the free space each: only their sum is too much.
    const auto each = static_cast<std::uint64_t>(free * 0.75);
    std::vector<ZipWriter::Entry> entries(2);
    for (std::size_t i = 0; i < 2; ++i) {
        entries[i].name = "part" + std::to_string(i) + ".bin";
        entries[i].data = std::string(1000, '\0');
        entries[i].zip64 = true;
        entries[i].declaredSize = each;
    }
    const fs::path package = Package(ZipWriter::Write(entries));
    try {
        Extract(package, destination);
        ADD_FAILURE() << "a package declaring " << 2 * each << " bytes was unpacked into " << free << " free";
    } catch (const std::exception& e) {
        EXPECT_TRUE(MentionsFigure(e.what(), static_cast<double>(2 * each))) << e.what();
        EXPECT_TRUE(MentionsFigure(e.what(), free)) << e.what();
    }
    EXPECT_EQ(FilesUnder(destination), (Tree{}));
}

} // namespace
