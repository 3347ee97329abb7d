// AutoUpgrade::Log, the Progress event and the shared state, over a temporary executable folder.
// Runs with TZ=CST-8 so that local time and UTC differ.

#include "Platform/ExecutableFolder.h"
#include "Update/AutoUpgrade.h"
#include "Update/SingleInstance.h"

#include <QByteArray>
#include <QDateTime>
#include <QStringDecoder>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <iconv.h>

namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so UTF-8 bytes and line endings come back exactly as
// written; a file that cannot be opened yields an empty string.
std::string ReadBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each test gets its own temporary folder as the executable folder, so Log writes to
// <temp>/logs/upgrade.log and no test sees another's file.
class Log : public testing::Test {
protected:
    void SetUp() override {
        // Asserting here stops the test before its body runs when no temporary folder could be
        // made.
        ASSERT_TRUE(dir.isValid());
        folder = dir.path().toStdString();
        Platform::SetExecutableFolder(folder);
    }
    // The empty path is set again while the temporary folder still exists, so nothing after the
    // test points into a removed folder.
    void TearDown() override { Platform::SetExecutableFolder({}); }
    fs::path LogFile() const { return folder / "logs" / "upgrade.log"; }

    QTemporaryDir dir;
    fs::path folder;
};

// The pattern always gives 19 characters (4+1+2+1+2 for the date, a space, 2+1+2+1+2 for the
// time), which is why the tests cut stamps at offset 19.
std::string Stamp(const QDateTime& time) {
    return time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString();
}

TEST_F(Log, WritesOneLineWithTheLocalTimeInUtf8WithoutMark) {
    // The call happens between these two readings, so when the second changes during the call,
    // either stamp is accepted.
    const QDateTime before = QDateTime::currentDateTime();
    AutoUpgrade::Log(QStringLiteral("下载完成 ok"));
    const QDateTime after = QDateTime::currentDateTime();

    const std::string bytes = ReadBytes(LogFile());
    // Expected size is 19 stamp bytes, one space, the UTF-8 bytes of the message and one newline;
    // any byte-order mark or carriage return would make it longer.
    ASSERT_EQ(bytes.size(), 19 + 1 + std::string("下载完成 ok").size() + 1) << bytes;
    const std::string stamp = bytes.substr(0, 19);
    EXPECT_TRUE(stamp == Stamp(before) || stamp == Stamp(after)) << stamp;
    EXPECT_EQ(bytes.substr(19), " 下载完成 ok\n");
    // Local time, not UTC (CTest runs this eight hours east of Greenwich).
    if (qgetenv("TZ") == "CST-8") {
        // With an eight-hour offset, the same instant in UTC prints a different hour, so a UTC
        // stamp would fail here.
        EXPECT_NE(stamp, Stamp(before.toUTC()));
    }
    // Separators at fixed offsets: dashes at 4 and 7, the space at 10, colons at 13 and 16.
    for (std::size_t i : {4u, 7u})
        EXPECT_EQ(bytes[i], '-');
    EXPECT_EQ(bytes[10], ' ');
    for (std::size_t i : {13u, 16u})
        EXPECT_EQ(bytes[i], ':');
}

TEST_F(Log, AppendsInOrderAndKeepsMessagesUnchanged) {
    fs::create_directories(folder / "logs");
    // Existing content must survive, so Log has to append rather than truncate.
    std::ofstream(LogFile(), std::ios::binary) << "earlier\n";
    // The embedded newline is written unchanged, so "two" becomes a line of its own with no stamp.
    AutoUpgrade::Log(QStringLiteral("one\ntwo"));
    AutoUpgrade::Log(QString()); // a missing message counts as empty
    AutoUpgrade::Log(QStringLiteral("three\r"));

    const std::string bytes = ReadBytes(LogFile());
    ASSERT_EQ(bytes.rfind("earlier\n", 0), 0u);
    // Skips the 8 bytes of "earlier\n" written above.
    std::string rest = bytes.substr(8);
    // Blank out the time stamps, which must all have the same shape.
    std::vector<std::string> lines;
    // Each found newline ends one line; because the file ends with a newline, the last find
    // returns the final byte and the loop stops.
    for (std::size_t start = 0; start < rest.size();) {
        std::size_t end = rest.find('\n', start);
        lines.push_back(rest.substr(start, end - start));
        start = end + 1;
    }
    // Four lines: stamped "one", bare "two", a stamp with an empty message, and stamped "three\r".
    ASSERT_EQ(lines.size(), 4u) << rest;
    EXPECT_EQ(lines[0].substr(19), " one");
    EXPECT_EQ(lines[1], "two");
    EXPECT_EQ(lines[2].substr(19), " ");
    // The trailing carriage return is kept, not stripped or turned into a line break.
    EXPECT_EQ(lines[3].substr(19), " three\r");
    EXPECT_EQ(lines[0].substr(0, 19).size(), 19u);
    EXPECT_EQ(rest.back(), '\n');
}

TEST_F(Log, CreatesTheFolderOnEveryCall) {
    AutoUpgrade::Log("a");
    // Removing the folder between calls shows that the second call creates it again, and the file
    // then holds only the "b" line.
    fs::remove_all(folder / "logs");
    AutoUpgrade::Log("b");
    EXPECT_EQ(ReadBytes(LogFile()).substr(19), " b\n");
}

