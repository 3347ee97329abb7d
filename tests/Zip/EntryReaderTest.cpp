// The reader against valid archives of every packer and layout we can make: Info-ZIP, 7-Zip, Python's
// zipfile, libarchive, and our own writer over zlib and libbz2 at each level, strategy and block size. Entry
// sizes sit about the reader's blocks (4 KiB, 256 KiB and its multiples); every entry must come back byte for
// byte, and 7-Zip's extraction of the same archive must agree, so that a writer of ours that went wrong shows.

#include "Zip/EntryReader.h"
#include "Zip/CentralDirectory.h"
#include "fixtures/InstallZipBuilder.h"
#include "fixtures/ReadEntry.h"
#include "fixtures/ZipWriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using InstallFixtures::Quote;
using InstallFixtures::RunIn;
using InstallFixtures::WriteFile;

// One password for every encrypting packer, for the reader in ReadEntries and for 7-Zip's check,
// so a mismatch between them cannot be the cause of a failure.
const std::string Password = "0123456789abcdef0123456789abcdef";

// 256 << 10 is 262,144 bytes; Sizes places entries one byte below, at and above each of its first
// three multiples.
constexpr std::size_t Block = 256 << 10;
// 6,029,437 zero bytes: zlib's default deflate fills the 23rd block exactly as it takes the last input byte.
const std::vector<std::size_t> Sizes = {0,
                                        1,
                                        15,
                                        16,
                                        17,
                                        4095,
                                        4096,
                                        4097,
                                        Block - 1,
                                        Block,
                                        Block + 1,
                                        2 * Block - 1,
                                        2 * Block,
                                        2 * Block + 1,
                                        3 * Block - 1,
                                        3 * Block,
                                        3 * Block + 1,
                                        6029437};
// The encrypted and the rarer layouts: the sizes about the first block's edge.
const std::set<std::size_t> EdgeSizes = {0, 1, 17, 4097, Block - 1, Block, Block + 1, 2 * Block + 1};

// Every takes a file for each of Sizes, Edge only those whose size is in EdgeSizes, which keeps
// the slower and rarer packers cheap.
enum class Files { Every, Edge };

// All a packer needs to build one archive from the suite's files; it lives only for one test.
struct Packing {
    fs::path folder; // the files lie here; the archive goes here as well
    // Names in the order they are archived, which is also the order the Writer's vary index
    // counts.
    std::vector<std::string> names;
    std::string nameList; // the names quoted for a shell
    // A reference into the suite's static map, so a Packing must not outlive the suite's setup.
    const std::map<std::string, std::string>& files;
    std::string out; // the archive's file name
};

// One packer configuration; encrypted decides whether 7-Zip's check is given the password.
struct PackCase {
    std::string label;
    Files files;
    bool encrypted;
    std::function<std::string(const Packing&)> pack;
};

// A whole file in one read: a character iterator costs seconds over these sizes under the sanitizers.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty string rather than a throw, so a file 7-Zip
    // failed to extract shows up as "0 bytes instead of N".
    std::string data(in ? static_cast<std::size_t>(fs::file_size(path)) : 0, '\0');
    in.read(data.data(), static_cast<std::streamsize>(data.size()));
    return data;
}

// The command must leave p.out inside p.folder; the archive is read back from there.
std::string Packed(const Packing& p, const std::string& command) {
    RunIn(p.folder, command);
    return ReadFile(p.folder / p.out);
}

// Info-ZIP's -X and -D keep extra attributes and directory entries out, so the archive holds
// exactly the listed files.
std::function<std::string(const Packing&)> InfoZip(const std::string& options) {
    return
        [options](const Packing& p) { return Packed(p, "zip -q -X -D " + options + " " + p.out + " " + p.nameList); };
}

std::function<std::string(const Packing&)> SevenZip(const std::string& options) {
    return [options](const Packing& p) { return Packed(p, "7z a -tzip " + options + " " + p.out + " " + p.nameList); };
}

