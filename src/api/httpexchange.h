#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

class QAbstractSocket;

namespace quarn {

/// One HTTP/1.1 request and its answer over a connection of its own, on the
/// thread that made the exchange: no network thread, no connection shared
/// with another request. The connection is closed as soon as the exchange
/// ends, whichever way, so a peer that stops answering, or answers without
/// end, holds nothing once the exchange is given up.
///
/// The answer is read as it arrives and checked against the limits on the
/// way: a head longer than its bound or malformed, a body beyond its bound,
/// a compressed body (none is asked for) all end the exchange at once. Only
/// the identity and chunked framings of HTTP/1.1 are understood, which is
/// all a request that says "Connection: close" and asks for no compression
/// can get.
class HttpExchange : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QUrl url;
        QByteArray method;
        /// Sent as they are, after Host; Content-Length and Connection are added.
        QList<QPair<QByteArray, QByteArray>> headers;
        std::optional<QByteArray> body;
    };

    struct Limits
    {
        /// From start() to the answer's last byte.
        std::chrono::milliseconds deadline { 30'000 };
        qint64 maximumBodyBytes = qint64(64) << 20;
        /// The status line and header fields together.
        qint64 maximumHeadBytes = 64 * 1024;
    };

    enum class Outcome {
        pending,
        /// A whole answer: status() and body().
        answered,
        /// The answer's body went beyond its bound; nothing of it is kept.
        tooLarge,
        /// Not an HTTP answer this client can read.
        unreadable,
        /// The deadline passed first.
        timedOut,
        /// The connection failed or closed early: errorCode(), errorString().
        transportFailure,
    };

    HttpExchange(Request request, Limits limits, QObject *parent = nullptr);
    ~HttpExchange() override;

    /// Connects and sends. Emits finished() once, never from within start().
    void start();
    /// Ends the exchange now (it finishes as timed out) and closes its connection.
    void giveUp();

    [[nodiscard]] Outcome outcome() const { return m_outcome; }
    [[nodiscard]] bool isFinished() const { return m_outcome != Outcome::pending; }
    [[nodiscard]] int status() const { return m_status; }
    [[nodiscard]] QByteArray takeBody() { return std::exchange(m_body, {}); }
    /// QNetworkReply::NetworkError of a transport failure.
    [[nodiscard]] int errorCode() const { return m_errorCode; }
    [[nodiscard]] const QString &errorString() const { return m_errorString; }
    /// Whether the connection is still open (false once the exchange ended).
    [[nodiscard]] bool isConnectionOpen() const;

Q_SIGNALS:
    void finished();

private:
    enum class Phase { head, length, untilClose, chunkSize, chunkData, chunkDataEnd, trailer };

    void send();
    void readAvailable();
    void connectionEnded();
    void feed(QByteArrayView data);
    /// Interprets a complete head; false when the exchange ended on it.
    bool beginBody(const QByteArray &head);
    /// Adds `data` to the body within its bound; false when it went beyond.
    bool appendBody(QByteArrayView data);
    /// Collects one line of chunk framing in m_line; the line once complete
    /// (without its end), else none.
    std::optional<QByteArray> takeLine(QByteArrayView &data);
    void finish(Outcome outcome);
    void fail(int code, const QString &message);

    Request m_request;
    Limits m_limits;
    std::unique_ptr<QAbstractSocket> m_socket;
    QTimer m_deadline;
    Outcome m_outcome = Outcome::pending;
    Phase m_phase = Phase::head;
    QByteArray m_head;
    QByteArray m_line;
    qint64 m_trailerBytes = 0;
    qint64 m_remaining = 0;
    int m_status = 0;
    QByteArray m_body;
    int m_errorCode = 0;
    QString m_errorString;
};

} // namespace quarn
