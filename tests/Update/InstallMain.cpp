#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv) {
    // libarchive converts names only under a UTF-8 character type, as it runs inside the program.
    std::setlocale(LC_ALL, "C.UTF-8");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
