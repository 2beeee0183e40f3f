/*
 * Runs an httplib server on the loopback address in a background thread. It records each request
 * and answers it from a first-in-first-out queue of scripted responses or, when that queue is
 * empty, from a handler, with 599 when there is neither. The constructor registers one catch-all
 * handler for each method, binds to a free port and starts the accept loop. That handler turns
 * httplib's request into a RecordedRequest, gets its answer from Impl::answerFor under the shared
 * mutex, and writes the answer back. The test thread reaches the same guarded state through
 * enqueue, setHandler, requests, lastRequest and reset, while forwardTo lets a handler relay a
 * recorded request to another loopback server.
 */
#include "support/scriptedhttpserver.h"

#include <httplib.h>

#include <QtGlobal>

#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace quarn::test {

// True even for a header sent with an empty value, because header() gives "" rather than null for
// any key it finds.
bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    return !header(name).isNull();
}

// Matches against the lower-cased name because the server stores every key in lower case; the scan
// stops at the first match, so a repeated header yields its first value, and a null value becomes
// "" so a header that is present never reads as absent.
QByteArray RecordedRequest::header(const QByteArray &name) const
{
    const QByteArray lower = name.toLower();
    for (const auto &[key, value] : headers) {
        if (key == lower)
            return value.isNull() ? QByteArray("") : value;
    }
    return {};
}

namespace {
QByteArray bytes(const std::string &s)
{
    return QByteArray(s.data(), qsizetype(s.size()));
}
} // namespace

// Only authorization and accept are copied as headers; the request's content-type is passed as the
// body type, defaulting to application/json, and any method other than GET, DELETE, PUT or PATCH
// (OPTIONS, for example) is sent as POST.
ScriptedResponse forwardTo(quint16 port, const RecordedRequest &request)
{
    httplib::Client client("127.0.0.1", port);
    // The target is already percent-encoded as received, so it must go out unchanged rather than
    // be encoded a second time.
    client.set_url_encode(false);
    client.set_connection_timeout(5);
    client.set_read_timeout(20);
    httplib::Headers headers;
    for (const char *name : { "authorization", "accept" }) {
        if (request.hasHeader(name))
            headers.emplace(name, request.header(name).toStdString());
    }
    const std::string target = request.target.toStdString();
    const std::string body = request.body.toStdString();
    QByteArray type = request.header("content-type");
    if (type.isEmpty())
        type = "application/json";
    httplib::Result result = request.method == "GET" ? client.Get(target, headers)
        : request.method == "DELETE"                 ? client.Delete(target, headers, body, type.toStdString())
        : request.method == "PUT"                    ? client.Put(target, headers, body, type.toStdString())
        : request.method == "PATCH"                  ? client.Patch(target, headers, body, type.toStdString())
                                                     : client.Post(target, headers, body, type.toStdString());
    // No result means no response arrived (refused connection or timeout); the empty contentType
    // and body make the server send 599 with no body at all.
    if (!result)
        return ScriptedResponse { 599, {}, {}, {}, {} };
    ScriptedResponse answer;
    answer.status = result->status;
    answer.body = bytes(result->body);
    // Of the forwarded answer's headers only Content-Type is kept.
    answer.contentType = bytes(result->get_header_value("Content-Type"));
    return answer;
}

struct ScriptedHttpServer::Impl
{
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    QList<RecordedRequest> requests;
    std::deque<ScriptedResponse> queue;
    Handler handler;

    // The request is recorded before the answer is chosen, and a queued answer wins over the
    // handler; the handler is copied out and called after the lock is released, so a handler that
    // calls enqueue or requests() does not deadlock on this non-recursive mutex.
    ScriptedResponse answerFor(const RecordedRequest &request)
    {
        Handler h;
        {
            std::lock_guard lock(mutex);
            requests.append(request);
            if (!queue.empty()) {
                ScriptedResponse r = std::move(queue.front());
                queue.pop_front();
                return r;
            }
            h = handler;
        }
        if (h)
            return h(request);
        return ScriptedResponse { 599, {}, {}, {}, {} };
    }
};

