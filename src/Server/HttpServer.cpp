// The one file that speaks HTTP: the listener, the accept loop and the connections. What a request is
// answered with is decided by HandleRequest, which knows nothing of sockets.
#include "Server/LocalServer.h"

#include "Platform/ContentKey.h"
#include "Platform/ExecutableFolder.h"
#include "Server/RequestMapping.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace Program {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace server_detail {

constexpr std::size_t kHeadLimit = 16 * 1024;
// A connection that sends nothing for this long is closed.
constexpr auto kIdleTimeout = std::chrono::seconds(120);
// After a failed accept that did not come from closing the listener (out of descriptors, say).
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);

// Request bodies are read and thrown away: no answer depends on them.
struct DiscardBody {
    struct value_type {};
    struct reader {
        template <bool isRequest, class Fields> reader(http::header<isRequest, Fields>&, value_type&) {}
        void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
            ec = {};
            return asio::buffer_size(buffers);
        }
        void finish(beast::error_code& ec) { ec = {}; }
    };
};

// An answer's bytes, sent in one piece after the head.
struct BytesBody {
    using value_type = Bytes;
    static std::uint64_t size(const value_type& body) { return body.size(); }
    class writer {
    public:
        using const_buffers_type = asio::const_buffer;
        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
        void init(beast::error_code& ec) { ec = {}; }
        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
            ec = {};
            return std::pair<const_buffers_type, bool>(asio::const_buffer(body_.data(), body_.size()), false);
        }

    private:
        const value_type& body_;
    };
};

// A connection keeps the buffer of its last answer for the next one, up to this size.
constexpr std::size_t kSpareLimit = 4 << 20;

struct Site {
    std::filesystem::path root;
    std::optional<std::string> keyText;
    std::string host; // "127.0.0.1:<port>", the only Host accepted
};

// The running listener: one single-threaded io_context per thread, the acceptor on the first.
struct Server {
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    std::optional<tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
    std::shared_ptr<const Site> site;
    std::promise<void> loopEnded;
    std::exception_ptr loopFailure; // what ended the accept loop, when it was not the stop
    bool stopped = false;
};

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
    });
}

template <class Body> asio::awaitable<bool> Send(beast::tcp_stream& stream, http::response<Body>& response) {
    stream.expires_after(kIdleTimeout);
    auto [ec, written] = co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    (void)written;
    co_return !ec;
}

// An answer with no body; the connection is closed afterwards.
asio::awaitable<void> SendAndClose(beast::tcp_stream& stream, http::status status) {
    http::response<http::empty_body> response{status, 11};
    response.keep_alive(false);
    response.content_length(0);
    co_await Send(stream, response);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

bool IsHttpError(const beast::error_code& ec) {
    return ec.category() == make_error_code(http::error::bad_method).category();
}

// What to answer when the head or body of a request cannot be read; false: just close.
asio::awaitable<void> AnswerUnreadable(beast::tcp_stream& stream, const beast::error_code& ec) {
    if (ec == http::error::header_limit)
        co_await SendAndClose(stream, http::status::request_header_fields_too_large);
    else if (IsHttpError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
        co_await SendAndClose(stream, http::status::bad_request);
}

bool HostIsOurs(const http::request_header<>& head, const std::string& host) {
    auto [first, last] = head.equal_range(http::field::host);
    return first != last && std::next(first) == last && first->value() == host;
}

Answer AnswerFor(const http::request_header<>& head, const Site& site, Bytes spare) {
    Answer answer;
    if (!HostIsOurs(head, site.host)) {
        answer.status = 400;
        return answer;
    }
    const RequestTarget target = SplitRequestTarget(head.target());
    if (!target.valid || (target.absolute && target.authority != site.host)) {
        answer.status = 400;
        return answer;
    }
    try {
        return HandleRequest({head.method_string(), target.path}, site.root, site.keyText, std::move(spare));
    } catch (...) {
        // The handler failed; the connection and the loop go on.
        answer = Answer{};
        answer.status = 500;
        return answer;
    }
}

asio::awaitable<void> Connection(tcp::socket socket, std::shared_ptr<const Site> site) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    Bytes spare;
    for (;;) {
        http::request_parser<DiscardBody> parser;
        parser.header_limit(kHeadLimit);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        stream.expires_after(kIdleTimeout);
        auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
        (void)n;
        if (ec) {
            co_await AnswerUnreadable(stream, ec);
            co_return;
        }
        if (!parser.is_done()) {
            if (EqualsNoCase(parser.get()[http::field::expect], "100-continue")) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                auto [wec, w] =
                    co_await asio::async_write(stream, asio::buffer(kContinue), asio::as_tuple(asio::use_awaitable));
                (void)w;
                if (wec)
                    co_return;
            }
            stream.expires_after(kIdleTimeout);
            auto [bec, b] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
            (void)b;
            if (bec) {
                co_await AnswerUnreadable(stream, bec);
                co_return;
            }
        }
        const http::request_header<>& head = parser.get().base();
        const bool keepAlive = parser.get().keep_alive();
        Answer answer = AnswerFor(head, *site, std::move(spare));
        const auto status = static_cast<http::status>(answer.status);
        bool sent;
        if (head.method() == http::verb::head) {
            http::response<http::empty_body> response{status, head.version()};
            if (!answer.contentType.empty())
                response.set(http::field::content_type, answer.contentType);
            response.content_length(answer.body.size());
            response.keep_alive(keepAlive);
            sent = co_await Send(stream, response);
        } else {
            http::response<BytesBody> response{status, head.version()};
            if (!answer.contentType.empty())
                response.set(http::field::content_type, answer.contentType);
            response.content_length(answer.body.size());
            response.keep_alive(keepAlive);
            response.body() = std::move(answer.body);
            sent = co_await Send(stream, response);
            if (response.body().capacity() <= kSpareLimit)
                spare = std::move(response.body());
        }
        if (!sent)
            co_return;
        if (!keepAlive) {
            beast::error_code ignored;
            stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
            co_return;
        }
    }
}