TEST_F(Log, AFileNamedLogsInTheWayLosesTheLineSilently) {
    // A regular file named logs blocks the folder, so the line cannot be written anywhere.
    std::ofstream(folder / "logs", std::ios::binary) << "not a folder";
    EXPECT_NO_THROW(AutoUpgrade::Log("lost"));
    EXPECT_EQ(ReadBytes(folder / "logs"), "not a folder");
    // The folder still holds exactly one entry, so Log made no fallback file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

TEST_F(Log, AFolderNamedUpgradeLogLosesTheLineSilently) {
    // Making upgrade.log a directory makes opening it as a file fail.
    fs::create_directories(LogFile());
    EXPECT_NO_THROW(AutoUpgrade::Log("lost"));
    EXPECT_TRUE(fs::is_directory(LogFile()));
}

TEST_F(Log, AMissingExecutableFolderLosesTheLineSilently) {
    std::ofstream(folder / "file", std::ios::binary) << "x";
    // A path below a regular file can neither exist nor be created.
    Platform::SetExecutableFolder(folder / "file" / "below");
    EXPECT_NO_THROW(AutoUpgrade::Log("lost"));
}

// ---- Progress ----

TEST(Progress, RaisesNothingWithoutSubscribers) {
    AutoUpgrade::ProgressEvent event;
    EXPECT_FALSE(event.HasSubscribers());
    EXPECT_NO_THROW(event.Raise("x"));
}

TEST(Progress, CallsEverySubscriberInTheOrderOfAddingWithTheSameText) {
    AutoUpgrade::ProgressEvent event;
    std::vector<std::string> calls;
    for (const char* name : {"a", "b", "c"})
        event.Add([&calls, name](const QString& text) { calls.push_back(name + (":" + text.toStdString())); });
    EXPECT_TRUE(event.HasSubscribers());
    event.Raise(QStringLiteral("下载 10%"));
    EXPECT_EQ(calls, (std::vector<std::string>{"a:下载 10%", "b:下载 10%", "c:下载 10%"}));
    calls.clear();
    // A null QString arrives at subscribers as empty text.
    event.Raise(QString());
    EXPECT_EQ(calls, (std::vector<std::string>{"a:", "b:", "c:"}));
}

TEST(Progress, AFailingSubscriberStopsTheLaterOnesAndReachesTheRaiser) {
    AutoUpgrade::ProgressEvent event;
    std::vector<int> calls;
    event.Add([&](const QString&) { calls.push_back(1); });
    event.Add([&](const QString&) { throw std::runtime_error("subscriber failed"); });
    event.Add([&](const QString&) { calls.push_back(3); });
    // The exception leaves Raise unchanged, and the third subscriber is never reached.
    EXPECT_THROW(event.Raise("x"), std::runtime_error);
    EXPECT_EQ(calls, std::vector<int>{1});
}

TEST(Progress, ASubscriberAddedWhileRaisingWaitsForTheNextRaise) {
    AutoUpgrade::ProgressEvent event;
    int late = 0;
    bool added = false;
    event.Add([&](const QString&) {
        if (!added) {
            added = true;
            // Added during the first Raise, this subscriber is not called until the second one.
            event.Add([&](const QString&) { ++late; });
        }
    });
    event.Raise("first");
    EXPECT_EQ(late, 0);
    event.Raise("second");
    EXPECT_EQ(late, 1);
}

TEST(Progress, AddingFromManyThreadsLosesNone) {
    AutoUpgrade::ProgressEvent event;
    // 8 threads adding 500 subscribers each, 4000 in all.
    constexpr int threads = 8, each = 500;
    std::vector<std::vector<int>> seen(threads);
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            // Every worker spins until go is set, so the Add calls overlap in time.
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < each; ++i)
                event.Add([&seen, t, i](const QString&) { seen[t].push_back(i); });
        });
    go = true;
    for (auto& w : workers)
        w.join();
    // Raised only after every worker has joined, so all 4000 subscribers must be present.
    event.Raise("x");
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(each));
        for (int i = 0; i < each; ++i)
            EXPECT_EQ(seen[t][i], i); // each thread's subscribers in the order it added them
    }
}

// ---- shared state ----

TEST(SharedState, CodePage936IsAvailableToQtAndToIconv) {
    // RequireCodePage936 must not throw; both Qt's GBK decoder and iconv's CP936 converter are
    // then expected to work.
    EXPECT_NO_THROW(AutoUpgrade::RequireCodePage936());
    QStringDecoder gbk("GBK");
    EXPECT_EQ(gbk.decode(QByteArray("\xd2\xa9\xe9\x46")), QStringLiteral("药镕"));

    iconv_t cd = iconv_open("UTF-8", "CP936");
    // iconv_open signals failure with (iconv_t)-1.
    ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
    char in[] = "\xd2\xa9";
    // Zero-filled, so the converted bytes are already terminated for EXPECT_STREQ.
    char out[8] = {};
    char* inp = in;
    char* outp = out;
    size_t inLeft = 2, outLeft = sizeof out;
    EXPECT_NE(iconv(cd, &inp, &inLeft, &outp, &outLeft), static_cast<size_t>(-1));
    iconv_close(cd);
    EXPECT_STREQ(out, "药");
}

TEST(SharedState, OneProgressEvent) {
    // Progress() has to return the same object on every call.
    EXPECT_EQ(&AutoUpgrade::Progress(), &AutoUpgrade::Progress());
    EXPECT_TRUE(AutoUpgrade::IsSingleInstanceHeld()); // no lock was attempted
}

} // namespace