// Debian's own interpreter: a version manager's shim in PATH costs a second at every start.
std::string PythonCommand() {
    return fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// mode: "file" writes a seekable file, "stream" a pipe, which makes zipfile write data descriptors.
std::function<std::string(const Packing&)> Python(const std::string& method, const std::string& level,
                                                  const std::string& mode = "file") {
    // In stream mode pack.py writes to standard output through cat, so zipfile sees a pipe instead
    // of a seekable file; the parentheses keep the redirection to the whole pipeline.
    return [=](const Packing& p) {
        const std::string args = method + " " + level + " " + mode + " " + p.nameList;
        return Packed(p, mode == "stream" ? "(" + PythonCommand() + " pack.py - " + args + " | cat >" + p.out + ")"
                                          : PythonCommand() + " pack.py " + p.out + " " + args);
    };
}

// Our own writer, one entry per file, each shaped from a pattern; `vary` changes entry i's layout.
std::function<std::string(const Packing&)> Writer(ZipWriter::Entry pattern,
                                                  std::function<void(std::size_t, ZipWriter::Entry&)> vary = {}) {
    // Each call builds the entries in p.names order; vary gets the index the entry is about to
    // take, starting from 0.
    return [=](const Packing& p) {
        std::vector<ZipWriter::Entry> entries;
        for (const auto& name : p.names) {
            ZipWriter::Entry e = pattern;
            e.name = name;
            e.data = p.files.at(name);
            if (vary)
                vary(entries.size(), e);
            entries.push_back(std::move(e));
        }
        ZipWriter::Archive a;
        a.password = Password;
        // The seed comes from the entry count alone, not from the clock or the process.
        a.seed = static_cast<std::uint32_t>(entries.size());
        return ZipWriter::Write(entries, a);
    };
}

ZipWriter::Entry Zlib(int level, int strategy = Z_DEFAULT_STRATEGY) {
    ZipWriter::Entry e;
    e.method = ZipWriter::Deflate;
    e.level = level;
    e.strategy = strategy;
    return e;
}

ZipWriter::Entry Stored() {
    ZipWriter::Entry e;
    e.method = ZipWriter::Stored;
    return e;
}

ZipWriter::Entry Bz2(int block) {
    ZipWriter::Entry e;
    e.method = ZipWriter::Bzip2;
    e.bzipBlock = block;
    return e;
}

// The labels below pair strength 1, 2 and 3 with AES-128, AES-192 and AES-256; 3 is the default.
ZipWriter::Entry With(ZipWriter::Entry e, ZipWriter::Cipher cipher, int strength = 3) {
    e.cipher = cipher;
    e.aesStrength = strength;
    return e;
}

std::function<std::string(const Packing&)> Libarchive(const std::string& encryption, const std::string& compression) {
    return [=](const Packing& p) {
        std::vector<InstallFixtures::FileEntry> entries;
        for (const auto& name : p.names)
            entries.push_back({name, p.files.at(name)});
        return InstallFixtures::BuildLibarchiveZip(entries, encryption, Password, compression);
    };
}

using ZipWriter::Cipher;
// Leading space so it appends after other options; 7z takes the password joined to -p with no
// space.
const std::string P = " -p" + Password;

// Each label becomes the test's name, so labels must stay unique and hold only letters, digits and
// underscores.
const std::vector<PackCase> PackCases = {
    {"infozip_deflate", Files::Every, false, InfoZip("")},
    {"infozip_deflate1", Files::Edge, false, InfoZip("-1")},
    {"infozip_deflate9", Files::Every, false, InfoZip("-9")},
    {"infozip_stored", Files::Edge, false, InfoZip("-0")},
    {"infozip_bzip2", Files::Edge, false, InfoZip("-Z bzip2")},
    {"infozip_zip64", Files::Edge, false, InfoZip("-fz")},
    {"infozip_streamed", Files::Edge, false,
     [](const Packing& p) { return Packed(p, "(zip -q -X -D - " + p.nameList + " | cat >" + p.out + ")"); }},
    {"infozip_pkware_deflate", Files::Edge, true, InfoZip("-P " + Password)},
    {"infozip_pkware_bzip2", Files::Edge, true, InfoZip("-Z bzip2 -P " + Password)},

    {"sevenzip_deflate", Files::Every, false, SevenZip("-mm=Deflate")},
    {"sevenzip_deflate1", Files::Edge, false, SevenZip("-mm=Deflate -mx=1")},
    {"sevenzip_deflate9", Files::Edge, false, SevenZip("-mm=Deflate -mx=9")},
    {"sevenzip_stored", Files::Edge, false, SevenZip("-mx=0")},
    {"sevenzip_bzip2", Files::Edge, false, SevenZip("-mm=BZip2")},
    {"sevenzip_zipcrypto_deflate", Files::Edge, true, SevenZip("-mem=ZipCrypto" + P)},
    {"sevenzip_zipcrypto_stored", Files::Edge, true, SevenZip("-mx=0 -mem=ZipCrypto" + P)},
    {"sevenzip_aes256_ae2_deflate", Files::Edge, true, SevenZip("-mem=AES256" + P)},
    {"sevenzip_aes128_ae2_deflate", Files::Edge, true, SevenZip("-mem=AES128" + P)},
    {"sevenzip_aes192_ae2_stored", Files::Edge, true, SevenZip("-mx=0 -mem=AES192" + P)},
    {"sevenzip_aes256_ae2_bzip2", Files::Edge, true, SevenZip("-mm=BZip2 -mem=AES256" + P)},
    {"sevenzip_aes256_ae1_deflate", Files::Edge, true,
     [](const Packing& p) {
         std::vector<InstallFixtures::FileEntry> files;
         for (const auto& name : p.names)
             files.push_back({name, p.files.at(name)});
         // The plain contents are handed to AesToAe1 along with the archive 7-Zip made.
         return InstallFixtures::AesToAe1(Packed(p, "7z a -tzip -mem=AES256" + P + " " + p.out + " " + p.nameList),
                                          files);
     }},

    {"python_stored", Files::Every, false, Python("stored", "-")},
    {"python_deflate1", Files::Edge, false, Python("deflate", "1")},
    {"python_deflate", Files::Every, false, Python("deflate", "-")},
    {"python_deflate9", Files::Edge, false, Python("deflate", "9")},
    {"python_deflate_streamed", Files::Edge, false, Python("deflate", "-", "stream")},
    {"python_bzip2_1", Files::Edge, false, Python("bzip2", "1")},
    {"python_bzip2_9", Files::Edge, false, Python("bzip2", "9")},

    {"zlib_default", Files::Every, false, Writer(Zlib(6))},
    {"zlib_level0", Files::Edge, false, Writer(Zlib(0))},
    {"zlib_level1", Files::Edge, false, Writer(Zlib(1))},
    {"zlib_level9", Files::Edge, false, Writer(Zlib(9))},
    {"zlib_filtered", Files::Edge, false, Writer(Zlib(6, Z_FILTERED))},
    {"zlib_huffman_only", Files::Every, false, Writer(Zlib(6, Z_HUFFMAN_ONLY))},
    {"zlib_rle", Files::Every, false, Writer(Zlib(6, Z_RLE))},
    {"zlib_fixed", Files::Edge, false, Writer(Zlib(6, Z_FIXED))},
    {"zlib_sync_flushes_zip64_descriptors", Files::Edge, false,
     Writer(Zlib(6),
            [](std::size_t i, ZipWriter::Entry& e) {
                // The three settings cycle with period 6: entry 0 gets a 4,096-byte flush
                // interval, Zip64 and a descriptor; entry 1 gets 5,096, neither; entry 3 gets
                // 7,096, a descriptor but no Zip64.
                e.flushEvery = 4096 + 1000 * i;
                e.zip64 = i % 2 == 0;
                e.descriptor = i % 3 == 0;
            })},
    {"bzip2_block1", Files::Every, false, Writer(Bz2(1))},
    {"bzip2_block9", Files::Every, false, Writer(Bz2(9))},
    {"zlib_pkware_descriptors", Files::Edge, true,
     Writer(With(Zlib(6), Cipher::Pkware), [](std::size_t i, ZipWriter::Entry& e) { e.descriptor = i % 2 == 1; })},
    {"stored_pkware", Files::Edge, true, Writer(With(Stored(), Cipher::Pkware))},
    {"zlib_ae1_aes128", Files::Edge, true, Writer(With(Zlib(6), Cipher::Ae1, 1))},
    {"zlib_ae2_aes192_zip64", Files::Edge, true,
     Writer(With(Zlib(1), Cipher::Ae2, 2), [](std::size_t, ZipWriter::Entry& e) { e.zip64 = true; })},
    {"zlib_huffman_ae2_aes256", Files::Edge, true, Writer(With(Zlib(6, Z_HUFFMAN_ONLY), Cipher::Ae2, 3))},
    {"stored_ae1_aes256", Files::Edge, true, Writer(With(Stored(), Cipher::Ae1))},
    {"bzip2_ae1_aes256", Files::Edge, true, Writer(With(Bz2(1), Cipher::Ae1))},
    {"bzip2_pkware", Files::Edge, true, Writer(With(Bz2(9), Cipher::Pkware))},

    {"libarchive_deflate", Files::Edge, false, Libarchive("", "deflate")},
    {"libarchive_aes256_deflate", Files::Edge, true, Libarchive("aes256", "deflate")},
    {"libarchive_zipcrypt_stored", Files::Edge, true, Libarchive("zipcrypt", "store")},
};

// Lets gtest print a case by its label instead of dumping the struct's bytes, std::function
// included.
void PrintTo(const PackCase& c, std::ostream* os) {
    *os << c.label;
}

// Python's zipfile: pack.py OUT METHOD LEVEL MODE NAMES..., OUT "-" for standard output.
const char* PackScript = R"(import sys, zipfile
out, method, level, mode = sys.argv[1:5]
methods = {'stored': zipfile.ZIP_STORED, 'deflate': zipfile.ZIP_DEFLATED, 'bzip2': zipfile.ZIP_BZIP2}
with zipfile.ZipFile(sys.stdout.buffer if out == '-' else out, 'w', methods[method],
                     compresslevel=None if level == '-' else int(level)) as z:
    for name in sys.argv[5:]:
        z.write(name)
)";

