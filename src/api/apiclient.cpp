#include "api/apiclient.h"

#include "api/httpexchange.h"

#include "core/async.h"
#include "core/error.h"
#include "model/json.h"
#include "model/mailtime.h"
#include "quarn/config.h"

#include <QCoroSignal>
#include <QHashFunctions>
#include <QNetworkReply>
#include <QThreadPool>
#include <QUrlQuery>

#include <algorithm>
#include <memory>
#include <optional>

namespace quarn {

using nlohmann::ordered_json;

namespace {

/// The digest a state answer is remembered by: 64 bits, seeded per process.
size_t bodyDigest(const QByteArray &body)
{
    return qHash(QByteArrayView(body), QHashSeed::globalSeed());
}

// Unreserved characters stay as they are anyway; these are the rest of the
// characters allowed in a URL path. "/" is among them, so an identifier that
// contains one splits the path.
const QByteArray kPathAllowedExtras = QByteArrayLiteral("!$&'()*+,;=:@/");

QByteArray encodeIdentifier(const QString &identifier)
{
    // Qt normalises the path before sending, even percent-encoded dots: "."
    // and ".." segments are resolved, so an identifier holding them would
    // address another resource (a reply to "../x" goes elsewhere on the
    // service, token included), and Qt 6.4 also drops two-character segments
    // such as ".c" in mid-path. No identifier the service hands out and no
    // valid address has a segment that begins with a dot; one that does is
    // refused before anything is sent.
    for (const QStringView segment : QStringView(identifier).split(u'/')) {
        if (segment.startsWith(u'.'))
            throw EncodeError(
                QStringLiteral("identifier with a path segment that begins with a dot: %1").arg(identifier));
    }
    return QUrl::toPercentEncoding(identifier, kPathAllowedExtras);
}

// `encodedPath` begins with "/" and is already percent-encoded; it is taken
// as it is, so an encoded "%" is not encoded a second time.
QUrl endpoint(const QUrl &base, const QByteArray &encodedPath)
{
    QString basePath = base.path(QUrl::FullyEncoded);
    if (basePath.endsWith(u'/'))
        basePath.chop(1);
    QUrl url = base;
    url.setPath(basePath + QString::fromLatin1(encodedPath), QUrl::TolerantMode);
    return url;
}

QUrl withQuery(QUrl url, const QString &name, const QString &value)
{
    QUrlQuery query;
    query.addQueryItem(name, value);
    url.setQuery(query);
    return url;
}

QByteArray conversationPath(const QString &id, const char *suffix = "")
{
    return QByteArrayLiteral("/api/conversations/") + encodeIdentifier(id) + QByteArray(suffix);
}

struct Answer
{
    int status = 0;
    QByteArray body;
};

// The network stack writes header values as they are, so a CR or LF in a
// token would end the Authorization header and start another of the token's
// choosing. No valid token holds a control character; the service would
// reject it, so it is refused here as unauthorized, before anything is sent.
bool isSendableToken(const QString &token)
{
    return std::none_of(
        token.cbegin(), token.cend(), [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

/// Deletes an exchange once control is back in the event loop: the request's
/// coroutine resumes from within the exchange's own signal. Should the
/// coroutine end before the exchange did (its frame destroyed while it
/// waits), the exchange is given up first and its connection closed.
struct GiveUpLater
{
    void operator()(HttpExchange *exchange) const
    {
        // Nothing awaits it any more.
        exchange->blockSignals(true);
        exchange->giveUp();
        exchange->deleteLater();
    }
};

// Each request has a connection of its own, on this thread. Qt's network
// access manager was not fit for a service that misbehaves: it reads an
// answer on a thread of its own, which stays in its header parser for as
// long as bytes keep coming, and an abort is only a call queued to that very
// thread. The connection of an endless header was never closed, its thread
// never ended, and every later request of the manager waited behind it.
// Here a request that is given up closes its socket at once, and no request
// waits for another one's connection.
QCoro::Task<Answer> send(
    QUrl url, QByteArray method, std::optional<QByteArray> body, QString token, APIClient::Limits limits)
{
    if (!isSendableToken(token))
        throw MailAPIError::unauthorized();

    HttpExchange::Request request;
    request.url = url;
    request.method = std::move(method);
    request.headers = {
        { QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + token.toUtf8() },
        { QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json") },
    };
    if (body)
        request.headers.append({ QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/json") });
    request.body = std::move(body);
    HttpExchange::Limits bounds;
    bounds.deadline = limits.deadline;
    bounds.maximumBodyBytes = limits.maximumAnswerBytes;

    const std::unique_ptr<HttpExchange, GiveUpLater> exchange(new HttpExchange(std::move(request), bounds));
    exchange->start();
    if (!exchange->isFinished())
        co_await qCoro(exchange.get(), &HttpExchange::finished);

    switch (exchange->outcome()) {
    case HttpExchange::Outcome::answered:
        break;
    case HttpExchange::Outcome::tooLarge:
    case HttpExchange::Outcome::unreadable:
        throw MailAPIError::invalidResponse();
    case HttpExchange::Outcome::pending:
    case HttpExchange::Outcome::timedOut:
        throw PlatformError(APIClient::timeoutMessage(), int(QNetworkReply::TimeoutError));
    case HttpExchange::Outcome::transportFailure:
        throw PlatformError(exchange->errorString(), exchange->errorCode());
    }
    Answer answer;
    answer.status = exchange->status();
    answer.body = exchange->takeBody();
    Q_EMIT ServiceAnswers::ofThisThread()->answered(url, answer.status);
    co_return answer;
}

/// Answers at least this large are decoded off the main thread.
constexpr qsizetype kDecodeOnWorkerBytes = 64 * 1024;

QString errorMessage(const QByteArray &body)
{
    try {
        const auto error = decodeJson<APIErrorBody>(body);
        if (error.message)
            return *error.message;
        if (error.reason)
            return *error.reason;
        if (error.error)
            return *error.error;
    } catch (const DecodeError &) { }
    return QStringLiteral("通信に失敗しました。");
}

/// The body of a successful answer; an unauthorised or other failing status
/// is thrown as the error it stands for.
QCoro::Task<QByteArray> answerBody(
    QUrl url, QByteArray method, std::optional<QByteArray> body, QString token, APIClient::Limits limits)
{
    auto sending = send(std::move(url), std::move(method), std::move(body), std::move(token), limits);
    const Answer answer = co_await std::move(sending);
    if (answer.status == 401 || answer.status == 403)
        throw MailAPIError::unauthorized();
    if (answer.status < 200 || answer.status > 299)
        throw MailAPIError::server(answer.status, errorMessage(answer.body));
    co_return answer.body;
}

template<typename T> QCoro::Task<T> decodeBody(QByteArray body)
{
    if (body.size() < kDecodeOnWorkerBytes) {
        try {
            co_return decodeJson<T>(body);
        } catch (const DecodeError &) {
            throw MailAPIError::invalidResponse();
        }
    }
    // A large answer (the state of a big mailbox is megabytes) is decoded on
    // a worker, so that the window keeps drawing meanwhile; a small one is
    // not worth the hop between threads.
    auto job = [body] { return decodeJson<T>(body); };
    auto decoding = runOn(QThreadPool::globalInstance(), std::move(job));
    std::optional<T> decoded;
    try {
        decoded.emplace(co_await std::move(decoding));
    } catch (const DecodeError &) {
        throw MailAPIError::invalidResponse();
    }
    co_return std::move(*decoded);
}

template<typename T>
QCoro::Task<T> request(
    QUrl url, QByteArray method, std::optional<QByteArray> body, QString token, APIClient::Limits limits)
{
    auto receiving = answerBody(std::move(url), std::move(method), std::move(body), std::move(token), limits);
    const QByteArray answer = co_await std::move(receiving);
    auto decoding = decodeBody<T>(answer);
    co_return co_await std::move(decoding);
}

QByteArray jsonBody(const ordered_json &object)
{
    return dumpJson(object);
}

const QByteArray kGet = QByteArrayLiteral("GET");
const QByteArray kPost = QByteArrayLiteral("POST");
const QByteArray kPut = QByteArrayLiteral("PUT");

} // namespace

QUrl APIClient::productionBaseURL()
{
    static const QUrl url = [] {
        QUrl u(QString::fromUtf8(config::kBaseUrl), QUrl::StrictMode);
        Q_ASSERT_X(u.isValid() && !u.host().isEmpty(), "APIClient", "the configured base URL is not a valid origin");
        return u;
    }();
    return url;
}

APIClient::APIClient(QUrl baseURL, Limits limits)
    : m_baseURL(std::move(baseURL))
    , m_limits(limits)
{ }

QString APIClient::timeoutMessage()
{
    return QStringLiteral("サービスが時間内に応答しませんでした。しばらくしてからもう一度試してください。");
}

ServiceAnswers *ServiceAnswers::ofThisThread()
{
    thread_local const std::unique_ptr<ServiceAnswers> answers = std::make_unique<ServiceAnswers>();
    return answers.get();
}

// Each operation builds its URL and body before its first suspension (QCoro
// tasks start eagerly), so nothing refers to the client after that point.

QCoro::Task<MailState> APIClient::state(
    ConversationStatus status, QString token, std::shared_ptr<MailStateMemo> memo) const
{
    QUrl url = withQuery(endpoint(m_baseURL, "/api/state"), QStringLiteral("status"), rawValue(status));
    if (!memo)
        co_return co_await request<MailState>(std::move(url), kGet, std::nullopt, std::move(token), m_limits);

    auto receiving = answerBody(std::move(url), kGet, std::nullopt, std::move(token), m_limits);
    const QByteArray body = co_await std::move(receiving);
    // Returned as a copy made here: QCoro's promise moves from any lvalue
    // handed to co_return that is not const, which would empty the memo.
    const size_t digest = bodyDigest(body);
    if (memo->state && body.size() == memo->bodySize && digest == memo->bodyDigest)
        co_return MailState(*memo->state);
    auto decoding = decodeBody<MailState>(body);
    MailState decoded = co_await std::move(decoding);
    memo->bodySize = body.size();
    memo->bodyDigest = digest;
    memo->state = decoded;
    co_return decoded;
}

QCoro::Task<ConversationDetail> APIClient::conversation(QString id, QString token) const
{
    QUrl url = endpoint(m_baseURL, conversationPath(id));
    co_return co_await request<ConversationDetail>(std::move(url), kGet, std::nullopt, std::move(token), m_limits);
}

QCoro::Task<PeopleResponse> APIClient::people(QString token) const
{
    QUrl url = endpoint(m_baseURL, "/api/people");
    co_return co_await request<PeopleResponse>(std::move(url), kGet, std::nullopt, std::move(token), m_limits);
}

QCoro::Task<PersonTimeline> APIClient::personTimeline(QString email, std::optional<qint64> before, QString token) const
{
    QUrl url = endpoint(m_baseURL, QByteArrayLiteral("/api/people/") + encodeIdentifier(email) + "/timeline");
    if (before)
        url = withQuery(std::move(url), QStringLiteral("before"), QString::number(*before));
    co_return co_await request<PersonTimeline>(std::move(url), kGet, std::nullopt, std::move(token), m_limits);
}

QCoro::Task<ConversationMutationResponse> APIClient::reply(QString conversationID, QString body, QString token) const
{
    QUrl url = endpoint(m_baseURL, conversationPath(conversationID, "/messages"));
    ordered_json object = ordered_json::object();
    object["body"] = toJson(body);
    co_return co_await request<ConversationMutationResponse>(
        std::move(url), kPost, jsonBody(object), std::move(token), m_limits);
}

QCoro::Task<OkResponse> APIClient::setStatus(ConversationStatus status, QString conversationID, QString token) const
{
    QUrl url = endpoint(m_baseURL, conversationPath(conversationID, "/status"));
    ordered_json object = ordered_json::object();
    object["status"] = toJson(status);
    co_return co_await request<OkResponse>(std::move(url), kPut, jsonBody(object), std::move(token), m_limits);
}

QCoro::Task<ConversationMutationResponse> APIClient::create(
    QStringList to, QString subject, QString body, std::optional<QDateTime> scheduledFor, QString token) const
{
    QUrl url = endpoint(m_baseURL, "/api/conversations");
    ordered_json object = ordered_json::object();
    object["to"] = toJson(QList<QString>(to));
    object["subject"] = toJson(subject);
    object["body"] = toJson(body);
    if (scheduledFor) {
        if (!scheduledFor->isValid())
            throw EncodeError(QStringLiteral("scheduledFor is not a valid date"));
        object["scheduledFor"] = toJson(timeFromDate(*scheduledFor));
    }
    co_return co_await request<ConversationMutationResponse>(
        std::move(url), kPost, jsonBody(object), std::move(token), m_limits);
}

QCoro::Task<MailboxResponse> APIClient::claimMailbox(QString localPart, QString displayName, QString token) const
{
    QUrl url = endpoint(m_baseURL, "/api/mailbox");
    ordered_json object = ordered_json::object();
    object["localPart"] = toJson(localPart);
    object["displayName"] = toJson(displayName);
    co_return co_await request<MailboxResponse>(std::move(url), kPost, jsonBody(object), std::move(token), m_limits);
}

QCoro::Task<AiStartResponse> APIClient::startAI(QString conversationID, QString token) const
{
    QUrl url = endpoint(m_baseURL, conversationPath(conversationID, "/ai/start"));
    co_return co_await request<AiStartResponse>(
        std::move(url), kPost, QByteArrayLiteral("{}"), std::move(token), m_limits);
}

QCoro::Task<AiCompleteResponse> APIClient::completeAI(
    QString conversationID, QString jobID, AiInsight insight, QString token) const
{
    QUrl url = endpoint(m_baseURL, conversationPath(conversationID, "/ai/complete"));
    ordered_json object = ordered_json::object();
    object["jobId"] = toJson(jobID);
    object["summary"] = toJson(insight.summary);
    if (insight.request)
        object["request"] = toJson(*insight.request);
    if (insight.deadline)
        object["deadline"] = toJson(*insight.deadline);
    object["suggestedStatus"] = toJson(insight.suggestedStatus);
    if (insight.draft)
        object["draft"] = toJson(*insight.draft);
    object["risk"] = toJson(insight.risk);
    co_return co_await request<AiCompleteResponse>(std::move(url), kPost, jsonBody(object), std::move(token), m_limits);
}

QCoro::Task<void> APIClient::failAI(QString conversationID, QString jobID, QString errorCode, QString token) const
{
    QUrl url = endpoint(m_baseURL, conversationPath(conversationID, "/ai/fail"));
    ordered_json object = ordered_json::object();
    object["jobId"] = toJson(jobID);
    object["errorCode"] = toJson(errorCode);
    (void)co_await request<OkResponse>(std::move(url), kPost, jsonBody(object), std::move(token), m_limits);
}

} // namespace quarn
