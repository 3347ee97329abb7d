#include "App/StartAddress.h"

#include <gtest/gtest.h>

#include <ostream>

inline void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

TEST(StartAddress, OnlyTheTwoPrefixesPassInAnyAsciiCase) {
    struct Case {
        const char16_t* text;
        bool passes;
    };
    const Case cases[] = {
        {u"http://127.0.0.1:5000/", true},
        {u"https://example.com", true},
        {u"HTTPS://10.0.0.5/app", true},
        {u"HtTp://x", true},
        {u"http://", true}, // the prefix alone, seven characters
        {u"https://", true},
        {u"https:/", false},
        {u"http:/", false},
        {u"http:\\\\x", false},
        {u" http://x", false},
        {u"ftp://example.com", false},
        {u"file:///tmp/a.html", false},
        {u"--verbose", false},
        {u"", false},
        {u"httpſ://x", false},     // U+017F folds to "s" in Unicode, not in ASCII
        {u"\u0127ttp://x", false}, // no letter outside ASCII stands for "h"
        {u"ｈttp://x", false},     // nor a full-width one
        {u"http：//x", false},     // the full-width colon is no colon
        {u"HTTP://", true},
    };
    for (const Case& c : cases) {
        const QString text = QString::fromUtf16(c.text);
        EXPECT_EQ(Program::IsStartAddress(text), c.passes) << text.toStdString();
    }
}

TEST(StartAddress, TheFirstPassingArgumentWinsUnchangedElseTheServer) {
    const QString server = QStringLiteral("http://127.0.0.1:40123/");
    struct Case {
        QStringList args;
        QString chosen;
    };
    const Case cases[] = {
        {{}, server},
        {{QStringLiteral("--verbose"), QStringLiteral("HTTPS://10.0.0.5/app")}, QStringLiteral("HTTPS://10.0.0.5/app")},
        {{QStringLiteral("http://10.0.0.7/"), QStringLiteral("https://10.0.0.8/")}, QStringLiteral("http://10.0.0.7/")},
        {{QStringLiteral("http://")}, QStringLiteral("http://")},
        {{QStringLiteral("https:/"), QStringLiteral(" http://x"), QStringLiteral("ftp://y")}, server},
        {{QStringLiteral("http://a b/%zz?q=<>")}, QStringLiteral("http://a b/%zz?q=<>")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Program::ChooseStartUrl(c.args, server), c.chosen) << c.args.join(u' ').toStdString();
}

} // namespace
