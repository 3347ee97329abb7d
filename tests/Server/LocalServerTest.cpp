// The server over real HTTP on 127.0.0.1, serving a temporary wwwroot.
#include "Server/LocalServer.h"
#include "Platform/Utf8.h"

#include "HttpClient.h"
#include "PageCipher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <random>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using TestHttp::Connection;
using TestHttp::Fetch;
using TestHttp::Request;

namespace {

void Write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

unsigned short PortOf(const std::string& address) {
    const std::string prefix = "http://127.0.0.1:";
    EXPECT_EQ(address.compare(0, prefix.size(), prefix), 0) << address;
    EXPECT_EQ(address.back(), '/');
    return static_cast<unsigned short>(std::stoi(address.substr(prefix.size())));
}

const std::string kPage = "<!DOCTYPE html><html><body>澜岳医药信息管理系统</body></html>";

class LocalServer : public ::testing::Test {
protected:
    void SetUp() override {
        folder = fs::temp_directory_path() / ("quorvel-server-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        root = folder / "wwwroot";
        Write(root / "index.html", "<h1>home</h1>");
        Write(root / "docs" / "index.html", "<h1>docs</h1>");
        Write(root / "a..b.txt", "dots");
        Write(root / "..." / "x", "three dots");
        Write(root / "中.html", "zhong");
        Write(root / "a+b.txt", "plus");
        Write(root / "%FF.txt", "percent");
        Write(root / "empty.txt", "");
        Write(root / "page.html", "\xEF\xBB\xBF" + TestPages::Encipher(kPage));
        Write(root / "page.js", TestPages::Encipher(kPage));
    }
    void TearDown() override {
        Program::StopLocalServer();
        fs::remove_all(folder);
    }
    unsigned short Start(std::optional<std::string> key = TestPages::kKey) {
        port = PortOf(Program::StartLocalServer(root, std::move(key)));
        return port;
    }

    fs::path folder, root;
    unsigned short port = 0;
};

TEST_F(LocalServer, MapsPathsToFilesUnderRoot) {
    Start();
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"/", 200, "<h1>home</h1>"},
        {"/index.html", 200, "<h1>home</h1>"},
        {"/index.html?v=3&x=%2F..", 200, "<h1>home</h1>"},
        {"/docs/index.html", 200, "<h1>docs</h1>"},
        {"/docs/", 404, ""},
        {"/docs", 404, ""},
        {"//", 400, ""},
        {"/%2F", 400, ""},
        {"/..%2Fx", 400, ""},
        {"/a%2F..%2Fb", 400, ""},
        {"/../index.html", 400, ""},
        {"/docs/../index.html", 400, ""},
        {"/%2e%2e/%2e%2e/etc/passwd", 400, ""},
        {"/a..b.txt", 200, "dots"},
        {"/.../x", 200, "three dots"},
        {"/./index.html", 200, "<h1>home</h1>"},
        {"/%E4%B8%AD.html", 200, "zhong"},
        {"/a+b.txt", 200, "plus"},
        {"/%FF.txt", 200, "percent"},
        {"/%25FF.txt", 200, "percent"},
        {"/missing.html", 404, ""},
        {"/index.html%00.txt", 404, ""},
        {"/" + std::string(5000, 'n'), 404, ""},                            // a name too long for any file
        {"http://127.0.0.1:" + std::to_string(port), 200, "<h1>home</h1>"}, // empty path in absolute form
        {"http://127.0.0.1:" + std::to_string(port) + "/a+b.txt", 200, "plus"},
    };
    Connection connection(port); // one keep-alive connection for the whole table
    for (const Case& c : cases) {
        const auto response = connection.Exchange(Request("GET", c.target, port));
        EXPECT_EQ(response.status, c.status) << c.target;
        EXPECT_EQ(response.body, c.body) << c.target;
        if (c.status != 200) {
            EXPECT_FALSE(response.Has("content-type")) << c.target;
        }
    }
}