// The files are built once per suite and shared by every PackCase; each test adds and then removes
// only its own archive and 7-Zip folder.
class PackedEntries : public testing::TestWithParam<PackCase> {
protected:
    static inline fs::path folder;
    static inline std::map<std::string, std::string> files;
    static inline std::vector<std::string> every, edge;

    // Zero bytes at every size; text and random bytes at the smaller ones, where the cost stays low.
    static void SetUpTestSuite() {
        // The process id keeps concurrent runs apart; remove_all clears what an earlier process
        // with the same id may have left.
        folder = fs::temp_directory_path() / ("quorvel-zip-oracle-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        WriteFile(folder / "pack.py", PackScript);
        // A fixed seed makes text and random the same on every run, so a failing size can be
        // reproduced.
        std::mt19937 rng(5);
        std::string text, random;
        // Multi-byte UTF-8 words give the text non-ASCII bytes; seven words, picked by rng() % 7.
        const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "药品 ", "库存\n", "0123456789 "};
        // Whole words are appended, so text may end a few bytes past 2 * Block + 1, but never as
        // far as 3 * Block - 1.
        while (text.size() < 2 * Block + 1)
            text += words[rng() % 7];
        for (std::size_t i = 0; i < 2 * Block + 1; ++i)
            random += static_cast<char>(rng());
        // Sizes up to 2 * Block + 1 give zero-, text- and random- files, those above only a zero-
        // file: 14 × 3 + 4 = 46 names in every, 8 × 3 = 24 in edge.
        for (const std::size_t size : Sizes) {
            std::vector<std::pair<std::string, std::string>> made = {
                {"zero-" + std::to_string(size), std::string(size, '\0')}};
            if (size <= text.size())
                made.emplace_back("text-" + std::to_string(size), text.substr(0, size));
            if (size <= random.size())
                made.emplace_back("random-" + std::to_string(size), random.substr(0, size));
            for (auto& [name, data] : made) {
                WriteFile(folder / name, data);
                every.push_back(name);
                if (EdgeSizes.count(size))
                    edge.push_back(name);
                // Moved only after WriteFile and both name lists have used it.
                files[name] = std::move(data);
            }
        }
    }
    static void TearDownTestSuite() { fs::remove_all(folder); }
};

