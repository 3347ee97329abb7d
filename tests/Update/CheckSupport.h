#pragma once

// What the download and check tests share: a temporary executable folder, the local update service
// (tests/support/update_service.py) run as a child process, and reading the update log.

#include "Platform/ExecutableFolder.h"

#include <QByteArray>
#include <QCoroTask>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

// Readable failures: gtest finds these for QString and lists of it.
inline void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}
inline void PrintTo(const QByteArray& bytes, std::ostream* os) {
    *os << bytes.size() << " bytes";
    if (bytes.size() <= 64)
        *os << ": " << ::testing::PrintToString(bytes.toStdString());
}

namespace CheckSupport {

inline QString Q(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

inline QByteArray ReadBytes(const std::filesystem::path& path) {
    QFile file(Q(path));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

inline void WriteBytes(const std::filesystem::path& path, const QByteArray& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.constData(), bytes.size());
}

// Runs a task to its end in a local event loop and gives its value or throws its error. QCoro::waitFor would
// wait forever for a task that fails.
template <typename T> T Await(QCoro::Task<T> task) {
    QEventLoop loop;
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
    auto run = [&](QCoro::Task<T> inner) -> QCoro::Task<> {
        try {
            value.emplace(co_await inner);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto runner = run(std::move(task));
    if (!done)
        loop.exec();
    if (error)
        std::rethrow_exception(error);
    return std::move(*value);
}

// A temporary folder that stands in for the executable's folder for as long as it lives.
class ExecutableFolder {
public:
    ExecutableFolder() {
        if (!dir.isValid())
            throw std::runtime_error("no temporary folder");
        Platform::SetExecutableFolder(path());
    }
    ~ExecutableFolder() { Platform::SetExecutableFolder({}); }
    std::filesystem::path path() const { return std::filesystem::path(dir.path().toStdString()); }

    // The messages of logs/upgrade.log, without their time stamps.
    QStringList LogLines() const {
        QStringList lines;
        const QString text = QString::fromUtf8(ReadBytes(path() / "logs" / "upgrade.log"));
        for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts))
            lines.append(line.mid(20)); // "yyyy-MM-dd HH:mm:ss "
        return lines;
    }

private:
    QTemporaryDir dir;
};

// The local update service on 127.0.0.1 at a free port.
class Service {
public:
    Service() {
        if (!dir.isValid())
            throw std::runtime_error("no temporary folder");
        SetRoutes(QJsonObject{});
        const QString script = qEnvironmentVariable("QUORVEL_SOURCE_DIR") + "/tests/support/update_service.py";
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start("python3", {script, "--routes", RoutesPath(), "--record", RecordPath(), "--exit-with-stdin"});
        if (!process.waitForStarted(10000))
            throw std::runtime_error("the update service did not start");
        while (!process.canReadLine())
            if (!process.waitForReadyRead(10000))
                throw std::runtime_error("the update service printed no port");
        port = process.readLine().trimmed().toInt();
    }
    ~Service() {
        process.kill();
        process.waitForFinished(5000);
    }

    QString Url(const QString& path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(port).arg(path); }

    void SetRoutes(const QJsonObject& routes) {
        QFile file(RoutesPath() + ".new");
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(QJsonDocument(routes).toJson());
        file.close();
        // Replaced whole, so a request never reads half a file.
        std::filesystem::rename((RoutesPath() + ".new").toStdString(), RoutesPath().toStdString());
    }

    // The recorded requests, oldest first.
    QList<QJsonObject> Requests() const {
        QList<QJsonObject> requests;
        QFile file(RecordPath());
        if (!file.open(QIODevice::ReadOnly))
            return requests;
        for (const QByteArray& line : file.readAll().split('\n'))
            if (!line.isEmpty())
                requests.append(QJsonDocument::fromJson(line).object());
        return requests;
    }

    int port = 0;

private:
    QString RoutesPath() const { return dir.path() + "/routes.json"; }
    QString RecordPath() const { return dir.path() + "/requests.jsonl"; }

    QTemporaryDir dir;
    QProcess process;
};

} // namespace CheckSupport