TEST_F(LocalServer, EmptyFileAndMissingRoot) {
    Start();
    const auto empty = Fetch(port, "/empty.txt");
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.Header("content-length"), "0");
    EXPECT_EQ(empty.Header("content-type"), "text/plain; charset=utf-8");
    Program::StopLocalServer();

    const fs::path missing = folder / "no-such-wwwroot";
    port = PortOf(Program::StartLocalServer(missing, TestPages::kKey));
    EXPECT_EQ(Fetch(port, "/").status, 404);
    EXPECT_EQ(Fetch(port, "/x/y.js").status, 404);
    EXPECT_EQ(Fetch(port, "//").status, 400);
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(LocalServer, ContentTypeByExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"f.html", "text/html; charset=utf-8"},
        {"f.htm", "text/html; charset=utf-8"},
        {"index.HTML", "text/html; charset=utf-8"},
        {"f.js", "application/javascript; charset=utf-8"},
        {"f.mjs", "application/javascript; charset=utf-8"},
        {"app.min.js", "application/javascript; charset=utf-8"},
        {"f.css", "text/css; charset=utf-8"},
        {"f.json", "application/json; charset=utf-8"},
        {".json", "application/json; charset=utf-8"},
        {"f.map", "application/json; charset=utf-8"},
        {"bundle.js.map", "application/json; charset=utf-8"},
        {"f.xml", "text/xml; charset=utf-8"},
        {"f.txt", "text/plain; charset=utf-8"},
        {"f.png", "image/png"},
        {"f.jpg", "image/jpeg"},
        {"f.jpeg", "image/jpeg"},
        {"f.gif", "image/gif"},
        {"f.bmp", "image/bmp"},
        {"f.svg", "image/svg+xml"},
        {"f.ico", "image/x-icon"},
        {"f.webp", "image/webp"},
        {"f.woff", "font/woff"},
        {"font.WOFF2", "font/woff2"},
        {"f.ttf", "font/ttf"},
        {"f.eot", "application/vnd.ms-fontobject"},
        {"f.wasm", "application/wasm"},
        {"f.mp4", "video/mp4"},
        {"LICENSE", "application/octet-stream"},
        {"name.", "application/octet-stream"},
        {"old.site/README", "application/octet-stream"},
        {"f.jpe", "application/octet-stream"},
        {"f.mp3", "application/octet-stream"},
        {"f.pdf", "application/octet-stream"},
        {"f.zip", "application/octet-stream"},
    };
    for (const auto& [name, type] : cases)
        Write(root / "types" / name, "x");
    Start();
    Connection connection(port);
    for (const auto& [name, type] : cases) {
        const auto response = connection.Exchange(Request("GET", std::string("/types/") + name, port));
        EXPECT_EQ(response.status, 200) << name;
        EXPECT_EQ(response.Header("content-type"), type) << name;
        EXPECT_EQ(response.Header("content-length"), "1") << name;
    }
}

