#include "connectionhub.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn::service {

namespace {

using Clock = std::chrono::steady_clock;

/// Where the head of the request in `buffer` ends (after its empty line), or
/// npos. Lines may end in CRLF or LF.
std::size_t headEnd(const std::string &buffer)
{
    for (std::size_t i = buffer.find('\n'); i != std::string::npos; i = buffer.find('\n', i + 1)) {
        std::size_t next = i + 1;
        if (next < buffer.size() && buffer[next] == '\r')
            ++next;
        if (next < buffer.size() && buffer[next] == '\n')
            return next + 1;
    }
    return std::string::npos;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const auto a = static_cast<unsigned char>(text[i]);
        if (std::tolower(a) != prefix[i])
            return false;
    }
    return true;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

enum class Body { waiting, whole, malformed, tooLarge };

/// Whether the chunked body at the start of `body` has arrived whole: its
/// chunks, the last (empty) one and the empty line after any trailer fields;
/// or what makes the parser refuse it (a malformed chunk, more than `limit`
/// bytes), which is not waited for.
Body chunkedBody(std::string_view body, std::size_t limit)
{
    // Sizes, line ends and trailers cost a little beyond the data itself.
    if (body.size() > limit + 64 * 1024)
        return Body::tooLarge;
    std::size_t pos = 0;
    std::size_t total = 0;
    for (;;) {
        const std::size_t lineEnd = body.find('\n', pos);
        if (lineEnd == std::string_view::npos)
            return Body::waiting;
        std::size_t size = 0;
        bool digits = false;
        for (std::size_t i = pos; i < lineEnd && hexValue(body[i]) >= 0; ++i) {
            digits = true;
            size = size * 16 + std::size_t(hexValue(body[i]));
            if (size > limit)
                return Body::tooLarge;
        }
        total += size;
        if (!digits)
            return Body::malformed;
        if (total > limit)
            return Body::tooLarge;
        pos = lineEnd + 1;
        if (size == 0) {
            // Trailer fields, up to the empty line that ends the request.
            for (;;) {
                const std::size_t end = body.find('\n', pos);
                if (end == std::string_view::npos)
                    return Body::waiting;
                const bool empty = end == pos || (end == pos + 1 && body[pos] == '\r');
                pos = end + 1;
                if (empty)
                    return Body::whole;
            }
        }
        // The data, then its line end.
        if (body.size() <= pos + size)
            return Body::waiting;
        pos += size;
        if (body[pos] == '\r') {
            if (body.size() <= pos + 1)
                return Body::waiting;
            ++pos;
        }
        if (body[pos] != '\n')
            return Body::malformed;
        ++pos;
    }
}

/// The head of the request in `buffer` (ending at `end`) with its framing
/// fields replaced by one length: 0 for a request served as if it had no
/// body, one beyond the bound for a body the parser is to refuse as too
/// large (it finds nothing of it to read, and answers at once).
std::string headWithLength(const std::string &buffer, std::size_t end, std::size_t length)
{
    std::string head;
    std::size_t pos = 0;
    while (pos < end) {
        std::size_t next = buffer.find('\n', pos);
        next = next == std::string::npos || next >= end ? end : next + 1;
        const std::string_view line(buffer.data() + pos, next - pos);
        const bool blank = line == "\n" || line == "\r\n";
        if (!blank && !startsWithNoCase(line, "content-length:") && !startsWithNoCase(line, "transfer-encoding:"))
            head.append(line);
        pos = next;
    }
    head.append("Content-Length: " + std::to_string(length) + "\r\n\r\n");
    return head;
}

} // namespace

ConnectionHub::ConnectionHub(HubOptions options, Serve serve)
    : m_options(options)
    , m_serve(std::move(serve))
    , m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    if (m_wakeFd < 0)
        throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    m_poller = std::thread([this] { pollLoop(); });
    for (std::size_t i = 0; i < std::max<std::size_t>(m_options.workers, 1); ++i)
        m_workers.emplace_back([this] { workerLoop(); });
}

ConnectionHub::~ConnectionHub()
{
    stop();
    ::close(m_wakeFd);
}

void ConnectionHub::add(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    {
        std::lock_guard lock(m_mutex);
        if (!m_stopping) {
            m_arriving.push_back(Connection { fd, {}, Clock::now(), false, 0 });
            wake();
            return;
        }
    }
    ::close(fd);
}

void ConnectionHub::stop()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_stopping = true;
        // Answers being read or written end now instead of at their deadlines.
        for (const int fd : m_busy)
            ::shutdown(fd, SHUT_RDWR);
    }
    m_readyChanged.notify_all();
    wake();
    if (m_poller.joinable())
        m_poller.join();
    for (auto &worker : m_workers) {
        if (worker.joinable())
            worker.join();
    }
    std::lock_guard lock(m_mutex);
    for (const ReadyRequest &r : m_ready)
        ::close(r.fd);
    m_ready.clear();
    for (const Connection &c : m_arriving)
        ::close(c.fd);
    m_arriving.clear();
}