// at ends at the length of the common prefix: got "abc" against "abd" gives "3 bytes instead of 3,
// first difference at 2"; if one is a prefix of the other, at is the shorter length.
std::string Describe(const std::string& got, const std::string& expected) {
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at])
        ++at;
    return std::to_string(got.size()) + " bytes instead of " + std::to_string(expected.size()) +
           ", first difference at " + std::to_string(at);
}

// Every entry through the reader's interface, in central-directory order, with one set of buffers as an
// installation's worker keeps them; a failure's message stands in for the data.
std::map<std::string, std::string> ReadEntries(const fs::path& archive, std::map<std::string, std::string>& failures) {
    std::map<std::string, std::string> read;
    // O_CLOEXEC keeps the descriptor from being inherited by processes started while it is open.
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + archive.string());
    Zip::ReadBuffers buffers;
    try {
        for (const auto& e : Zip::ReadCentralDirectory(fd)) {
            const std::string name = e.rawName.toStdString();
            // A second listing of a name replaces any earlier failure with "listed twice" while an
            // earlier successful read stays, so the count check in the test comes out high.
            if (read.count(name) || failures.count(name)) {
                failures[name] = "listed twice";
                continue;
            }
            // A failing entry is recorded and the loop goes on, so one bad entry does not hide the
            // state of the rest.
            try {
                read[name] = InstallFixtures::ReadEntry(fd, e, Password, buffers);
            } catch (const std::exception& ex) {
                failures[name] = ex.what();
            }
        }
    } catch (const std::exception& ex) {
        // A throw from ReadCentralDirectory lands here before any entry is read, under a name no
        // packed file has.
        failures["(central directory)"] = ex.what();
    }
    ::close(fd);
    return read;
}

