// The one file that speaks HTTP: the listener, the accept loop and the connections. What a request is
// answered with is decided by HandleRequest, which knows nothing of sockets.
#include "Server/LocalServer.h"

#include "Platform/ContentKey.h"
#include "Platform/ExecutableFolder.h"
#include "Server/RequestMapping.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <cerrno>
#include <sys/sendfile.h>
#include <sys/socket.h>

namespace Program {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace server_detail {

// Each thread runs an io_context of its own; naming its executor type spares the polymorphic one.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using Timer =
    asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>, Executor>;
template <class T = void> using Task = asio::awaitable<T, Executor>;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable_t<Executor>{});

constexpr std::size_t kHeadLimit = 16 * 1024;
// A connection with nothing going on for this long is closed; the check runs now and then, not per request.
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr auto kIdleCheck = std::chrono::seconds(15);
// After a failed accept that did not come from closing the listener (out of descriptors, say).
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(50);
// What is read and dropped from a client after refusing its request, before closing.
constexpr std::size_t kDrainLimit = 1 << 20;
// A connection keeps the buffer of its last answer for the next one, up to this size.
constexpr std::size_t kSpareLimit = 4 << 20;
// A stored file goes out in pieces of at most this size; between two pieces the thread serves others.
constexpr std::size_t kFilePiece = 2 * 1024 * 1024;
// Files up to this size are sent by the connection's own thread: the trip to the pool and back would cost
// them a fifth more CPU (1.22 x nginx's at 1 MiB, against 0.92 x), and reading one such piece is short.
constexpr std::uint64_t kSmallFile = 1024 * 1024;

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

struct Site {
    asio::thread_pool* pool = nullptr;
    std::filesystem::path root;
    std::optional<std::string> keyText;
    std::string host; // "127.0.0.1:<port>", the only Host accepted
};

// The running listener: one single-threaded io_context per thread, the acceptor on the first; answers that
// may take long (reading and deciphering a page) are produced on the pool.
struct Server {
    std::optional<asio::thread_pool> pool;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<asio::executor_work_guard<Executor>> guards;
    std::optional<Acceptor> acceptor;
    std::vector<std::thread> threads;
    std::shared_ptr<const Site> site;
    std::promise<void> loopEnded;
    std::exception_ptr loopFailure; // what ended the accept loop, when it was not the stop
    bool stopped = false;
};

// One connection's socket and the watchdog that closes it when it has been idle too long.
struct Link {
    explicit Link(Socket s) : socket(std::move(s)), watchdog(socket.get_executor()) {}
    void Touch() { lastActive = std::chrono::steady_clock::now(); }
    Socket socket;
    Timer watchdog;
    std::chrono::steady_clock::time_point lastActive = std::chrono::steady_clock::now();
};

void Watch(std::shared_ptr<Link> link) {
    link->watchdog.expires_after(kIdleCheck);
    link->watchdog.async_wait([link](const beast::error_code& ec) {
        if (ec || !link->socket.is_open())
            return;
        if (std::chrono::steady_clock::now() - link->lastActive >= kIdleTimeout) {
            beast::error_code ignored;
            link->socket.close(ignored); // the pending read fails and the connection ends
            return;
        }
        Watch(link);
    });
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return (x >= 'A' && x <= 'Z' ? x - 'A' + 'a' : x) == (y >= 'A' && y <= 'Z' ? y - 'A' + 'a' : y);
    });
}

// The status line and headers of an answer; the facility adds nothing else.
std::string ResponseHead(unsigned version, unsigned status, std::string_view contentType, std::size_t length,
                         bool keepAlive) {
    std::string head;
    head.reserve(128);
    head += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    head += std::to_string(status);
    head += ' ';
    head += http::obsolete_reason(static_cast<http::status>(status));
    head += "\r\n";
    if (!contentType.empty()) {
        head += "Content-Type: ";
        head += contentType;
        head += "\r\n";
    }
    head += "Content-Length: ";
    head += std::to_string(length);
    head += "\r\n";
    if (!keepAlive)
        head += "Connection: close\r\n";
    else if (version == 10)
        head += "Connection: keep-alive\r\n";
    head += "\r\n";
    return head;
}

Task<bool> Send(Link& link, const std::string& head, std::string_view body) {
    link.Touch();
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body.data(), body.size())};
    auto [ec, written] = co_await asio::async_write(link.socket, buffers, kAwait);
    (void)written;
    co_return !ec;
}