TEST_F(LocalServer, DeciphersEncipheredPagesForGet) {
    const std::string p12 = "twelve bytes";
    const std::string p11 = "eleven byte";
    const std::string bomPage = "\xEF\xBB\xBF<p>bom</p>";
    const std::string illFormed = "<p>\xC3(\xED\xA0\x80\xF0\x9F</p>"; // becomes U+FFFD four times
    const std::string illServed = "<p>\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD</p>";
    const std::string bad64 = TestPages::Encipher(kPage, TestPages::kKey, 0).substr(1); // length no multiple of 4
    Write(root / "p12.html", TestPages::Encipher(p12));
    Write(root / "p11.html", TestPages::Encipher(p11));
    Write(root / "bom.html", TestPages::Encipher(bomPage));
    Write(root / "two-boms.htm", "\xEF\xBB\xBF\xEF\xBB\xBF" + TestPages::Encipher(kPage) + "\r\n\r\n");
    Write(root / "bom-after-space.html", " \xEF\xBB\xBF" + TestPages::Encipher(kPage));
    Write(root / "ill.html", TestPages::Encipher(illFormed));
    Write(root / "bad64.html", bad64);
    Write(root / "PAGE.HTML", TestPages::Encipher(kPage));
    Start();
    const std::string stored = "\xEF\xBB\xBF" + TestPages::Encipher(kPage);
    struct Case {
        std::string method, target, body;
    };
    const Case cases[] = {
        {"GET", "/page.html", kPage},
        {"get", "/page.html", kPage},
        {"POST", "/page.html", stored},
        {"PUT", "/page.html", stored},
        {"GET", "/page.js", TestPages::Encipher(kPage)},
        {"GET", "/PAGE.HTML", kPage},
        {"GET", "/p12.html", p12},
        {"GET", "/p11.html", TestPages::Encipher(p11)},
        {"GET", "/bom.html", bomPage},
        {"GET", "/two-boms.htm", kPage},
        {"GET", "/bom-after-space.html", " \xEF\xBB\xBF" + TestPages::Encipher(kPage)},
        {"GET", "/ill.html", illServed},
        {"GET", "/bad64.html", bad64},
    };
    Connection connection(port);
    for (const Case& c : cases) {
        const auto response = connection.Exchange(Request(c.method, c.target, port, "Content-Length: 0\r\n"));
        EXPECT_EQ(response.status, 200) << c.method << ' ' << c.target;
        EXPECT_EQ(response.body, c.body) << c.method << ' ' << c.target;
        EXPECT_EQ(response.Header("content-length"), std::to_string(c.body.size())) << c.target;
    }
    EXPECT_EQ(Fetch(port, "/page.html").Header("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(Fetch(port, "/bad64.html").Header("content-type"), "text/html; charset=utf-8");
}

TEST_F(LocalServer, WithoutAKeyEncipheredPagesAreSentAsStored) {
    Start(std::nullopt);
    EXPECT_EQ(Fetch(port, "/page.html").body, "\xEF\xBB\xBF" + TestPages::Encipher(kPage));
}

TEST_F(LocalServer, UnderAnotherKeyThePageComesOutWellFormed) {
    Start("ffeeddccbbaa99887766554433221100");
    const auto response = Fetch(port, "/page.html");
    EXPECT_EQ(response.status, 200);
    EXPECT_NE(response.body, kPage);
    std::string check = response.body;
    Utf8::ReplaceIllFormed(check);
    EXPECT_EQ(check, response.body); // deciphered into noise, and the noise made well-formed
    EXPECT_EQ(std::stoul(response.Header("content-length")), response.body.size());
}

TEST_F(LocalServer, AnswersManyRequestsAtOnce) {
    std::string big(300000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>('a' + i % 26);
    Write(root / "big.css", big);
    Start();
    std::atomic<int> good{0}, bad{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 24; ++t)
        clients.emplace_back([&, t] {
            try {
                Connection connection(port);
                for (int k = 0; k < 15; ++k) {
                    const bool page = (t + k) % 3 == 0;
                    const bool css = (t + k) % 3 == 1;
                    const auto r = connection.Exchange(Request("GET",
                                                               page  ? "/page.html"
                                                               : css ? "/big.css"
                                                                     : "/index.html",
                                                               port));
                    const std::string& expected = page ? kPage : css ? big : std::string("<h1>home</h1>");
                    (r.status == 200 && r.body == expected ? good : bad)++;
                }
            } catch (const std::exception&) {
                bad++;
            }
        });
    for (auto& c : clients)
        c.join();
    EXPECT_EQ(good.load(), 24 * 15);
    EXPECT_EQ(bad.load(), 0);
}

TEST_F(LocalServer, AFailedRequestDisturbsNothing) {
    // It is there and reading it fails (EIO), whoever runs the test.
    fs::create_symlink("/proc/self/mem", root / "unreadable.html");
    Start();
    Connection connection(port);
    const auto failed = connection.Exchange(Request("GET", "/unreadable.html", port));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "");
    EXPECT_FALSE(failed.Has("content-type"));
    EXPECT_EQ(connection.Exchange(Request("GET", "/", port)).body, "<h1>home</h1>");
    EXPECT_EQ(Fetch(port, "/index.html").status, 200);
}

TEST_F(LocalServer, AHandlerThatThrowsDisturbsNothing) {
    // An empty key text is no RC4 key: deciphering throws something other than a format failure.
    Start(std::string());
    Connection connection(port);
    const auto failed = connection.Exchange(Request("GET", "/page.html", port));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "");
    EXPECT_EQ(connection.Exchange(Request("GET", "/a+b.txt", port)).body, "plus");
    EXPECT_EQ(Fetch(port, "/").body, "<h1>home</h1>");
}

TEST_F(LocalServer, StopReleasesThePort) {
    Program::StopLocalServer(); // before any start: nothing happens
    Start();
    Connection idle(port); // a connection still open at the stop
    EXPECT_EQ(Fetch(port, "/").status, 200);
    Program::StopLocalServer();
    EXPECT_THROW(Connection{port}, std::runtime_error);
    EXPECT_TRUE(idle.ClosedByServer());
    Program::StopLocalServer(); // a second time: nothing happens
}

TEST_F(LocalServer, StartingTwiceFails) {
    Start();
    EXPECT_THROW(Program::StartLocalServer(root, std::nullopt), std::runtime_error);
    EXPECT_EQ(Fetch(port, "/").status, 200);
}

TEST_F(LocalServer, RefusesOtherHosts) {
    Start();
    const std::string p = std::to_string(port);
    struct Case {
        std::string request;
        int status;
    };
    const Case cases[] = {
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 200},
        {"GET / HTTP/1.1\r\nHost: evil.example:" + p + "\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: localhost:" + p + "\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\nHost: evil.example\r\n\r\n", 400},
        {"GET http://evil.example/ HTTP/1.1\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 400},
        {"GET / HTTP/1.0\r\n\r\n", 400},
        {"GET / HTTP/1.0\r\nHost: 127.0.0.1:" + p + "\r\n\r\n", 200},
    };
    for (const Case& c : cases) {
        Connection connection(port);
        const auto response = connection.Exchange(c.request);
        EXPECT_EQ(response.status, c.status) << c.request;
        if (c.status != 200) {
            EXPECT_EQ(response.body, "");
        }
    }
}

TEST_F(LocalServer, BadRequestsAreAnsweredAndClosed) {
    Start();
    struct Case {
        std::string request;
        int status;
        bool closes; // a request that cannot be read ends its connection
    };
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const Case cases[] = {
        {"GARBAGE\r\n\r\n", 400, true},
        {"GET / HTTP/9.9\r\n" + host + "\r\n", 400, true},
        {"GET / HTTP/1.1\r\n" + host + "Bad Header\r\n\r\n", 400, true},
        {"POST / HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, true},
        {"GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(64 * 1024, 'x') + "\r\n\r\n", 431, true},
        {"GET * HTTP/1.1\r\n" + host + "\r\n", 400, false}, // read fine, names no path
    };
    for (const Case& c : cases) {
        Connection connection(port);
        connection.Send(c.request);
        const auto response = connection.Receive();
        EXPECT_EQ(response.status, c.status) << c.request.substr(0, 60);
        if (c.closes) {
            EXPECT_TRUE(connection.ClosedByServer()) << c.request.substr(0, 60);
        } else {
            EXPECT_EQ(connection.Exchange(Request("GET", "/", port)).status, 200);
        }
    }
    // A head just under the limit is fine.
    Connection connection(port);
    const auto fine =
        connection.Exchange("GET / HTTP/1.1\r\n" + host + "X-Big: " + std::string(15 * 1024, 'x') + "\r\n\r\n");
    EXPECT_EQ(fine.status, 200);
}

TEST_F(LocalServer, KeepAliveWithBodiesReadAndDropped) {
    Start();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    Connection connection(port);
    auto r = connection.Exchange("POST /index.html HTTP/1.1\r\n" + host + "Content-Length: 11\r\n\r\nhello world");
    EXPECT_EQ(r.body, "<h1>home</h1>");
    r = connection.Exchange("POST /a+b.txt HTTP/1.1\r\n" + host +
                            "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    EXPECT_EQ(r.body, "plus");
    connection.Send("POST /a..b.txt HTTP/1.1\r\n" + host + "Expect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    EXPECT_EQ(connection.Receive().status, 100);
    connection.Send("body");
    EXPECT_EQ(connection.Receive().body, "dots");
    r = connection.Exchange("HEAD /a..b.txt HTTP/1.1\r\n" + host + "\r\n", true);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("content-length"), "4");
    r = connection.Exchange("GET /index.html HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(r.body, "<h1>home</h1>");
    EXPECT_TRUE(connection.ClosedByServer());
}

std::string RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, size - i));
    }
    return bytes;
}

TEST_F(LocalServer, ABigFileComesOutByteForByte) {
    const std::string big = RandomBytes(48 * 1024 * 1024 + 13, 1);
    Write(root / "big.bin", big);
    Write(root / "big.html", big.substr(0, 3 * 1024 * 1024)); // a page, not enciphered: sent as stored too
    Start();
    Connection connection(port);
    for (int round = 0; round < 2; ++round) { // twice on one connection: it is ready for the next request
        const auto response = connection.Exchange(Request("GET", "/big.bin", port));
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.Header("content-length"), std::to_string(big.size()));
        EXPECT_TRUE(response.body == big);
    }
    const auto page = connection.Exchange(Request("GET", "/big.html", port));
    EXPECT_TRUE(page.body == big.substr(0, 3 * 1024 * 1024));
    const auto head = connection.Exchange(Request("HEAD", "/big.bin", port), true);
    EXPECT_EQ(head.Header("content-length"), std::to_string(big.size()));
    EXPECT_EQ(connection.Exchange(Request("GET", "/a+b.txt", port)).body, "plus");
}