std::unique_ptr<Server> Listener;

} // namespace server_detail

using namespace server_detail;

// Accepts connections until the listener is closed; each connection runs on the next io_context in turn.
asio::awaitable<void> ServeLoop(tcp::acceptor& listener, std::shared_ptr<const Site> root,
                                const std::vector<std::unique_ptr<asio::io_context>>& contexts) {
    std::size_t next = 0;
    for (;;) {
        asio::io_context& context = *contexts[next];
        next = (next + 1) % contexts.size();
        auto [ec, socket] = co_await listener.async_accept(context, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || !listener.is_open())
                break;
            // A full descriptor table or an aborted handshake is no reason to stop serving.
            asio::steady_timer pause(listener.get_executor(), kAcceptRetryDelay);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        beast::error_code ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(context, Connection(std::move(socket), root), [](std::exception_ptr) {
            // A failed connection ends only itself.
        });
    }
}

std::string StartLocalServer() {
    return StartLocalServer(Platform::ExecutableFolder() / "wwwroot", Platform::ContentKeyText().text);
}

std::string StartLocalServer(const std::filesystem::path& root, std::optional<std::string> keyText) {
    if (Listener && !Listener->stopped)
        throw std::runtime_error("the local server is already running");
    auto server = std::make_unique<Server>();
    std::string port;
    try {
        const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned k = 0; k < threads; ++k)
            server->contexts.push_back(std::make_unique<asio::io_context>(1));
        // Bound at port 0 itself: the system picks a free port and nobody can take it before we listen.
        tcp::acceptor& acceptor = server->acceptor.emplace(*server->contexts.front());
        acceptor.open(tcp::v4());
        acceptor.bind({asio::ip::address_v4::loopback(), 0});
        acceptor.listen(asio::socket_base::max_listen_connections);
        port = std::to_string(acceptor.local_endpoint().port());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("the local server cannot start: ") + e.what());
    }
    server->site = std::make_shared<const Site>(Site{root, std::move(keyText), "127.0.0.1:" + port});
    for (auto& context : server->contexts)
        server->guards.push_back(asio::make_work_guard(*context));
    Server* s = server.get();
    asio::co_spawn(*s->contexts.front(), ServeLoop(*s->acceptor, s->site, s->contexts), [s](std::exception_ptr e) {
        s->loopFailure = e;
        s->loopEnded.set_value();
    });
    for (auto& context : s->contexts)
        s->threads.emplace_back([c = context.get()] {
            for (;;) {
                try {
                    c->run();
                    return;
                } catch (...) {
                    // A handler that throws must not take the thread down with it.
                }
            }
        });
    Listener = std::move(server);
    return "http://127.0.0.1:" + port + "/";
}

void StopLocalServer() {
    try {
        if (!Listener || Listener->stopped)
            return;
        Server& s = *Listener;
        s.stopped = true;
        // The acceptor belongs to the first io_context's thread; close it there, which ends the accept loop.
        std::promise<void> closed;
        asio::post(*s.contexts.front(), [&s, &closed] {
            beast::error_code ignored;
            s.acceptor->close(ignored);
            closed.set_value();
        });
        closed.get_future().wait();
        s.loopEnded.get_future().wait();
        for (auto& context : s.contexts)
            context->stop();
        for (auto& thread : s.threads)
            thread.join();
        s.threads.clear();
        s.guards.clear();
        s.acceptor.reset();
        // Connections still open are closed with their io_contexts.
        s.contexts.clear();
    } catch (...) {
        // Stopping never fails its caller.
    }
}

} // namespace Program