TEST_P(PackedEntries, GiveBackEveryFileByteForByte) {
    const auto& c = GetParam();
    // nameList starts each name with a space and quotes it, so it can follow the archive's name in
    // any packer's command.
    const std::vector<std::string>& names = c.files == Files::Every ? every : edge;
    std::string nameList;
    for (const auto& n : names)
        nameList += " " + Quote(n);
    const Packing packing{folder, names, nameList, files, c.label + ".zip"};
    const fs::path archive = folder / packing.out;
    // The external packers already wrote this path; writing their returned bytes back changes
    // nothing, while Writer and Libarchive archives get their file only here.
    WriteFile(archive, c.pack(packing));

    std::map<std::string, std::string> failures;
    const auto read = ReadEntries(archive, failures);
    for (const auto& [name, why] : failures)
        ADD_FAILURE() << name << ": " << why;
    for (const auto& name : names) {
        const auto it = read.find(name);
        // A name that failed is already reported above; only names the directory never listed are
        // added here.
        if (it == read.end()) {
            if (!failures.count(name))
                ADD_FAILURE() << name << ": not in the central directory";
        } else if (it->second != files.at(name)) {
            ADD_FAILURE() << name << ": " << Describe(it->second, files.at(name));
        }
    }
    // Each packed name must be in exactly one of the two maps; duplicates, extra entries or a
    // directory failure make the sum differ.
    EXPECT_EQ(read.size() + failures.size(), names.size());

    // The second oracle: 7-Zip's own reading of the same archive.
    const fs::path out = folder / (c.label + "-7z");
    // -y and standard input from /dev/null keep 7z from waiting on a prompt; encrypted cases get
    // the real password.
    RunIn(folder, "7z x -y" + (c.encrypted ? P : std::string(" -p")) + " -o" + Quote(out.string()) + " " +
                      Quote(archive.string()) + " </dev/null");
    for (const auto& name : names) {
        // A file 7-Zip did not extract reads back as empty and is reported through Describe.
        const std::string theirs = ReadFile(out / name);
        EXPECT_TRUE(theirs == files.at(name)) << "7-Zip's " << name << ": " << Describe(theirs, files.at(name));
    }
    // Removing this case's output keeps disk use from growing over the nearly fifty cases; the
    // packed files stay for the next case.
    fs::remove_all(out);
    fs::remove(archive);
}

// The name generator turns each label into the test's suffix, as PrintTo does for its printed
// value.
INSTANTIATE_TEST_SUITE_P(Packers, PackedEntries, testing::ValuesIn(PackCases),
                         [](const auto& info) { return info.param.label; });

} // namespace