void ConnectionHub::wake()
{
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(m_wakeFd, &one, sizeof one);
}

void ConnectionHub::closeConnection(int fd)
{
    ::close(fd);
}

bool ConnectionHub::requestArrived(Connection &c, Refusal *refusal) const
{
    const std::size_t end = headEnd(c.buffer);
    if (end == std::string::npos)
        return c.buffer.size() > m_options.headLimit;
    // The body is waited for here too, whether of a stated length or chunked,
    // so that a slow upload holds a connection of this thread and never a
    // worker; the deadline and the size bound end it.
    const std::string_view head(c.buffer.data(), end);
    std::optional<std::size_t> length;
    bool chunked = false;
    bool tooLarge = false;
    for (std::size_t line = head.find('\n'); line != std::string_view::npos; line = head.find('\n', line + 1)) {
        const std::string_view rest = head.substr(line + 1);
        if (startsWithNoCase(rest, "transfer-encoding:")) {
            const std::string_view value = rest.substr(0, rest.find('\n'));
            for (std::size_t i = 0; i + 7 <= value.size(); ++i) {
                if (startsWithNoCase(value.substr(i), "chunked"))
                    chunked = true;
            }
            continue;
        }
        if (!startsWithNoCase(rest, "content-length:") || length)
            continue;
        std::size_t i = std::strlen("content-length:");
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t'))
            ++i;
        std::size_t value = 0;
        bool digits = false;
        for (; i < rest.size() && rest[i] >= '0' && rest[i] <= '9' && !tooLarge; ++i) {
            digits = true;
            value = value * 10 + std::size_t(rest[i] - '0');
            tooLarge = value > m_options.payloadMax;
        }
        if (!digits)
            return true; // the parser refuses it
        length = value;
    }
    bool waiting = false;
    if (chunked) {
        const Body body = chunkedBody(std::string_view(c.buffer).substr(end), m_options.payloadMax);
        tooLarge = body == Body::tooLarge;
        waiting = body == Body::waiting;
    } else if (!tooLarge) {
        waiting = length && c.buffer.size() < end + *length;
    }
    if (!waiting && !tooLarge)
        return true;
    // A body that is still coming is waited for only when the service wants
    // it: an upload without a valid token would hold a connection for the
    // whole reading deadline to be refused at its end. One beyond the bound
    // is never read: it is refused as soon as its head is here, as
    // unauthorised without a valid token and as too large with one.
    if (m_options.admitsBody && !c.bodyAdmitted)
        c.bodyAdmitted = m_options.admitsBody(head);
    const bool admitted = c.bodyAdmitted.value_or(true);
    if (admitted && !tooLarge)
        return false;
    if (refusal)
        *refusal = admitted ? Refusal::tooLarge : Refusal::unadmitted;
    return true;
}

ReadyRequest ConnectionHub::takeRequest(Connection &c, Refusal refusal) const
{
    if (refusal == Refusal::unadmitted)
        c.buffer = headWithLength(c.buffer, headEnd(c.buffer), 0);
    else if (refusal == Refusal::tooLarge)
        c.buffer = headWithLength(c.buffer, headEnd(c.buffer), m_options.payloadMax + 1);
    ReadyRequest request { c.fd, std::move(c.buffer), c.since + m_options.requestDeadline, c.served,
        refusal != Refusal::none };
    c.buffer.clear();
    c.bodyAdmitted.reset();
    return request;
}

void ConnectionHub::startClosing(Connection &c)
{
    ::shutdown(c.fd, SHUT_WR);
    c.closing = true;
    c.requestStarted = false;
    c.buffer.clear();
    c.buffer.shrink_to_fit();
    c.since = Clock::now();
}

