#include "Update/Check.h"

#include "Platform/ExecutableFolder.h"
#include "Platform/Utf8.h"
#include "Update/AutoUpgrade.h"
#include "Update/CheckPost.h"
#include "Update/CheckVersion.h"
#include "Update/Download.h"
#include "Update/Install.h"
#include "Update/JsonContext.h"
#include "Update/PackageLock.h"
#include "Update/SingleInstance.h"
#include "Update/TextFile.h"
#include "Update/UpgradeConfig.h"

#include <QSaveFile>
#include <QUrl>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace AutoUpgrade {
namespace {

const QString ExitText = QStringLiteral("有一个和本程序相同的应用程序已经在运行，请不要同时运行多个本程序。");

QString PathText(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

CheckResult ExitResult() {
    CheckResult result;
    result.ShouldExit = true;
    result.ExitMessage = ExitText;
    return result;
}

// Percent-decodes a path segment: escapes that form UTF-8 become their characters, the others stay as written,
// and "+" stays "+".
QString DecodeSegment(const QString& segment) {
    return QString::fromStdString(Utf8::PercentDecode(segment.toStdString()));
}

// The file name of a package address: its last path segment, decoded, after its last "/" or "\".
QString PackageFileName(const QString& ossPath) {
    const QUrl address(ossPath);
    if (!address.isValid() || address.isRelative())
        throw Failure(QStringLiteral("页面包地址不是有效的绝对地址: %1").arg(ossPath));
    const QString path = address.adjusted(QUrl::NormalizePathSegments).path(QUrl::FullyEncoded);
    if (path.isEmpty())
        throw Failure(QStringLiteral("页面包地址没有路径: %1").arg(ossPath));
    const QString name = DecodeSegment(path.mid(path.lastIndexOf(u'/') + 1));
    const qsizetype cut = std::max(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\'));
    return name.mid(cut + 1);
}

// An answer too large to hold is not logged whole: its size and its start say enough.
void LogRefused(const AnswerTooLarge& refused) {
    const QString size = refused.announced ? QStringLiteral("%1 字节").arg(refused.size)
                                           : QStringLiteral("已收到 %1 字节还未结束").arg(refused.size);
    const QString line = QStringLiteral("版本接口返回过大: %1 (上限 %2 字节)，只记录开头 %3 字节: ")
                             .arg(size)
                             .arg(MaxAnswerBytes)
                             .arg(refused.headBytes);
    Log({line.toUtf8(), refused.head});
}

void WriteState(const std::filesystem::path& file, const WebConfig& state) {
    QSaveFile out(PathText(file));
    const QByteArray bytes = UpgradeJsonContext::WriteWebConfig(state).toUtf8();
    if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
        throw Failure(QStringLiteral("无法写入 %1: %2").arg(PathText(file), out.errorString()));
}

} // namespace

QCoro::Task<CheckResult> CheckAsync() {
    const std::filesystem::path folder = Platform::ExecutableFolder();

    // Settings and the single-instance rule that needs no answer.
    const UpgradeConfig config = UpgradeConfig::Load(folder);
    if (config.UpgradeUrl.isEmpty()) {
        Log(QStringLiteral("UpgradeConfig.xml 中 UpgradeUrl 为空，跳过更新检查"));
        co_return CheckResult{};
    }
    if (config.LimitType == QStringLiteral("1") && !IsSingleInstanceHeld()) {
        Log(QStringLiteral("单实例检测到重复运行，准备退出"));
        co_return ExitResult();
    }

    // The code to send and the state record.
    const QString appCode = config.AppCode == QStringLiteral("002") ? QStringLiteral("003") : config.AppCode;
    const std::filesystem::path webConfigPath = folder / "WebConfig.json";
    WebConfig state;
    std::error_code ec;
    if (std::filesystem::is_regular_file(webConfigPath, ec)) {
        if (auto stored = UpgradeJsonContext::ReadWebConfig(TextFile::ReadAll(webConfigPath)))
            state = *stored;
    }
    state.AppCode = appCode;

    // The version query.
    Log(QStringLiteral("开始检查更新: url=") + config.UpgradeUrl + QStringLiteral(", AppWebId=") +
        QString::number(state.AppWebId) + QStringLiteral(", AppCode=") + state.AppCode);
    QByteArray body;
    try {
        body = co_await PostJsonAsync(config.UpgradeUrl, UpgradeJsonContext::WriteWebConfig(state));
    } catch (const AnswerTooLarge& refused) {
        LogRefused(refused);
        throw;
    }
    Log({"版本接口返回: ", body});
    // The document takes the text over: a large answer is held once.
    UpgradeJsonContext::Document document = UpgradeJsonContext::ParseUtf8(std::move(body));
    const std::optional<ApiResponse> envelope = UpgradeJsonContext::ReadApiResponse(std::move(document));
    if (!envelope || !envelope->Data)
        throw Failure(QStringLiteral("版本接口返回数据无效"));
    const VersionVo& version = *envelope->Data;
    const std::optional<WebVersionVo>& web = version.WebVersion;

    Log(QStringLiteral("服务端版本: shell=") + version.Version + QStringLiteral(", WebVersion.Id=") +
        (web ? QString::number(web->Id) : QString()) + QStringLiteral(", WebVersion.AppWebId=") +
        (web ? QString::number(web->AppWebId) : QString()) + QStringLiteral(", OssPath=") +
        (web ? web->OssPath : QString()));

    // The single-instance rule the service asks for.
    if (version.LimitType == 1 && config.LimitType != QStringLiteral("0") && !IsSingleInstanceHeld())
        co_return ExitResult();

    // A newer shell is only noted; the shell is never replaced.
    const QString local = LocalShellVersion();
    if (IsNewer(version.Version, local))
        Log(QStringLiteral("服务端壳版本 ") + version.Version + QStringLiteral(" 高于本地 ") + local +
            QStringLiteral("（已禁用壳自更新，仅更新页面）"));

    if (!web || web->Id == 0) {
        Log(QStringLiteral("服务端无页面更新 (WebVersion.Id=0)"));
        co_return CheckResult{};
    }

    // The package.
    bool installed = false;
    if (web->OssPath.isEmpty()) {
        Log(QStringLiteral("WebVersion.OssPath 为空，跳过下载"));
    } else {
        const QString fileName = PackageFileName(web->OssPath);
        // Packages get a folder of their own so that no name from the service can replace the program's files.
        const std::filesystem::path packages = folder / "packages";
        std::filesystem::create_directories(packages, ec);
        const QString packagePath = PathText(packages) + u'/' + fileName;
        // Another instance on this folder downloads and installs first; this one then does the same after it.
        PackageLock lock(packages);
        co_await lock.AcquireAsync();
        Log(QStringLiteral("开始下载页面包: ") + web->OssPath + QStringLiteral(" -> ") + fileName);

        if (!co_await DownloadAsync(web->OssPath, packagePath)) {
            // The former record stays, so the next check asks for this package again.
            Log(QStringLiteral("页面包下载失败"));
            co_return CheckResult{};
        }
        Log(QStringLiteral("页面包下载完成，开始应用更新"));
        co_await ApplyWebPackageAsync(packagePath);
        std::filesystem::remove(std::filesystem::path(packagePath.toStdString()), ec);
        lock.Release();
        installed = true;
        Log(QStringLiteral("页面更新应用完成"));
    }

    // Record what the service offered.
    state.AppWebId = web->AppWebId;
    WriteState(webConfigPath, state);
    Log(QStringLiteral("WebConfig.json 已更新: AppWebId=") + QString::number(state.AppWebId));

    CheckResult result;
    result.PageUpdated = installed;
    co_return result;
}

} // namespace AutoUpgrade