// The head of an answer whose body follows from a file: marked as having more to come, so that it leaves in
// the same packet as the body's start instead of a small one of its own.
Task<bool> SendHeadBeforeFile(Link& link, const std::string& head) {
    link.Touch();
    const ssize_t n = ::send(link.socket.native_handle(), head.data(), head.size(), MSG_MORE | MSG_NOSIGNAL);
    const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 0;
    if (sent == head.size())
        co_return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        co_return false;
    const std::string rest = head.substr(sent);
    co_return co_await Send(link, rest, {});
}

// Runs work() on the pool and comes back to the connection's thread; false when it threw. The work is
// taken by reference: g++ 12 destroys a temporary with a move-only capture inside a co_await expression twice.
template <class Work> Task<bool> RunOnPool(asio::thread_pool& pool, Work& work) {
    using PoolTask = asio::awaitable<void, asio::thread_pool::executor_type>;
    const auto onPool = [&work]() -> PoolTask {
        work();
        co_return;
    };
    auto [failure] = co_await asio::co_spawn(pool, onPool, kAwait);
    co_return !failure;
}

// Sends the first length bytes of the file from the file to the socket, a piece at a time, without reading
// them into the process. False when the file ends sooner (it shrank meanwhile) or the peer goes away. The
// pieces of a big file are handed to the socket from the pool, since reading them from a slow disk could take
// a while; a small file's single piece costs less than the trip there and back.
Task<bool> SendFile(Link& link, int fd, std::uint64_t length, asio::thread_pool& pool) {
    const bool offThread = length > kSmallFile;
    off_t offset = 0;
    while (static_cast<std::uint64_t>(offset) < length) {
        link.Touch();
        const std::size_t piece =
            static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, length - static_cast<std::uint64_t>(offset)));
        ssize_t n = 0;
        int error = 0;
        const auto sendPiece = [&] {
            n = ::sendfile(link.socket.native_handle(), fd, &offset, piece);
            error = n < 0 ? errno : 0;
        };
        if (offThread) {
            if (!co_await RunOnPool(pool, sendPiece))
                co_return false;
        } else {
            sendPiece();
        }
        if (n > 0) {
            if (!offThread && static_cast<std::uint64_t>(offset) < length)
                co_await asio::post(link.socket.get_executor(), kAwait); // let the other connections have a turn
            continue;
        }
        if (n == 0)
            co_return false;
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            co_return false;
        auto [ec] = co_await link.socket.async_wait(tcp::socket::wait_write, kAwait);
        if (ec)
            co_return false;
    }
    co_return true;
}

void CloseSending(Link& link) {
    beast::error_code ignored;
    link.socket.shutdown(tcp::socket::shutdown_send, ignored);
}

bool IsHttpError(const beast::error_code& ec) {
    return ec.category() == make_error_code(http::error::bad_method).category();
}

