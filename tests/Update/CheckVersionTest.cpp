// The dotted-version comparison of the update check, and the concatenated number form.

#include "Update/CheckVersion.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(IsNewer, ComparesPartsAsNumbers) {
    struct Case {
        QString server, local;
        bool newer;
    };
    const Case cases[] = {
        {"1.2.10", "1.2.9", true},
        {"1.0.1", "1.0.0.0", true},
        {"1.0", "1.0.0.0", false},
        {"2.0", "1.0.0.0", true},
        {"1.a", "1.0", false},
        {" 2.0 ", "1.9", true},
        // Parts are whole numbers, however many digits they have.
        {"1.100.0", "2.0.0", false},
        {"2.0.0", "1.100.0", true},
        {"1.0.100", "1.0.99", true},
        {"1.00010", "1.9", true},
        {"99999999999999999999.1", "99999999999999999999.0", true},
        {"1..2", "1.0.1", true},
        {"1.0.0.0", "1.0.0.0", false},
        {"0.9", "1.0.0.0", false},
        {"-1.0", "0.0", false},
        {"1.+2", "1.1", false},
        {"", "1.0", false},
        {"   ", "1.0", false},
        {QString(), "1.0", false},
        {"2.0", QString(), false},
        {"2.0", "", false},
        {"2.0", "x", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AutoUpgrade::IsNewer(c.server, c.local), c.newer)
            << '"' << c.server.toStdString() << "\" against \"" << c.local.toStdString() << '"';
}

TEST(ToNumber, PadsPartsToTwoDigitsAndJoinsThem) {
    struct Case {
        QString version;
        qint64 number;
    };
    const Case cases[] = {
        {"1.2.10", 10210},
        {"1.0.0.0", 1000000},
        {" 2.0 ", 200},
        {"1.100.0", 110000},
        {"1..2", 10002},
        {"", 0},
        {"1.a", 0},
        {"-1.2", -102},
        {"+1.2", 102},
        {"+", 0},
        {"1.-2", 0},
        {"9223372036854775807", std::numeric_limits<qint64>::max()},
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
        {"9223372036854775808", 0},
        {"92233720368547758.07", std::numeric_limits<qint64>::max()},
        {"92233720368547758.08", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(AutoUpgrade::ToNumber(c.version), c.number) << '"' << c.version.toStdString() << '"';
}

TEST(LocalShellVersion, IsTheBuildsVersionUnlessTheApplicationSetsOne) {
    EXPECT_EQ(AutoUpgrade::LocalShellVersion(), "1.0.0.0");
}

} // namespace
