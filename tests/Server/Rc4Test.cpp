#include "Server/Rc4.h"
#include "PageCipher.h"
#include "Platform/Utf8.h"

#include <gtest/gtest.h>

#include <random>

namespace {

std::vector<std::uint8_t> FromHex(std::string_view hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

std::span<const std::uint8_t> AsBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Rc4, MatchesPublishedVectors) {
    struct Case {
        std::string key; // as text: its UTF-8 bytes are the key
        std::string plain;
        std::string cipherHex;
    };
    const Case cases[] = {
        {"Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki", "pedia", "1021bf0420"},
        {"Secret", "Attack at dawn", "45a01f645fc35b383552544b9bf5"},
        // RFC 6229, key 0x0102030405: the key stream at offsets 0 and 16.
        {"\x01\x02\x03\x04\x05", std::string(32, '\0'),
         "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
        // RFC 6229, the 128-bit key 0x0102...10.
        {"\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", std::string(32, '\0'),
         "9ac7cc9a609d1ef7b2932899cde41b975248c4959014126a6e8a84f11d1a9e1c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Rc4::EncryptBytes(AsBytes(c.plain), c.key), FromHex(c.cipherHex)) << c.plain;
        // Its own inverse.
        const auto cipher = FromHex(c.cipherHex);
        const auto back = Rc4::EncryptBytes(cipher, c.key);
        EXPECT_EQ(std::string(back.begin(), back.end()), c.plain);
    }
}

TEST(Rc4, LongDataAndOddLengthsRoundTrip) {
    std::mt19937 random(1);
    for (std::size_t n : {0u, 1u, 3u, 4u, 5u, 255u, 256u, 257u, 10007u}) {
        std::vector<std::uint8_t> data(n);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(random());
        const auto cipher = Rc4::EncryptBytes(data, TestPages::kKey);
        ASSERT_EQ(cipher.size(), n);
        EXPECT_EQ(Rc4::EncryptBytes(cipher, TestPages::kKey), data);
        // The in-place form gives the same stream as the copying one.
        auto inPlace = data;
        Rc4::EncryptInPlace(inPlace, TestPages::kKey);
        EXPECT_EQ(inPlace, cipher);
    }
}

TEST(Rc4, KeyBoxIsThePermutationAfterTheSchedule) {
    for (std::string_view key :
         {std::string_view("\0", 1), std::string_view("Key"), std::string_view(TestPages::kKey)}) {
        const auto box = Rc4::BuildKeyBox(AsBytes(key));
        std::array<bool, 256> seen{};
        for (auto v : box)
            seen[v] = true;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 256);
        // The first key-stream byte taken from the box by hand is the one EncryptBytes uses.
        auto s = box;
        const std::uint8_t j = s[1];
        std::swap(s[1], s[j]);
        const std::uint8_t zero[1] = {0};
        EXPECT_EQ(s[static_cast<std::uint8_t>(s[1] + s[j])], Rc4::EncryptBytes(zero, key)[0]);
    }
    EXPECT_THROW(Rc4::BuildKeyBox({}), std::invalid_argument);
    EXPECT_THROW(Rc4::EncryptBytes(AsBytes("x"), ""), std::invalid_argument);
}

TEST(Rc4, LooksEncrypted) {
    const std::string sixteen = "QUJDREVGR0hJSktM"; // 16 alphabet characters
    struct Case {
        std::string bytes;
        bool expected;
    };
    const Case cases[] = {
        {"", false},
        {" \t\r\n", false},
        {"  =\n", false},
        {"==", false},
        {"QUJDREVGR0hJSkw=", false}, // 15 alphabet characters and "=": an 11-byte page
        {sixteen, true},
        {sixteen + "==", true},
        {sixteen + "===", false},
        {sixteen + "=\r\n=", false},
        {"QUJD=REVGR0hJSktM", false},
        {sixteen + "-", false},
        {sixteen + "_", false},
        {sixteen + "\v", false},
        {"\f" + sixteen, false},
        {"\xEF\xBB\xBF" + sixteen, true},
        {"\xEF\xBB\xBF\xEF\xBB\xBF" + sixteen, true},
        {"QUJD\r\nREVG\r\nR0hJ\r\nSktM\r\n\r\n\r\n", true},
        {"QUJD\xBBREVGR0hJSktM", true}, // passes; deciphering fails later
        {"<html>" + sixteen, false},
        {sixteen + "\xC3\xA9", false},
        {sixteen + std::string(" \0", 2), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Rc4::LooksEncrypted(c.bytes), c.expected) << '"' << c.bytes << '"';
}

TEST(DecipherPage, FormsThatDecipher) {
    const std::string page = "<html><body>药品信息</body></html>";
    const std::string base = TestPages::Encipher(page, TestPages::kKey, 0);
    const std::string lines = TestPages::Encipher(page, TestPages::kKey, 8);
    const std::string cases[] = {
        base,
        "\xEF\xBB\xBF" + base,
        "\xEF\xBB\xBF\xEF\xBB\xBF" + base,
        lines,
        "\r\n  " + lines + "\r\n\r\n\t ",
        TestPages::Base64(TestPages::Rc4Text(page), 4, " "),
        "\xEF\xBB\xBF\xC2\xA0\xE3\x80\x80" + base + "\xE2\x80\xA8\x0B", // Unicode white space at both ends
    };
    for (const std::string& stored : cases)
        EXPECT_EQ(Rc4::DecipherPage(stored, TestPages::kKey), page) << stored;
}

TEST(DecipherPage, MalformedBase64Fails) {
    const std::string base = TestPages::Encipher("twelve bytes", TestPages::kKey, 0); // 16 characters
    ASSERT_EQ(base.size(), 16u);
    const std::string cases[] = {
        base.substr(1),                           // length no multiple of four
        base + "=",                               // padding after a full group
        base.substr(0, 4) + "=" + base.substr(5), // "=" inside
        base + "A===",                            // too much padding
        " \xEF\xBB\xBF" + base,                   // byte-order mark after white space
        base.substr(0, 8) + "\xEF\xBB\xBF" + base.substr(8),
        base.substr(0, 8) + "\v" + base.substr(8), // vertical tab only counts at the ends
        base + "-",
        base.substr(0, 8) + "\xC2\xA0" + base.substr(8), // no-break space inside
    };
    for (const std::string& stored : cases)
        EXPECT_THROW(Rc4::DecipherPage(stored, TestPages::kKey), Rc4::PageFormatError) << stored;
}

TEST(DecipherPage, ResultIsMadeWellFormed) {
    struct Case {
        std::string page;
        std::string served;
    };
    const Case cases[] = {
        {"\xEF\xBB\xBF<p>bom kept</p>", "\xEF\xBB\xBF<p>bom kept</p>"},
        {"ab\xC3(cd", "ab\xEF\xBF\xBD(cd"},
        {"\xED\xA0\x80 surrogate", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD surrogate"},
        {"cut \xE4\xB8", "cut \xEF\xBF\xBD"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Rc4::DecipherPage(TestPages::Encipher(c.page), TestPages::kKey), c.served);
}

TEST(Utf8, ReplacesMaximalSubparts) {
    // The example of the Unicode Standard's chapter 3 on U+FFFD substitution.
    std::string text = "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64";
    Utf8::ReplaceIllFormed(text);
    EXPECT_EQ(text, "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
                    "b\xEF\xBF\xBD"
                    "c\xEF\xBF\xBD\xEF\xBF\xBD"
                    "d");
    std::string overlong = "\xC0\xAF\xE0\x80\xAF\xF4\x90\x80\x80\xF0\x9F\x98\x80";
    Utf8::ReplaceIllFormed(overlong);
    std::string fffd9;
    for (int k = 0; k < 9; ++k)
        fffd9 += "\xEF\xBF\xBD";
    EXPECT_EQ(overlong, fffd9 + "\xF0\x9F\x98\x80");
}

TEST(Utf8, SixteenByteBlocksAgreeWithTheDefinition) {
    // Well-formed text of every length class with one fault put at each offset around the block edges.
    std::mt19937 random(3);
    const std::string pieces[] = {"a", "é", "中", "😀", " ", "\x7F", "ß"};
    const std::string faults[] = {"\x80",     "\xC2",     "\xE4\xB8", "\xF0\x9F\x98",     "\xED\xA0\x80",
                                  "\xC0\x80", "\xF5\x80", "\xFF",     "\xF4\x90\x80\x80", "\xE0\x9F\x80"};
    for (int round = 0; round < 400; ++round) {
        std::string text;
        const std::size_t target = random() % 80;
        while (text.size() < target)
            text += pieces[random() % std::size(pieces)];
        std::string clean = text;
        std::string expected = TestPages::ReferenceReplace(clean);
        Utf8::ReplaceIllFormed(clean);
        ASSERT_EQ(clean, expected);
        const std::size_t at = text.empty() ? 0 : random() % text.size();
        text.insert(at, faults[random() % std::size(faults)]);
        expected = TestPages::ReferenceReplace(text);
        Utf8::ReplaceIllFormed(text);
        ASSERT_EQ(text, expected) << "round " << round;
    }
}

TEST(Utf8, ManyFaultsAgreeWithTheDefinition) {
    // Random bytes drawn mostly from lead and continuation bytes, and valid text with a fault every few
    // characters: every byte's fate is settled sixteen at a time and the rest one at a time.
    std::mt19937 random(5);
    const std::string pieces[] = {"a",
                                  "é",
                                  "中",
                                  "😀",
                                  "\x80",
                                  "\xC2",
                                  "\xE4\xB8",
                                  "\xF0\x9F\x98",
                                  "\xED\xA0\x80",
                                  "\xE0\x9F\x80",
                                  "\xF4\x90\x80\x80",
                                  "\xC0\xAF",
                                  "\xFF",
                                  "\xEF\xBB\xBF"};
    for (int round = 0; round < 600; ++round) {
        std::string text;
        const std::size_t target = random() % 300;
        if (round % 2 == 0) {
            while (text.size() < target) {
                const unsigned r = random();
                text += static_cast<char>(r % 4 == 0 ? r >> 8 & 0x7F : 0x80 | (r >> 8 & 0x7F));
            }
        } else {
            while (text.size() < target)
                text += pieces[random() % std::size(pieces)];
        }
        const std::string expected = TestPages::ReferenceReplace(text);
        Utf8::ReplaceIllFormed(text);
        ASSERT_EQ(text, expected) << "round " << round;
    }
}

TEST(DecipherPage, LongPagesInEveryLayoutAgree) {
    // Pages long enough for the key stream's counter to wrap many times, Base64 in one run, in lines of 76
    // and of 64, with a space inside every quad, and broken at odd places: every path through the decoding.
    std::mt19937 random(9);
    for (const std::size_t size : {1u, 12u, 13u, 255u, 256u, 257u, 1000u, 4099u, 20000u}) {
        std::string page(size, '\0');
        for (auto& c : page)
            c = static_cast<char>(random() % 3 == 0 ? random() : 'a' + random() % 26);
        const std::string served = TestPages::ReferenceReplace(page);
        const std::string cipher = TestPages::Rc4Text(page);
        std::string spaced, odd;
        const std::string flat = TestPages::Base64(cipher);
        for (std::size_t i = 0; i < flat.size(); ++i) {
            spaced += flat[i];
            if (i % 4 == 1)
                spaced += ' ';
            odd += flat[i];
            if (random() % 37 == 0)
                odd += "\r\n";
        }
        for (const std::string& stored :
             {flat, TestPages::Base64(cipher, 76), TestPages::Base64(cipher, 64, "\n"), spaced, odd})
            ASSERT_EQ(Rc4::DecipherPage(stored, TestPages::kKey), served) << size;
    }
}

} // namespace
