/*
 * Runs one HTTP/1.1 request over a socket of its own and parses the answer without Qt's network
 * access manager. start checks the URL, starts the deadline timer and connects over TCP or TLS.
 * send writes the request once the connection is ready, and readAvailable passes the arriving
 * bytes to feed. feed is a state machine over m_phase: the head first, then a body framed by
 * length, by chunks or by the connection's close. It enforces the head, line and body bounds and
 * settles the outcome through finish, which keeps only the first outcome, stops the timer, drops
 * the body unless answered, aborts the socket and emits finished.
 */
#include "api/httpexchange.h"

#include <QNetworkReply>
#include <QTcpSocket>
#include <QtNetwork/qtnetworkglobal.h>
#if QT_CONFIG(ssl)
#include <QSslSocket>
#endif

#include <algorithm>
#include <utility>

namespace quarn {

namespace {

/// What a socket reads from the system at most before it is emptied here.
constexpr qint64 kSocketBufferBytes = qint64(1) << 20;
/// A line of chunk framing: a size with its extensions, or a trailer field.
constexpr qsizetype kMaximumLineBytes = 4096;

// Gives socket errors the QNetworkReply codes callers handle; any error not listed becomes
// UnknownNetworkError.
QNetworkReply::NetworkError networkError(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QNetworkReply::ConnectionRefusedError;
    case QAbstractSocket::RemoteHostClosedError:
        return QNetworkReply::RemoteHostClosedError;
    case QAbstractSocket::HostNotFoundError:
        return QNetworkReply::HostNotFoundError;
    case QAbstractSocket::SocketTimeoutError:
        return QNetworkReply::TimeoutError;
    case QAbstractSocket::SslHandshakeFailedError:
        return QNetworkReply::SslHandshakeFailedError;
    case QAbstractSocket::ProxyConnectionRefusedError:
        return QNetworkReply::ProxyConnectionRefusedError;
    case QAbstractSocket::ProxyConnectionClosedError:
        return QNetworkReply::ProxyConnectionClosedError;
    case QAbstractSocket::ProxyNotFoundError:
        return QNetworkReply::ProxyNotFoundError;
    case QAbstractSocket::ProxyConnectionTimeoutError:
        return QNetworkReply::ProxyTimeoutError;
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    default:
        return QNetworkReply::UnknownNetworkError;
    }
}

/// Where the head in `buffer` ends (after its empty line), searching from
/// `from`, or -1. Lines may end in CRLF or LF.
qsizetype headEnd(const QByteArray &buffer, qsizetype from)
{
    // From each LF, skips an optional CR and checks for a second LF. For "A\r\n\r\n" the LF is at
    // index 2, index 3 is CR, index 4 is LF, so 5 is returned: the whole head's length.
    for (qsizetype i = buffer.indexOf('\n', from); i >= 0; i = buffer.indexOf('\n', i + 1)) {
        qsizetype next = i + 1;
        if (next < buffer.size() && buffer.at(next) == '\r')
            ++next;
        if (next < buffer.size() && buffer.at(next) == '\n')
            return next + 1;
    }
    return -1;
}

// Trimmed ASCII digits only; signs, hex or an empty value give nullopt. The cap of 18 digits keeps
// value * 10 within qint64.
std::optional<qint64> parseLength(QByteArrayView text)
{
    text = text.trimmed();
    if (text.isEmpty() || text.size() > 18)
        return std::nullopt;
    qint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

} // namespace

// The timer fires once and settles the exchange as timedOut, which closes the socket through
// finish.
HttpExchange::HttpExchange(Request request, Limits limits, QObject *parent)
    : QObject(parent)
    , m_request(std::move(request))
    , m_limits(limits)
{
    m_deadline.setSingleShot(true);
    connect(&m_deadline, &QTimer::timeout, this, [this] { finish(Outcome::timedOut); });
}

// Disconnected before abort, so the signals abort raises do not reach this object while it is
// destroyed.
HttpExchange::~HttpExchange()
{
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

bool HttpExchange::isConnectionOpen() const
{
    return m_socket && m_socket->state() != QAbstractSocket::UnconnectedState;
}

// A URL that is invalid, has no host or is neither http nor https fails without a socket; finished
// then comes through the event loop, not from inside start.
void HttpExchange::start()
{
    const QUrl &url = m_request.url;
    const bool tls = url.scheme() == QLatin1String("https");
    if (!url.isValid() || url.host().isEmpty() || (!tls && url.scheme() != QLatin1String("http"))) {
        m_errorCode = QNetworkReply::ProtocolUnknownError;
        m_errorString = QStringLiteral("Unsupported URL: %1").arg(url.toString());
        m_outcome = Outcome::transportFailure;
        QMetaObject::invokeMethod(this, &HttpExchange::finished, Qt::QueuedConnection);
        return;
    }
    // Started before connecting, so name lookup, connecting and the TLS handshake all count
    // against the deadline.
    m_deadline.start(m_limits.deadline);
    // port() gives the scheme's default when the URL names none.
    const quint16 port = quint16(url.port(tls ? 443 : 80));
#if QT_CONFIG(ssl)
    if (tls) {
        auto *socket = new QSslSocket;
        m_socket.reset(socket);
        // Over TLS the request is written only after the handshake; over plain TCP, once
        // connected.
        connect(socket, &QSslSocket::encrypted, this, &HttpExchange::send);
    }
#endif
    if (!m_socket) {
        m_socket = std::make_unique<QTcpSocket>();
        if (!tls)
            connect(m_socket.get(), &QAbstractSocket::connected, this, &HttpExchange::send);
    }
    // The socket buffers at most 1 MiB before readAvailable drains it, so memory stays bounded
    // even under a flood.
    m_socket->setReadBufferSize(kSocketBufferBytes);
    connect(m_socket.get(), &QIODevice::readyRead, this, &HttpExchange::readAvailable);
    connect(m_socket.get(), &QAbstractSocket::disconnected, this, &HttpExchange::connectionEnded);
    // A remote close reported as an error is handled as the end of the connection, so an answer
    // framed by the close can still complete.
    connect(m_socket.get(), &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError error) {
        if (error == QAbstractSocket::RemoteHostClosedError) {
            connectionEnded();
            return;
        }
        fail(networkError(error), m_socket->errorString());
    });
#if QT_CONFIG(ssl)
    if (tls) {
        static_cast<QSslSocket *>(m_socket.get())->connectToHostEncrypted(url.host(), port);
        return;
    }
#endif
    // Reached only when Qt was built without TLS support: an https URL then fails as
    // ProtocolUnknownError.
    if (tls) {
        fail(QNetworkReply::ProtocolUnknownError, QStringLiteral("TLS is not available"));
        return;
    }
    m_socket->connectToHost(url.host(), port);
}

// Giving up is recorded as a timeout; finish also closes the socket.
void HttpExchange::giveUp()
{
    finish(Outcome::timedOut);
}

void HttpExchange::send()
{
    const QUrl &url = m_request.url;
    // Only the path and query are sent as the target; an empty path becomes "/".
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (!target.startsWith('/'))
        target.prepend('/');
    QByteArray host = url.host(QUrl::FullyEncoded).toUtf8();
    // An IPv6 literal is bracketed in Host, and a port is added only when the URL names one.
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() >= 0)
        host += ':' + QByteArray::number(url.port());

