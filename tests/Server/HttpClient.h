#pragma once

// A small HTTP/1.1 client over a plain socket, so that tests can send exactly the bytes they mean,
// malformed ones included.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace TestHttp {

struct Response {
    int status = 0;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
    bool Has(const std::string& name) const { return headers.count(name) != 0; }
    std::string Header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

class Connection {
public:
    explicit Connection(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0)
            throw std::runtime_error("socket");
        timeval timeout{10, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            const int error = errno;
            ::close(fd_);
            fd_ = -1;
            throw std::runtime_error(std::string("connect: ") + std::strerror(error));
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    void Send(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send");
            sent += static_cast<std::size_t>(n);
        }
    }

    // Reads one response; for a HEAD request pass headOnly, which reads no body.
    Response Receive(bool headOnly = false) {
        const std::size_t end = ReadUntil("\r\n\r\n");
        const std::string head = pending_.substr(0, end);
        pending_.erase(0, end + 4);
        Response response;
        std::size_t lineEnd = head.find("\r\n");
        const std::string statusLine = head.substr(0, lineEnd);
        if (statusLine.size() < 12 || statusLine.compare(0, 5, "HTTP/") != 0)
            throw std::runtime_error("bad status line: " + statusLine);
        response.status = std::stoi(statusLine.substr(9, 3));
        while (lineEnd != std::string::npos) {
            const std::size_t start = lineEnd + 2;
            lineEnd = head.find("\r\n", start);
            const std::string line =
                head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
            const std::size_t colon = line.find(':');
            if (colon == std::string::npos)
                continue;
            std::string name = line.substr(0, colon);
            for (char& c : name)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
            response.headers[name] = valueStart == std::string::npos ? "" : line.substr(valueStart);
        }
        if (response.status == 100)
            return response;
        if (!headOnly) {
            const std::size_t length =
                response.Has("content-length") ? std::stoul(response.Header("content-length")) : 0;
            while (pending_.size() < length)
                if (!ReadMore())
                    throw std::runtime_error("connection closed inside the body");
            response.body = pending_.substr(0, length);
            pending_.erase(0, length);
        }
        return response;
    }

    Response Exchange(const std::string& request, bool headOnly = false) {
        Send(request);
        return Receive(headOnly);
    }

    // True when the server closes the connection (end of stream) with nothing more sent.
    bool ClosedByServer() {
        if (!pending_.empty())
            return false;
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, 0);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    bool ReadMore() {
        char buffer[65536];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0)
            return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    std::size_t ReadUntil(const char* marker) {
        for (;;) {
            const std::size_t at = pending_.find(marker);
            if (at != std::string::npos)
                return at;
            if (!ReadMore())
                throw std::runtime_error("connection closed before a response");
        }
    }

    int fd_ = -1;
    std::string pending_;
};

inline std::string Request(const std::string& method, const std::string& target, unsigned short port,
                           const std::string& extra = {}) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + extra + "\r\n";
}

// One request on a connection of its own.
inline Response Fetch(unsigned short port, const std::string& target, const std::string& method = "GET") {
    Connection connection(port);
    return connection.Exchange(Request(method, target, port), method == "HEAD");
}

} // namespace TestHttp