// A request whose head or body cannot be read gets 431 or 400 and its connection closes; a peer that just
// went away or stayed silent gets nothing.
Task<> AnswerUnreadable(Link& link, const beast::error_code& ec) {
    unsigned status = 0;
    if (ec == http::error::header_limit)
        status = 431;
    else if (IsHttpError(ec) && ec != http::error::end_of_stream && ec != http::error::partial_message)
        status = 400;
    if (status == 0)
        co_return;
    // Not inside || or ?: : g++ 12 mishandles co_await in a branch of those.
    const bool sent = co_await Send(link, ResponseHead(11, status, {}, 0, false), {});
    if (!sent)
        co_return;
    CloseSending(link);
    // Closing with unread bytes would reset the connection and could destroy the answer before the client
    // reads it: take in (a bounded amount of) what the client still sends until it closes its side.
    std::array<char, 16384> scratch;
    for (std::size_t drained = 0; drained < kDrainLimit;) {
        link.Touch();
        auto [readError, n] = co_await link.socket.async_read_some(asio::buffer(scratch), kAwait);
        if (readError)
            break;
        drained += n;
    }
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

// An answer that may take long is produced on the pool, so that this connection's thread goes on serving the
// others meanwhile; it is written into the connection's own answer.
Task<> AnswerOffThread(const http::request_header<>& head, const Site& site, Bytes& spare, Answer& answer) {
    const auto work = [&] { answer = AnswerFor(head, site, std::move(spare)); };
    if (!co_await RunOnPool(*site.pool, work)) {
        answer = Answer{};
        answer.status = 500;
    }
}

Task<> Connection(Socket socket, std::shared_ptr<const Site> site) {
    auto link = std::make_shared<Link>(std::move(socket));
    beast::error_code ignored;
    link->socket.native_non_blocking(true, ignored); // sendfile must not block the thread
    Watch(link);
    struct StopWatching {
        Link& link;
        ~StopWatching() { link.watchdog.cancel(); }
    } stopWatching{*link};

    beast::flat_buffer buffer;
    Bytes spare;
    for (;;) {
        http::request_parser<DiscardBody> parser;
        parser.header_limit(kHeadLimit);
        parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        link->Touch();
        auto [ec, n] = co_await http::async_read_header(link->socket, buffer, parser, kAwait);
        (void)n;
        if (ec) {
            co_await AnswerUnreadable(*link, ec);
            co_return;
        }
        if (!parser.is_done()) {
            if (EqualsNoCase(parser.get()[http::field::expect], "100-continue")) {
                static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                if (!co_await Send(*link, kContinue, {}))
                    co_return;
            }
            link->Touch();
            auto [bodyError, b] = co_await http::async_read(link->socket, buffer, parser, kAwait);
            (void)b;
            if (bodyError) {
                co_await AnswerUnreadable(*link, bodyError);
                co_return;
            }
        }
        const http::request_header<>& head = parser.get().base();
        const bool keepAlive = parser.get().keep_alive();
        Answer answer;
        if (MayDecipher({head.method_string(), SplitRequestTarget(head.target()).path}, site->keyText))
            co_await AnswerOffThread(head, *site, spare, answer);
        else
            answer = AnswerFor(head, *site, std::move(spare));
        link->Touch();
        const std::string responseHead =
            ResponseHead(head.version(), answer.status, answer.contentType, answer.Length(), keepAlive);
        // A HEAD answer announces the length of the body it leaves out.
        const bool withBody = head.method() != http::verb::head;
        if (answer.FromFile() && withBody) {
            if (!co_await SendHeadBeforeFile(*link, responseHead))
                co_return;
            // A file that ends before its announced length closes the connection: the client sees a short
            // body, never a wrong one.
            if (!co_await SendFile(*link, answer.file.Get(), answer.fileLength, *site->pool)) {
                link->socket.close(ignored);
                co_return;
            }
        } else if (!co_await Send(*link, responseHead, withBody ? answer.body.view() : std::string_view())) {
            co_return;
        }
        if (answer.body.capacity() <= kSpareLimit)
            spare = std::move(answer.body);
        if (!keepAlive) {
            CloseSending(*link);
            co_return;
        }
    }
}

std::unique_ptr<Server> Listener;

} // namespace server_detail

using namespace server_detail;

// Accepts connections until the listener is closed; each connection runs on the next io_context in turn.
Task<> ServeLoop(Acceptor& listener, std::shared_ptr<const Site> root,
                 const std::vector<std::unique_ptr<asio::io_context>>& contexts) {
    std::size_t next = 0;
    for (;;) {
        asio::io_context& context = *contexts[next];
        next = (next + 1) % contexts.size();
        auto [ec, socket] = co_await listener.async_accept(context, kAwait);
        if (ec) {
            if (ec == asio::error::operation_aborted || !listener.is_open())
                break;
            // A full descriptor table or an aborted handshake is no reason to stop serving.
            Timer pause(listener.get_executor(), kAcceptRetryDelay);
            co_await pause.async_wait(kAwait);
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
        server->pool.emplace(threads);
        for (unsigned k = 0; k < threads; ++k)
            server->contexts.push_back(std::make_unique<asio::io_context>(1));
        // Bound at port 0 itself: the system picks a free port and nobody can take it before we listen.
        Acceptor& acceptor = server->acceptor.emplace(server->contexts.front()->get_executor());
        acceptor.open(tcp::v4());
        acceptor.bind({asio::ip::address_v4::loopback(), 0});
        acceptor.listen(asio::socket_base::max_listen_connections);
        port = std::to_string(acceptor.local_endpoint().port());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("the local server cannot start: ") + e.what());
    }
    server->site = std::make_shared<const Site>(Site{&*server->pool, root, std::move(keyText), "127.0.0.1:" + port});
    for (auto& context : server->contexts)
        server->guards.push_back(asio::make_work_guard(context->get_executor()));
    Server* s = server.get();
    asio::co_spawn(s->contexts.front()->get_executor(), ServeLoop(*s->acceptor, s->site, s->contexts),
                   [s](std::exception_ptr e) {
                       s->loopFailure = e;
                       s->loopEnded.set_value();
                   });
    try {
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
    } catch (const std::exception& e) {
        // No thread for every io_context: take down what runs and fail the start.
        for (auto& context : s->contexts)
            context->stop();
        for (auto& thread : s->threads)
            thread.join();
        s->pool->join();
        throw std::runtime_error(std::string("the local server cannot start: ") + e.what());
    }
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
        // Answers still being produced are finished or dropped before the io_contexts they return to go.
        s.pool->stop();
        s.pool->join();
        s.pool.reset();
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