    QByteArray head = m_request.method + ' ' + target + " HTTP/1.1\r\nHost: " + host + "\r\n";
    for (const auto &[name, value] : std::as_const(m_request.headers))
        head += name + ": " + value + "\r\n";
    if (m_request.body)
        head += "Content-Length: " + QByteArray::number(m_request.body->size()) + "\r\n";
    // Each connection carries only this request, which lets a body framed by the close end there.
    head += "Connection: close\r\n\r\n";
    m_socket->write(head);
    if (m_request.body)
        m_socket->write(*m_request.body);
}

void HttpExchange::readAvailable()
{
    // Reads in 16 KiB pieces and stops once the outcome is settled, so no byte after it is parsed.
    while (!isFinished() && m_socket->bytesAvailable() > 0) {
        char chunk[16 * 1024];
        const qint64 got = m_socket->read(chunk, sizeof chunk);
        if (got <= 0)
            break;
        feed(QByteArrayView(chunk, got));
    }
}

// The close can arrive with bytes still unread, so they are parsed first. A close ends the answer
// only in the untilClose phase; in any other phase the answer was cut short.
void HttpExchange::connectionEnded()
{
    if (isFinished())
        return;
    readAvailable();
    if (isFinished())
        return;
    if (m_phase == Phase::untilClose) {
        finish(Outcome::answered);
        return;
    }
    fail(QNetworkReply::RemoteHostClosedError,
        m_socket->error() == QAbstractSocket::RemoteHostClosedError ? m_socket->errorString()
                                                                    : QStringLiteral("Connection closed"));
}