ScriptedHttpServer::ScriptedHttpServer()
    : d(std::make_unique<Impl>())
{
    // One handler for every path and method, so nothing is answered by
    // httplib's own 404 logic. (Its pre-routing hook would run before the
    // request body has been read.)
    const auto handler = [impl = d.get()](const httplib::Request &req, httplib::Response &res) {
        RecordedRequest r;
        r.method = bytes(req.method);
        r.target = bytes(req.target);
        // "/a?b=1" gives rawPath "/a" and rawQuery "b=1"; "/a" gives a null rawQuery.
        const qsizetype q = r.target.indexOf('?');
        r.rawPath = q < 0 ? r.target : r.target.left(q);
        r.rawQuery = q < 0 ? QByteArray() : r.target.mid(q + 1);
        // For "/a?" the slice after "?" is empty, and forcing "" keeps it non-null so it stays
        // distinct from a target with no "?".
        if (q >= 0 && r.rawQuery.isNull())
            r.rawQuery = QByteArray("");
        for (const auto &[key, value] : req.headers) {
            // httplib adds these for its own bookkeeping; they were not sent.
            if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT")
                continue;
            r.headers.append({ bytes(key).toLower(), bytes(value) });
        }
        r.body = bytes(req.body);

        const ScriptedResponse answer = impl->answerFor(r);
        // The sleep blocks this worker thread and its connection, not the accept loop.
        if (answer.delay.count() > 0)
            std::this_thread::sleep_for(answer.delay);
        res.status = answer.status;
        for (const auto &[key, value] : answer.headers)
            res.set_header(key.toStdString(), value.toStdString());
        // The 599 fallback, with empty type and body, sends no content; a body without a type goes
        // as application/octet-stream.
        if (!answer.contentType.isEmpty() || !answer.body.isEmpty())
            res.set_content(answer.body.toStdString(),
                answer.contentType.isEmpty() ? "application/octet-stream" : answer.contentType.toStdString());
    };
    // One request per connection: a kept-alive connection would hold a worker
    // in its read wait, and stop() in the destructor, for up to five seconds.
    d->server.set_keep_alive_max_count(1);
    // A regular expression that matches every path.
    const std::string anyPath = ".*";
    d->server.Get(anyPath, handler);
    d->server.Post(anyPath, handler);
    d->server.Put(anyPath, handler);
    d->server.Patch(anyPath, handler);
    d->server.Delete(anyPath, handler);
    d->server.Options(anyPath, handler);
    // Gives -1 on failure, which the check below turns into an exception.
    d->port = d->server.bind_to_any_port("127.0.0.1");
    if (d->port <= 0)
        throw std::runtime_error("scripted HTTP server could not bind to 127.0.0.1");
    // listen_after_bind runs the accept loop until stop() is called.
    d->thread = std::thread([impl = d.get()] { impl->server.listen_after_bind(); });
    // The socket already listens, so early connections wait in its backlog;
    // but stop() is a no-op until the accept loop runs, so the destructor
    // could otherwise wait forever on a server that starts after it.
    for (int i = 0; i < 5000 && !d->server.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedHttpServer::~ScriptedHttpServer()
{
    // The thread is joined before Impl is destroyed, so no handler can still be using the queue or
    // the mutex.
    d->server.stop();
    if (d->thread.joinable())
        d->thread.join();
}

quint16 ScriptedHttpServer::port() const
{
    return quint16(d->port);
}

QUrl ScriptedHttpServer::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(d->port));
}

void ScriptedHttpServer::enqueue(ScriptedResponse response)
{
    std::lock_guard lock(d->mutex);
    d->queue.push_back(std::move(response));
}

void ScriptedHttpServer::setHandler(Handler handler)
{
    std::lock_guard lock(d->mutex);
    d->handler = std::move(handler);
}

QList<RecordedRequest> ScriptedHttpServer::requests() const
{
    std::lock_guard lock(d->mutex);
    return d->requests;
}

std::optional<RecordedRequest> ScriptedHttpServer::lastRequest() const
{
    std::lock_guard lock(d->mutex);
    if (d->requests.isEmpty())
        return std::nullopt;
    return d->requests.last();
}

// The handler is kept; only recorded requests and queued answers go.
void ScriptedHttpServer::reset()
{
    std::lock_guard lock(d->mutex);
    d->requests.clear();
    d->queue.clear();
}

} // namespace quarn::test
