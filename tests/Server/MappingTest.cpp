#include "Platform/Utf8.h"
#include "Server/ContentType.h"
#include "Server/RequestMapping.h"

#include <gtest/gtest.h>

namespace {

TEST(ContentTypeFor, ByTheLastExtensionOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"/srv/wwwroot/index.HTML", "text/html; charset=utf-8"},
        {"page.Htm", "text/html; charset=utf-8"},
        {"app.min.js", "application/javascript; charset=utf-8"},
        {"bundle.js.map", "application/json; charset=utf-8"},
        {"/w/.json", "application/json; charset=utf-8"},
        {"LICENSE", "application/octet-stream"},
        {"name.", "application/octet-stream"},
        {"/w/old.site/README", "application/octet-stream"},
        {"font.WOFF2", "font/woff2"},
        {"font.woff", "font/woff"},
        {"a.jpe", "application/octet-stream"},
        {"a.mp3", "application/octet-stream"},
        {"a.pdf", "application/octet-stream"},
        {"a.zip", "application/octet-stream"},
        {"", "application/octet-stream"},
        {".", "application/octet-stream"},
        // Invariant lower-casing reaches beyond ASCII: U+0130 lowers to "i".
        {"favicon.\xC4\xB0\x43O", "image/x-icon"},
        {"a.html\xC3\x80", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases)
        EXPECT_EQ(Program::ContentTypeFor(path), type) << path;
}

TEST(PercentDecode, LeavesWhatIsNoUtf8AsWritten) {
    const std::pair<const char*, const char*> cases[] = {
        {"/%E4%B8%AD.html", "/中.html"},
        {"/a+b.txt", "/a+b.txt"},
        {"/%FF.txt", "/%FF.txt"},
        {"/%e4%b8%ad", "/中"},
        {"/%E4%B8", "/%E4%B8"},     // cut off
        {"/%E4%B8%41", "/%E4%B8A"}, // the cut-off part stays, the ASCII escape decodes
        {"/%C3%A9%FF%41", "/é%FFA"},
        {"/%ED%A0%80", "/%ED%A0%80"}, // a surrogate is no UTF-8
        {"/%", "/%"},
        {"/%4", "/%4"},
        {"/%G1", "/%G1"},
        {"/%2541", "/%41"},
        {"/%2F", "//"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(Utf8::PercentDecode(in), std::string(out)) << in;
    EXPECT_EQ(Utf8::PercentDecode("/a%00b"), std::string("/a\0b", 4));
}

TEST(MapRequestPath, RefusesWhatLeavesRoot) {
    struct Case {
        const char* path;
        unsigned refusal;
        const char* relative;
    };
    const Case cases[] = {
        {"/", 0, "index.html"},
        {"", 0, "index.html"},
        {"//", 400, ""},
        {"/%2F", 400, ""},
        {"/..", 400, ""},
        {"/../x", 400, ""},
        {"/..%2Fx", 400, ""},
        {"/a%2F..%2Fb", 400, ""},
        {"/%2e%2e/x", 400, ""},
        {"/a/..", 400, ""},
        {"/a..b.txt", 0, "a..b.txt"},
        {"/.../x", 0, ".../x"},
        {"/./x", 0, "./x"},
        {"/..x/y", 0, "..x/y"},
        {"/docs/", 0, "docs/"},
        {"///a//b", 0, "a//b"},
        {"/a%00b", 404, ""},
        {"/..%00", 404, ""},
    };
    for (const Case& c : cases) {
        const Program::MappedPath mapped = Program::MapRequestPath(c.path);
        EXPECT_EQ(mapped.refusal, c.refusal) << c.path;
        if (c.refusal == 0) {
            EXPECT_EQ(mapped.relative, c.relative) << c.path;
        }
    }
}

TEST(SplitRequestTarget, OriginAndAbsoluteForms) {
    using Program::SplitRequestTarget;
    auto t = SplitRequestTarget("/index.html?v=2#x");
    EXPECT_TRUE(t.valid);
    EXPECT_FALSE(t.absolute);
    EXPECT_EQ(t.path, "/index.html");
    t = SplitRequestTarget("http://127.0.0.1:80");
    EXPECT_TRUE(t.valid && t.absolute);
    EXPECT_EQ(t.authority, "127.0.0.1:80");
    EXPECT_EQ(t.path, "");
    t = SplitRequestTarget("HTTP://127.0.0.1:80/a?b");
    EXPECT_EQ(t.path, "/a");
    EXPECT_FALSE(SplitRequestTarget("*").valid);
    EXPECT_FALSE(SplitRequestTarget("index.html").valid);
    EXPECT_FALSE(SplitRequestTarget("").valid);
}

} // namespace