void HttpExchange::feed(QByteArrayView data)
{
    while (!data.isEmpty() && !isFinished()) {
        switch (m_phase) {
        case Phase::head: {
            const qsizetype before = m_head.size();
            // Takes at most one byte beyond the head bound, so going over it can be detected. With
            // a bound of 8192 and 8000 bytes held, at most 193 are taken.
            const qsizetype room = qsizetype(m_limits.maximumHeadBytes) + 1 - before;
            const QByteArrayView taken = data.first(std::min(data.size(), room));
            m_head.append(taken);
            // Searching resumes two bytes back because the blank line can straddle two reads:
            // "\r\n" ends one read and "\r\n" begins the next.
            const qsizetype end = headEnd(m_head, std::max<qsizetype>(0, before - 2));
            if (end < 0) {
                if (m_head.size() > m_limits.maximumHeadBytes) {
                    finish(Outcome::unreadable);
                    return;
                }
                data = data.sliced(taken.size());
                break;
            }
            // end - before is how much of this data belongs to the head; the rest is the body's
            // start, which the loop parses next.
            data = data.sliced(end - before);
            const QByteArray head = m_head.left(end);
            m_head.clear();
            if (!beginBody(head))
                return;
            break;
        }
        case Phase::length: {
            // Never takes more than the declared length; bytes beyond it are not part of the body.
            const qsizetype n = qsizetype(std::min<qint64>(data.size(), m_remaining));
            if (!appendBody(data.first(n)))
                return;
            data = data.sliced(n);
            m_remaining -= n;
            if (m_remaining == 0)
                finish(Outcome::answered);
            break;
        }
        case Phase::untilClose:
            if (!appendBody(data))
                return;
            data = {};
            break;
        case Phase::chunkSize: {
            const std::optional<QByteArray> line = takeLine(data);
            // An incomplete line stays in m_line and all of data has been consumed, so the loop
            // ends until more arrives.
            if (!line)
                break;
            QByteArrayView size = QByteArrayView(*line);
            const qsizetype extension = size.indexOf(';');
            if (extension >= 0)
                size = size.first(extension);
            size = size.trimmed();
            bool ok = false;
            // Hex size, capped at 15 digits so it fits in qint64; extensions after ';' are
            // ignored. For "1a;x=y" the size is 26.
            const qint64 value = size.size() <= 15 ? QByteArray(size.data(), size.size()).toLongLong(&ok, 16) : 0;
            if (!ok || value < 0) {
                finish(Outcome::unreadable);
                return;
            }
            // Checked against the declared size before the chunk's bytes arrive.
            if (m_body.size() + value > m_limits.maximumBodyBytes) {
                finish(Outcome::tooLarge);
                return;
            }
            m_remaining = value;
            // A zero size ends the chunks; trailer lines follow until an empty one.
            m_phase = value == 0 ? Phase::trailer : Phase::chunkData;
            break;
        }
        case Phase::chunkData: {
            const qsizetype n = qsizetype(std::min<qint64>(data.size(), m_remaining));
            if (!appendBody(data.first(n)))
                return;
            data = data.sliced(n);
            m_remaining -= n;
            if (m_remaining == 0)
                m_phase = Phase::chunkDataEnd;
            break;
        }
        case Phase::chunkDataEnd: {
            const std::optional<QByteArray> line = takeLine(data);
            if (!line)
                break;
            // Chunk data must be followed directly by an empty line.
            if (!line->isEmpty()) {
                finish(Outcome::unreadable);
                return;
            }
            m_phase = Phase::chunkSize;
            break;
        }
        case Phase::trailer: {
            const std::optional<QByteArray> line = takeLine(data);
            if (!line)
                break;
            // Trailer lines together count against the head bound.
            m_trailerBytes += line->size();
            if (m_trailerBytes > m_limits.maximumHeadBytes)
                finish(Outcome::unreadable);
            else if (line->isEmpty())
                finish(Outcome::answered);
            break;
        }
        }
    }
}

