// The single-instance lock, taken by real processes: this test program runs itself again with --hold to be
// an instance of the shell over a given folder.

#include "Platform/ExecutableFolder.h"
#include "Update/SingleInstance.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

namespace {

// The child: takes the lock as Main would, reports what it holds, answers "?" with the flag again, and
// keeps the port until its standard input closes.
int Hold(const char* folder) {
    Platform::SetExecutableFolder(folder);
    // With the environment variable set, the lock is requested twice, to show that the second call
    // does not lose the first one's listener.
    AutoUpgrade::InitSingleInstance();
    if (std::getenv("QUORVEL_TEST_INIT_TWICE"))
        AutoUpgrade::InitSingleInstance();
    // A negative descriptor means this process holds no listening socket.
    const int fd = AutoUpgrade::detail::SingleInstanceListener();
    int reuse = 0, listening = 0;
    socklen_t size = sizeof reuse;
    int port = 0;
    // Without a socket, reuse, listening and port stay 0, which gives the zeros in NotHeld and
    // NoLockTaken.
    if (fd >= 0) {
        ::getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, &size);
        size = sizeof listening;
        ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size);
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // Marking a socket not bound to loopback with -1 keeps the report from ever matching Held.
        if (address.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
            port = -1;
    }
    const bool cloexec = fd >= 0 && (::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    // std::endl flushes, so the parent's ReadLine sees the report at once.
    std::cout << "held=" << AutoUpgrade::IsSingleInstanceHeld() << " listener=" << (fd >= 0)
              << " reuse=" << (reuse != 0) << " listening=" << (listening != 0) << " port=" << port
              << " cloexec=" << cloexec << std::endl;
    std::string line;
    // Each line from the parent is answered; the loop ends when the parent closes standard input,
    // and the process then exits and gives up the port.
    while (std::getline(std::cin, line))
        std::cout << "held=" << AutoUpgrade::IsSingleInstanceHeld() << std::endl;
    return 0;
}

// Runs this test program again with --hold <folder> as a child; the constructor blocks until the
// child's first report line arrives.
class Instance {
public:
    explicit Instance(const QString& folder, bool initTwice = false) {
        if (initTwice) {
            auto environment = QProcessEnvironment::systemEnvironment();
            environment.insert("QUORVEL_TEST_INIT_TWICE", "1");
            process.setProcessEnvironment(environment);
        }
        // applicationFilePath needs the QCoreApplication made in main.
        process.setProgram(QCoreApplication::applicationFilePath());
        process.setArguments({"--hold", folder});
        // The child's errors appear in this process's error output, while its standard output
        // carries only the report lines.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start();
        report = ReadLine();
    }
    ~Instance() { Stop(); }
    // Closing the child's input ends its read loop; it is killed after 10 s. The state check lets
    // Stop run again from the destructor without effect.
    void Stop() {
        if (process.state() == QProcess::NotRunning)
            return;
        process.closeWriteChannel();
        if (!process.waitForFinished(10000))
            process.kill();
        process.waitForFinished(10000);
    }
    std::string Ask() {
        process.write("?\n");
        return ReadLine();
    }
    std::string report;

private:
    // Waits in 10 s steps for a complete line; on timeout "no answer" is returned, which fails
    // every comparison.
    std::string ReadLine() {
        while (!process.canReadLine())
            if (!process.waitForReadyRead(10000))
                return "no answer";
        return process.readLine().trimmed().toStdString();
    }
    QProcess process;
};

void WriteConfig(const QTemporaryDir& dir, const QByteArray& xml) {
    std::ofstream out(dir.filePath("UpgradeConfig.xml").toStdString(), std::ios::binary);
    // constData stops at the first NUL, so the empty case writes an empty file.
    out << xml.constData();
}

QByteArray ConfigWith(const QString& appCode) {
    return "<UpgradeConfig><AppCode>" + appCode.toUtf8() + "</AppCode></UpgradeConfig>";
}

// The exact report of a child that holds the lock: a listening, reusable, close-on-exec socket on
// loopback at the given port.
std::string Held(int port) {
    return "held=1 listener=1 reuse=1 listening=1 port=" + std::to_string(port) + " cloexec=1";
}
const std::string NotHeld = "held=0 listener=0 reuse=0 listening=0 port=0 cloexec=0";
// No lock was attempted, yet the instance counts as held with no listener.
const std::string NoLockTaken = "held=1 listener=0 reuse=0 listening=0 port=0 cloexec=0";

// True when nothing listens on the port now (other test programs may hold ports of their own).
bool PortIsFree(int port) {
    // SO_REUSEADDR lets ports left in TIME_WAIT by earlier children count as free, so only a port
    // that still has a listener fails to bind.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// An application code of this run whose port is free, so that parallel tests do not meet.
QString FreeAppCode(const char* stem) {
    // Codes built from the process id and a counter differ between test programs; after 1000 taken
    // ports the empty result makes callers fail their assertion.
    for (int i = 0; i < 1000; ++i) {
        const QString code = QStringLiteral("%1-%2-%3").arg(stem).arg(::getpid()).arg(i);
        if (PortIsFree(AutoUpgrade::detail::SingleInstancePort(code)))
            return code;
    }
    return {};
}

struct PortCase {
    const char* appCode;
    int port;
};

class SingleInstancePort : public testing::TestWithParam<PortCase> {};

// The expected ports fit 46000 plus a base-31 hash of the UTF-16 code units modulo 1000: for
// "ABC", 65*961 + 66*31 + 67 = 64578, giving 578 and so 46578; an empty code gives 46000.
TEST_P(SingleInstancePort, FollowsTheHashOfTheAppCode) {
    EXPECT_EQ(AutoUpgrade::detail::SingleInstancePort(QString::fromUtf8(GetParam().appCode)), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(Codes, SingleInstancePort,
                         testing::Values(PortCase{"ABC", 46578}, PortCase{"A", 46065}, PortCase{"002", 46666},
                                         PortCase{"003", 46667}, PortCase{"abcdefghij", 46989},
                                         // two code units outside the BMP: 0xD83D * 31 + 0xDE00
                                         PortCase{"\xf0\x9f\x98\x80", 46000 + (0xD83D * 31 + 0xDE00) % 1000},
                                         PortCase{"", 46000}));

TEST(SingleInstance, SecondProcessWithTheSameAppCodeIsNotHeldWhileTheFirstKeepsIt) {
    QTemporaryDir dir;
    const QString code = FreeAppCode("same");
    ASSERT_FALSE(code.isEmpty());
    const int port = AutoUpgrade::detail::SingleInstancePort(code);
    // The code is wrapped in spaces, tabs and newlines, and the port still matches the bare code,
    // so surrounding whitespace is trimmed.
    WriteConfig(dir, ConfigWith(" \n" + code + "\t\n"));

    Instance first(dir.path());
    EXPECT_EQ(first.report, Held(port));
    {
        Instance second(dir.path());
        EXPECT_EQ(second.report, NotHeld);
        // Asking again shows the state is kept after startup, not only reported once.
        EXPECT_EQ(first.Ask(), "held=1");
        EXPECT_EQ(second.Ask(), "held=0");
    }
    EXPECT_EQ(first.Ask(), "held=1");
    // Stopping the first child frees the port for the third.
    first.Stop();

    // The port goes with the process that held it.
    Instance third(dir.path());
    EXPECT_EQ(third.report, Held(port));
}

TEST(SingleInstance, ASecondCallKeepsTheLockOfTheFirst) {
    QTemporaryDir dir;
    const QString code = FreeAppCode("twice");
    ASSERT_FALSE(code.isEmpty());
    WriteConfig(dir, ConfigWith(code));
    // The second InitSingleInstance call must leave the same Held report as a single call.
    Instance instance(dir.path(), true);
    EXPECT_EQ(instance.report, Held(AutoUpgrade::detail::SingleInstancePort(code)));
}

TEST(SingleInstance, ADifferentAppCodeOnTheSamePortIsNotHeld) {
    const QString code = FreeAppCode("clash");
    ASSERT_FALSE(code.isEmpty());
    QString other;
    // Tries suffixes until one hashes to the same port, so the second child meets a listener
    // opened for a different code.
    for (int i = 0; other.isEmpty(); ++i) {
        const QString candidate = code + "-" + QString::number(i);
        if (AutoUpgrade::detail::SingleInstancePort(candidate) == AutoUpgrade::detail::SingleInstancePort(code))
            other = candidate;
    }
    QTemporaryDir firstDir, otherDir;
    WriteConfig(firstDir, ConfigWith(code));
    WriteConfig(otherDir, ConfigWith(other));
    Instance first(firstDir.path());
    EXPECT_EQ(first.report, Held(AutoUpgrade::detail::SingleInstancePort(code)));
    Instance second(otherDir.path());
    EXPECT_EQ(second.report, NotHeld);
}

TEST(SingleInstance, APortHeldByAnotherProgramIsNotHeld) {
    const QString code = FreeAppCode("foreign");
    ASSERT_FALSE(code.isEmpty());
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(AutoUpgrade::detail::SingleInstancePort(code)));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This test process listens on the child's port itself, so the child finds the port taken by a
    // program that is not an instance.
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    QTemporaryDir dir;
    WriteConfig(dir, ConfigWith(code));
    Instance instance(dir.path());
    EXPECT_EQ(instance.report, NotHeld);
    ::close(fd);
}

struct SettingsCase {
    const char* name;
    const char* xml; // nullptr: no file at all
    std::string report;
};

class SingleInstanceSettings : public testing::TestWithParam<SettingsCase> {};

TEST_P(SingleInstanceSettings, DecideWhetherALockIsTaken) {
    QTemporaryDir dir;
    // A null xml writes no file at all, while an empty string writes an empty file.
    if (GetParam().xml)
        WriteConfig(dir, GetParam().xml);
    Instance instance(dir.path());
    EXPECT_EQ(instance.report, GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Files, SingleInstanceSettings,
    testing::Values(SettingsCase{"NoFile", nullptr, NoLockTaken},
                    SettingsCase{"NoAppCode", "<r><LimitType>1</LimitType></r>", NoLockTaken},
                    SettingsCase{"BlankAppCode", "<r><AppCode> \n\t\xe3\x80\x80</AppCode></r>", NoLockTaken},
                    SettingsCase{"Malformed", "<r><AppCode>x</r>", NotHeld}, SettingsCase{"Empty", "", NotHeld}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

int main(int argc, char** argv) {
    // The child mode is checked before QCoreApplication and GoogleTest see the arguments, so
    // --hold runs no tests.
    if (argc == 3 && std::strcmp(argv[1], "--hold") == 0)
        return Hold(argv[2]);
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