TEST_F(LocalServer, AFileThatShrinksWhileSentEndsItsConnection) {
    const std::size_t size = 64 * 1024 * 1024, kept = 16 * 1024 * 1024;
    const std::string big = RandomBytes(size, 2);
    Write(root / "shrinking.bin", big);
    Start();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    int small = 64 * 1024; // so that little of the body is on its way when the file shrinks
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = Request("GET", "/shrinking.bin", port);
    ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    std::string received;
    char buffer[65536];
    while (received.find("\r\n\r\n") == std::string::npos || received.size() < 1024 * 1024) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(n, 0);
        received.append(buffer, static_cast<std::size_t>(n));
    }
    fs::resize_file(root / "shrinking.bin", kept);
    bool closed = false;
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            closed = n == 0;
            break;
        }
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_TRUE(closed);
    const std::size_t headEnd = received.find("\r\n\r\n") + 4;
    EXPECT_NE(received.substr(0, headEnd).find("Content-Length: " + std::to_string(size) + "\r\n"), std::string::npos);
    const std::string body = received.substr(headEnd);
    EXPECT_EQ(body.size(), kept); // short, and what came is the file's own bytes
    EXPECT_TRUE(body == big.substr(0, body.size()));
    EXPECT_EQ(Fetch(port, "/a+b.txt").body, "plus");
}

TEST_F(LocalServer, AFileThatCannotBeOpenedGives500) {
    Start();
    Connection connection(port);
    ASSERT_EQ(connection.Exchange(Request("GET", "/a+b.txt", port)).body, "plus");
    // Out of descriptors: the connection is open, but the server can open no file. Only absence gives 404.
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // the last answer's file is closed by now
    rlimit saved;
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int next = ::dup(0);
    ASSERT_GE(next, 0);
    ::close(next);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(next + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    std::vector<int> held; // every free descriptor below the limit
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        held.push_back(fd);
    const auto text = connection.Exchange(Request("GET", "/a+b.txt", port));
    const auto page = connection.Exchange(Request("GET", "/page.html", port));
    const auto missing = connection.Exchange(Request("GET", "/missing.txt", port));
    for (int fd : held)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(text.status, 500);
    EXPECT_EQ(text.body, "");
    EXPECT_EQ(page.status, 500);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(connection.Exchange(Request("GET", "/page.html", port)).body, kPage);
}

} // namespace