// Gathers a line across reads. Over 4096 bytes it fails even before its LF arrives; the LF and an
// optional CR are stripped.
std::optional<QByteArray> HttpExchange::takeLine(QByteArrayView &data)
{
    const qsizetype end = data.indexOf('\n');
    const qsizetype taken = end < 0 ? data.size() : end + 1;
    m_line.append(data.first(taken));
    data = data.sliced(taken);
    if (m_line.size() > kMaximumLineBytes) {
        finish(Outcome::unreadable);
        return std::nullopt;
    }
    if (end < 0)
        return std::nullopt;
    QByteArray line = std::exchange(m_line, {});
    line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

// Returns false once the exchange is settled. "HTTP/1.1 200 OK" has a space at index 8, the status
// at 9 to 11, and a space or the end at 12.
bool HttpExchange::beginBody(const QByteArray &head)
{
    const QList<QByteArray> lines = head.split('\n');
    const QByteArray statusLine = lines.value(0).trimmed();
    // "HTTP/1.x 200 Reason"
    if (!statusLine.startsWith("HTTP/1.") || statusLine.size() < 12 || statusLine.at(8) != ' '
        || (statusLine.size() > 12 && statusLine.at(12) != ' ')) {
        finish(Outcome::unreadable);
        return false;
    }
    bool ok = false;
    const int status = statusLine.mid(9, 3).toInt(&ok);
    if (!ok || status < 100 || status > 599) {
        finish(Outcome::unreadable);
        return false;
    }

    std::optional<qint64> length;
    bool chunked = false;
    bool framedByEncoding = false;
    bool compressed = false;
    // Lines with no colon are skipped; names and values are lowercased; a repeated Content-Length
    // must match the first.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed().toLower();
        if (name == "content-length") {
            const std::optional<qint64> declared = parseLength(value);
            if (!declared || (length && *length != *declared)) {
                finish(Outcome::unreadable);
                return false;
            }
            length = declared;
        } else if (name == "transfer-encoding") {
            framedByEncoding = true;
            // Chunked only when it is the last coding; any other transfer coding is read until the
            // close.
            chunked = value.endsWith("chunked");
        } else if (name == "content-encoding") {
            compressed = !value.isEmpty() && value != "identity";
        }
    }

    // An interim answer; the real one follows.
    if (status < 200 && status != 101)
        return true;
    // Only a final status (or 101) gets here. After an interim one the phase stays head, so the
    // next head is parsed from the bytes that follow.
    m_status = status;
    // The body of a refused token says nothing the caller uses.
    if (status == 204 || status == 304 || status == 401 || status == 403 || m_request.method == "HEAD") {
        // No body is read; the answer is complete with an empty body.
        finish(Outcome::answered);
        return false;
    }
    // Nothing compressed was asked for: what came is unreadable here.
    if (compressed) {
        finish(Outcome::unreadable);
        return false;
    }
    // Transfer-Encoding takes precedence over any Content-Length.
    if (framedByEncoding) {
        m_phase = chunked ? Phase::chunkSize : Phase::untilClose;
        return true;
    }
    if (length) {
        if (*length > m_limits.maximumBodyBytes) {
            finish(Outcome::tooLarge);
            return false;
        }
        // Safe to reserve: the length was checked against the body bound just above.
        m_body.reserve(qsizetype(*length));
        m_remaining = *length;
        m_phase = Phase::length;
        if (m_remaining == 0) {
            finish(Outcome::answered);
            return false;
        }
        return true;
    }
    // With no framing at all, the body runs until the connection closes.
    m_phase = Phase::untilClose;
    return true;
}

// Fails as tooLarge before appending, so the body never exceeds the bound.
bool HttpExchange::appendBody(QByteArrayView data)
{
    if (m_body.size() + data.size() > m_limits.maximumBodyBytes) {
        finish(Outcome::tooLarge);
        return false;
    }
    m_body.append(data);
    return true;
}

// Ignored once settled, so a socket error after a complete answer leaves its outcome unchanged.
void HttpExchange::fail(int code, const QString &message)
{
    if (isFinished())
        return;
    m_errorCode = code;
    m_errorString = message;
    finish(Outcome::transportFailure);
}

// The first outcome wins. Disconnecting before abort keeps abort's disconnected and error signals
// from calling back into this exchange.
void HttpExchange::finish(Outcome outcome)
{
    if (isFinished())
        return;
    m_outcome = outcome;
    m_deadline.stop();
    if (outcome != Outcome::answered) {
        m_body.clear();
        m_body.squeeze();
    }
    m_head.clear();
    m_head.squeeze();
    if (m_socket) {
        // Closed at once: nothing more is read or waited for.
        m_socket->disconnect(this);
        m_socket->abort();
    }
    Q_EMIT finished();
}

} // namespace quarn
