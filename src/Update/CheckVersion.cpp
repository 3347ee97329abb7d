/*
 * Compares dotted version texts for the update check, turns one into a single number, and picks
 * the shell's own version. IsNewer requires every part to be digits, pads the shorter list with
 * "0" parts and compares part by part through CompareDigits, so "1.10" is newer than "1.9.0"
 * because 10 beats 9. ToNumber instead pads each part to two digits and parses the joined text, so
 * "1.2.10" becomes "010210", that is 10210.
 */
#include "Update/CheckVersion.h"

#include <QCoreApplication>
#include <QStringList>

#include <limits>

namespace AutoUpgrade {
namespace {

bool IsBlank(const QString& text) {
    return text.trimmed().isEmpty();
}

// Empty parts count as 0, as the padded form always read them.
bool IsNumberPart(const QString& part) {
    for (QChar c : part)
        if (c < u'0' || c > u'9')
            return false;
    return true;
}

// Compares two runs of decimal digits by value, whatever their length.
int CompareDigits(QStringView a, QStringView b) {
    // Leading zeros are stripped so that a longer run means a larger value: "007" against "10"
    // compares one digit against two and gives -1.
    auto stripZeros = [](QStringView s) {
        qsizetype i = 0;
        while (i < s.size() && s[i] == u'0')
            ++i;
        return s.mid(i);
    };
    a = stripZeros(a);
    b = stripZeros(b);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

} // namespace

qint64 ToNumber(const QString& version) {
    QString joined;
    for (const QString& part : version.trimmed().split(u'.'))
        joined += part.size() < 2 ? part.rightJustified(2, u'0') : part;

    qsizetype i = 0;
    bool negative = false;
    if (i < joined.size() && (joined[i] == u'+' || joined[i] == u'-')) {
        negative = joined[i] == u'-';
        ++i;
    }
    // A lone sign such as "-" gives 0.
    if (i == joined.size())
        return 0;
    // Accumulated as a negative number so that the most negative value fits too.
    qint64 value = 0;
    constexpr qint64 min = std::numeric_limits<qint64>::min();
    for (; i < joined.size(); ++i) {
        const QChar c = joined[i];
        if (c < u'0' || c > u'9')
            return 0;
        const int digit = c.unicode() - u'0';
        // Checks before the step that value * 10 - digit stays at or above the minimum; the
        // division truncates toward zero, which for these negative values rounds up.
        if (value < (min + digit) / 10)
            return 0;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // The minimum has no positive counterpart, so the unsigned text 9223372036854775808 gives 0.
    if (value == min)
        return 0;
    return -value;
}

bool IsNewer(const QString& server, const QString& local) {
    if (server.isNull() || local.isNull() || IsBlank(server) || IsBlank(local))
        return false;
    QStringList serverParts = server.trimmed().split(u'.');
    QStringList localParts = local.trimmed().split(u'.');
    for (const auto& part : serverParts + localParts)
        if (!IsNumberPart(part))
            return false;
    // Missing parts count as 0, so "1.2" and "1.2.0" are equal and neither is newer.
    while (serverParts.size() < localParts.size())
        serverParts.append(QStringLiteral("0"));
    while (localParts.size() < serverParts.size())
        localParts.append(QStringLiteral("0"));
    for (qsizetype i = 0; i < serverParts.size(); ++i) {
        const int order = CompareDigits(serverParts[i], localParts[i]);
        if (order != 0)
            return order > 0;
    }
    return false;
}

QString LocalShellVersion() {
    const QString version = QCoreApplication::applicationVersion();
    if (!version.isEmpty())
        return version;
#ifdef QUORVEL_VERSION
    // The number the build gave the program.
    if (const QString built = QStringLiteral(QUORVEL_VERSION); !built.isEmpty())
        return built;
#endif
    return QStringLiteral("1.0.0");
}

} // namespace AutoUpgrade