void ConnectionHub::pollLoop()
{
    std::vector<Connection> connections;
    std::vector<pollfd> fds;
    char chunk[16 * 1024];
    for (;;) {
        std::vector<ReadyRequest> ready;
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                break;
            for (Connection &c : m_arriving) {
                if (connections.size() >= m_options.maxConnections)
                    ::close(c.fd);
                else
                    connections.push_back(std::move(c));
            }
            m_arriving.clear();
        }

        const auto now = Clock::now();
        auto limitOf = [this](const Connection &c) {
            if (c.closing)
                return c.since + m_options.lingerTime;
            return c.since + (c.requestStarted ? m_options.requestDeadline : m_options.idleTimeout);
        };
        // A connection that came back with the start of its next request
        // may hold all of it already.
        auto arrived = [&](Connection &c) {
            Refusal refusal = Refusal::none;
            if (!c.requestStarted || !requestArrived(c, &refusal))
                return false;
            ready.push_back(takeRequest(c, refusal));
            return true;
        };
        std::erase_if(connections, arrived);

        auto wait = std::chrono::milliseconds(1000);
        fds.clear();
        fds.push_back(pollfd { m_wakeFd, POLLIN, 0 });
        for (const Connection &c : connections) {
            fds.push_back(pollfd { c.fd, POLLIN, 0 });
            wait = std::min(wait,
                std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(limitOf(c) - now)
                        + std::chrono::milliseconds(1)));
        }
        if (!ready.empty()) {
            std::lock_guard lock(m_mutex);
            for (ReadyRequest &r : ready)
                m_ready.push_back(std::move(r));
            m_readyChanged.notify_all();
            continue;
        }

        if (::poll(fds.data(), fds.size(), int(wait.count())) < 0 && errno != EINTR)
            break;
        if (fds[0].revents) {
            std::uint64_t count = 0;
            [[maybe_unused]] const auto got = ::read(m_wakeFd, &count, sizeof count);
        }

        const auto after = Clock::now();
        std::vector<bool> drop(connections.size(), false);
        for (std::size_t i = 0; i < connections.size(); ++i) {
            Connection &c = connections[i];
            const pollfd &p = fds[i + 1];
            if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
                // At most a few chunks per turn, so one fast sender cannot
                // starve the rest.
                for (int round = 0; round < 8; ++round) {
                    const ssize_t got = ::recv(c.fd, chunk, sizeof chunk, 0);
                    if (got > 0 && c.closing)
                        continue; // dropped
                    if (got > 0) {
                        if (!c.requestStarted) {
                            c.requestStarted = true;
                            c.since = after;
                        }
                        c.buffer.append(chunk, std::size_t(got));
                        if (requestArrived(c))
                            break;
                        continue;
                    }
                    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
                        break;
                    drop[i] = true; // closed by the client, or failed
                    break;
                }
            }
            if (drop[i])
                continue;
            Refusal refusal = Refusal::none;
            if (c.requestStarted && requestArrived(c, &refusal)) {
                ready.push_back(takeRequest(c, refusal));
                c.fd = -1;
                drop[i] = true;
            } else if (after >= limitOf(c)) {
                if (c.requestStarted && !m_options.deadlineAnswer.empty() && headEnd(c.buffer) != std::string::npos) {
                    // An upload that missed its deadline is told so. The
                    // answer is small: the socket's buffer takes it whole.
                    [[maybe_unused]] const auto sent = ::send(c.fd, m_options.deadlineAnswer.data(),
                        m_options.deadlineAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    startClosing(c);
                } else {
                    drop[i] = true; // idle too long, the request missed its deadline, or closed
                }
            }
        }
        std::size_t index = 0;
        std::erase_if(connections, [&](const Connection &c) {
            const bool gone = drop[index++];
            if (gone && c.fd >= 0)
                closeConnection(c.fd);
            return gone;
        });
        if (!ready.empty()) {
            std::lock_guard lock(m_mutex);
            for (ReadyRequest &r : ready)
                m_ready.push_back(std::move(r));
            m_readyChanged.notify_all();
        }
    }
    for (const Connection &c : connections)
        closeConnection(c.fd);
}

void ConnectionHub::workerLoop()
{
    for (;;) {
        ReadyRequest request;
        {
            std::unique_lock lock(m_mutex);
            m_readyChanged.wait(lock, [this] { return m_stopping || !m_ready.empty(); });
            if (m_stopping)
                return;
            request = std::move(m_ready.front());
            m_ready.pop_front();
            m_busy.push_back(request.fd);
        }
        bool keep = false;
        try {
            keep = m_serve(request, request.refused || request.served + 1 >= m_options.maxRequestsPerConnection);
        } catch (...) {
            keep = false;
        }
        std::lock_guard lock(m_mutex);
        std::erase(m_busy, request.fd);
        if (keep && !request.refused && !m_stopping) {
            const bool started = !request.buffered.empty();
            m_arriving.push_back(
                Connection { request.fd, std::move(request.buffered), Clock::now(), started, request.served + 1 });
            wake();
        } else if (request.refused && !m_stopping) {
            // The rest of a refused body may still be coming: closing on it
            // would reset the connection, and the client could lose the answer.
            Connection c { request.fd, {}, Clock::now(), false, request.served + 1 };
            startClosing(c);
            m_arriving.push_back(std::move(c));
            wake();
        } else {
            ::close(request.fd);
        }
    }
}

} // namespace quarn::service
