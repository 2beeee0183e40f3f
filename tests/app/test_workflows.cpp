// The model's workflows beyond start-up and reload: replies, status changes,
// new conversations, links, the hand-off to Orro, sign-in, token and
// address, person timelines and private AI conversations. The main roads run
// against the reference service and the Codex CLI double; answers the service
// never gives (a creation without status) come from a scripted service.

#include "ai/aiconversationstore.h"
#include "ai/codexrunnererror.h"
#include "api/apiclient.h"
#include "api/mailapierror.h"
#include "app/draftstore.h"
#include "appmodelharness.h"
#include "core/blocking.h"
#include "core/text.h"
#include "platform/filesecurity.h"
#include "support/referenceservice.h"

#include <QCoroNetworkReply>
#include <QDir>
#include <QFileInfo>
#include <QJSEngine>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStringDecoder>
#include <QTest>
#include <QTimeZone>
#include <QUrlQuery>

#include <algorithm>
#include <csignal>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace quarn;
using namespace quarn::testing;
using quarn::test::ReferenceService;

namespace {

// The address whose timeline the reference service's data holds. The tests expect three pages with
// 114 messages in all, and the oldest shown message belonging to a conversation already done.
const QString kSato = u"ken.sato@example.co.jp"_s;
// The alert after a sign-in that the browser declined, or whose callback carries a state the model
// did not issue. Both failedSignIn rows compare against it exactly.
const QString kSignInFailed = u"Quarnアカウントに接続できませんでした。もう一度試してください。"_s;
// The alert for an auth callback that arrives while no sign-in is pending. That covers a callback
// with none ever started, one reused after success, and a late one after a failure.
const QString kNoSignInPending = u"サインインを最初からやり直してください。"_s;

// Keeps the list's order, so a QCOMPARE against another list checks order as well as membership.
QStringList ids(const QList<ConversationListItem> &items)
{
    QStringList out;
    for (const ConversationListItem &c : items)
        out.append(c.id);
    return out;
}

// Also keeps order. The timeline tests compare it against service pages joined oldest page first,
// so a misplaced merge shows up even when no id is missing.
QStringList ids(const QList<PersonTimelineMessage> &messages)
{
    QStringList out;
    for (const PersonTimelineMessage &m : messages)
        out.append(m.id);
    return out;
}

// Builds a state answer for the scripted service, with a mailbox and a viewer filled in. The
// conversation list defaults to empty, so a route for a status with no list still gives the model
// a state to show.
MailState emptyState(ConversationStatus status, QList<ConversationListItem> conversations = {})
{
    MailState s;
    s.mailbox = Mailbox { u"me@quarn.local"_s, u"Me"_s };
    s.viewer = Viewer { u"user_1"_s, u"Me"_s, u"me@quarn.local"_s };
    s.status = status;
    s.conversations = std::move(conversations);
    return s;
}

// A minimal conversation detail for the scripted service's GET routes. The deep-link tests expect
// the model to select the list of the status this detail carries.
ConversationDetail detailWithId(const QString &id, ConversationStatus status)
{
    ConversationDetail d;
    d.id = id;
    d.subject = u"件名"_s;
    d.status = status;
    return d;
}

/// A scripted service on which a token-holding model starts without errors.
void routeStartUp(FakeService &service)
{
    // Start-up asks for the needs-you list and the people list. A later route on the same method
    // and target replaces the answer: several tests re-route these to add conversations or people
    // and then see them in the model.
    service.route("GET", stateTarget(ConversationStatus::needsYou), emptyState(ConversationStatus::needsYou));
    service.route("GET", "/api/people", PeopleResponse {});
}

// Reads the conversation straight from the reference service with its token, bypassing the model,
// to show what the service really holds. Any failure, such as an unknown id or a stopped service,
// becomes nullopt, so callers can QVERIFY it.
std::optional<ConversationDetail> serviceConversation(const ReferenceService &service, const QString &id)
{
    try {
        return run(APIClient(service.baseUrl()).conversation(id, service.token()));
    } catch (...) {
        return std::nullopt;
    }
}

// One timeline page from the service itself. A null before gives the newest page, and a page's
// nextBefore gives the page older than it. Errors are not caught and end the test.
PersonTimeline servicePage(const ReferenceService &service, const QString &email, std::optional<qint64> before)
{
    return run(APIClient(service.baseUrl()).personTimeline(email, before, service.token()));
}

/// What the browser does on the sign-in page: submit the form with the
/// page's query items and the user's decision, and answer the redirect's
/// Location (the quarn-mail://auth callback) without following it.
QCoro::Task<QUrl> decide(QUrl page, QUrl serviceBase, QString decision)
{
    // The sign-in page URL keeps its path, but the form is posted to the running service's host
    // and port.
    page.setHost(serviceBase.host());
    page.setPort(serviceBase.port());
    // The page's query items, built by the model when it opened the page, go into the form body
    // with the decision appended. Clearing the URL's query afterwards keeps them from being sent
    // twice.
    QUrlQuery form(page);
    form.addQueryItem(u"decision"_s, decision);
    page.setQuery(QString());
    QNetworkRequest request(page);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    // With redirects handled by hand, the reply that finishes is the redirect itself. Its Location
    // header, the quarn-mail callback, stays readable instead of being followed.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The manager and the reply both live in the coroutine frame across the co_await. The reply is
    // declared later, so it is destroyed before the manager that created it.
    QNetworkAccessManager manager;
    std::unique_ptr<QNetworkReply> reply(manager.post(request, form.toString(QUrl::FullyEncoded).toUtf8()));
    co_await reply.get();
    // An answer without a Location header gives an empty URL. The callers then fail on
    // isAuthorizationCallback or see the model report an error.
    co_return QUrl(QString::fromUtf8(reply->rawHeader("Location")));
}

// Every message belongs to conv_1 and comes from the same sender, so only id, time and body vary.
// mergeRules passes a different body to show that a repeated id's newer content wins.
PersonTimelineMessage timelineMessage(const QString &id, qint64 at, const QString &body = u"本文"_s)
{
    PersonTimelineMessage m;
    m.id = id;
    m.conversationId = u"conv_1"_s;
    m.senderEmail = u"pat@example.com"_s;
    m.bodyText = body;
    m.createdAt = at;
    return m;
}

// The only person mergeRules lists. messageCount stays default here and is set on the page that
// needs it.
PersonSummary pat()
{
    PersonSummary p;
    p.email = u"pat@example.com"_s;
    p.displayName = u"Pat"_s;
    return p;
}

/// A stored AI conversation with one earlier message.
AIConversation earlierConversation()
{
    // One user message, with the message and conversation times all at 10. The tests compare it
    // whole against what is read back, so any field the model changes would show.
    return AIConversation { u"ai_earlier"_s, u"前の話"_s,
        { AIChatMessage { u"msg_e1"_s, AIChatRole::user, u"最初の質問"_s, 10 } }, 10, 10 };
}

// Reads the file through a store of its own rather than the model. Comparing this with the model's
// list shows what actually reached disk.
QList<AIConversation> storedConversations(const Harness &h)
{
    AIConversationStore store(h.aiFile());
    return run(store.load());
}

/// Makes a file immutable for its lifetime: neither replaced nor renamed, by
/// anyone. isSet() is false where the file system or the privileges do not
/// allow it.
class ImmutableFile
{
public:
    // The flag is set at construction. The result is kept so the destructor clears only a flag
    // this object set.
    explicit ImmutableFile(QString path)
        : m_path(std::move(path))
    {
        m_set = setFlag(true);
    }
    // Clears the flag again so the test's temporary directory can be removed. A failure here is
    // ignored.
    ~ImmutableFile()
    {
        if (m_set)
            (void)setFlag(false);
    }
    // Copying is removed because each copy's destructor would clear the flag, the first one while
    // the original still relies on it.
    ImmutableFile(const ImmutableFile &) = delete;
    ImmutableFile &operator=(const ImmutableFile &) = delete;
    // Tests skip rather than fail when this is false, since the attribute depends on the file
    // system and on privilege.
    [[nodiscard]] bool isSet() const { return m_set; }

private:
    // Reads the inode flags, changes only the immutable bit and writes them back, so other
    // attributes stay as they were. It returns false if the open or either ioctl fails, and the
    // descriptor is closed on every path after a successful open.
    bool setFlag(bool on) const
    {
        // O_NOFOLLOW makes a symlink at the path fail the open instead of flagging its target.
        // O_NONBLOCK keeps the open from waiting if the path names a FIFO.
        const int fd = ::open(QFile::encodeName(m_path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return false;
        int flags = 0;
        // The flag word is read first so that the write below changes nothing but the immutable
        // bit.
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (done) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        ::close(fd);
        return done;
    }

    // The path as given, re-encoded with QFile::encodeName for each open.
    QString m_path;
    // True only after a successful set. The destructor's clear depends on it.
    bool m_set = false;
};

} // namespace

/// The content lines of an iCalendar file, unfolded; empty when a line does
/// not end in CRLF or a physical line is longer than 75 octets.
static QStringList calendarLines(const QString &path)
{
    // A file that cannot be opened counts like a malformed one: an empty list, which makes any
    // comparison against expected lines fail.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray bytes = file.readAll();
    // iCalendar ends every content line in CRLF, so a file whose last line lacks one is rejected
    // whole.
    if (!bytes.endsWith("\r\n"))
        return {};
    // The final CRLF is cut before splitting on LF, so every piece except the last still carries a
    // CR. For example, "A\r\nB\r\n" becomes "A\r\nB", which splits into "A\r" and "B".
    const QList<QByteArray> physical = bytes.chopped(2).split('\n');
    QByteArray unfolded;
    QStringList lines;
    for (qsizetype i = 0; i < physical.size(); ++i) {
        QByteArray line = physical.at(i);
        // Every line but the last still has its CR (the last one's went
        // with the final CRLF).
        if (i + 1 < physical.size()) {
            // A bare LF in the middle of the file leaves a piece without a CR, and the whole file
            // is rejected.
            if (!line.endsWith('\r'))
                return {};
            line.chop(1);
        }
        // At most 75 octets, and never folded inside a UTF-8 sequence.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        // The comma expression decodes first and then asks for the error. The 75-octet limit
        // counts the line without its CRLF, as iCalendar folding does.
        if (line.size() > 75 || (void(decoder.decode(line)), decoder.hasError()))
            return {};
        // A continuation line's single leading space is the fold marker. It is dropped and the
        // rest is joined to the logical line being built.
        if (line.startsWith(' ')) {
            unfolded += line.mid(1);
            continue;
        }
        // Nothing is appended while the buffer is empty, which covers the first line. Each
        // complete logical line is appended when the next unindented line starts.
        if (!unfolded.isEmpty())
            lines.append(QString::fromUtf8(unfolded));
        unfolded = line;
    }
    // The last logical line has no successor to close it, so it is appended here. For example,
    // "SUMMARY:ab\r\n c\r\nEND\r\n" yields "SUMMARY:abc" and "END".
    lines.append(QString::fromUtf8(unfolded));
    return lines;
}

class TestWorkflows : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // --- replies and status -------------------------------------------------------

    void replyLandsInWaitingWithNothingSelected()
    {
        // The reference service is a separate process, and start fails with a readable reason if
        // it cannot run.
        ReferenceService service;
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        Harness h(service.baseUrl());
        // The token is saved before bootstrap so that start-up finds it and loads the lists.
        QVERIFY(h.saveToken(service.token()));
        run(h.model->bootstrap());
        // Start-up shows the needs-you list. The test replies to its first conversation.
        const QList<ConversationListItem> needsYou = h.model->filteredConversations();
        QVERIFY(!needsYou.isEmpty());
        const QString id = needsYou.constFirst().id;
        run(h.model->openConversation(id));
        // Counted here so that the reply can be shown to add exactly one message on the service.
        const qsizetype messagesBefore = h.model->detail()->messages.size();

        // Blanks and line breaks alone send nothing and stay in the editor.
        QSignalSpy sending(h.model.get(), &AppModel::isSendingChanged);
        // Space, newline, tab and an ideographic space all count as blank.
        h.model->setReplyText(u" \n\t　"_s);
        auto blank = h.model->sendReply();
        // A ready task shows that the blank send returned before any request or wait.
        QVERIFY(blank.isReady());
        QCOMPARE(h.model->replyText(), u" \n\t　"_s);
        QCOMPARE(sending.count(), 0);

        // The leading and trailing newlines and spaces are trimmed from the sent body, as the
        // service's copy shows further down.
        h.model->setReplyText(u"\n  承知しました。よろしくお願いします。 \n"_s);
        run(h.model->sendReply());

        // Both emits mean the send started and also finished before run returned.
        QCOMPARE(sending.count(), 2);
        QVERIFY(!h.model->isSending());
        // After a reply the model moves to the waiting list with nothing open and an empty editor.
        // The replied conversation must be in that list.
        QCOMPARE(h.model->lens(), MailLens::work);
        QCOMPARE(h.model->selectedStatus(), ConversationStatus::waiting);
        QCOMPARE(h.model->state()->status, ConversationStatus::waiting);
        QVERIFY(!h.model->selectedConversationID());
        QVERIFY(!h.model->detail());
        QVERIFY(h.model->replyText().isEmpty());
        QVERIFY(!h.model->errorMessage());
        QVERIFY(ids(h.model->filteredConversations()).contains(id));
        // Checked on the service itself, not through the model, so a model that only pretended to
        // send would fail here.
        const auto replied = serviceConversation(service, id);
        QVERIFY(replied);
        QCOMPARE(replied->messages.size(), messagesBefore + 1);
        QCOMPARE(replied->messages.constLast().bodyText, u"承知しました。よろしくお願いします。"_s);

        // A reply that cannot be sent keeps the user's text.
        run(h.model->openConversation(id));
        // With the service stopped, the POST fails to connect. This is a transport failure rather
        // than an HTTP error.
        QVERIFY(service.stop());
        h.model->setReplyText(u"もう一通"_s);
        run(h.model->sendReply());
        QVERIFY(h.model->errorMessage());
        QCOMPARE(h.model->replyText(), u"もう一通"_s);
        QVERIFY(!h.model->isSending());
        // A failed reply leaves the conversation open, so the user can try again in place.
        QCOMPARE(h.model->detail()->id, id);
    }

    // A failure stays until the user closes it or the operation that failed
    // succeeds: the 30-second reload in between is not that operation.
    void aFailureOutlivesOtherOperationsSuccesses()
    {
        // A scripted service lets the reply answer 503 while the list reload succeeds.
        FakeService service;
        routeStartUp(service);
        const ConversationListItem c = item(u"c1"_s, ConversationStatus::needsYou);
        // Re-routing the start-up target puts c1 in the needs-you list, so it can be opened.
        service.route(
            "GET", stateTarget(ConversationStatus::needsYou), emptyState(ConversationStatus::needsYou, { c }));
        service.route("GET", stateTarget(ConversationStatus::waiting), emptyState(ConversationStatus::waiting, { c }));
        service.route("GET", "/api/conversations/c1", detailOf(c));
        // The alert shows the message field of the error body verbatim, as the comparison below
        // expects.
        service.route(
            "POST", "/api/conversations/c1/messages", 503, R"({"message":"送信できませんでした（一時停止中）"})");
        Harness h(service.baseUrl());
        // Only the token's shape matters here; the scripted service does not check it.
        QVERIFY(h.saveToken(u"tok_mail_"_s + QString(43, u'a')));
        run(h.model->bootstrap());
        run(h.model->openConversation(u"c1"_s));

        h.model->setReplyText(u"よろしくお願いします"_s);
        run(h.model->sendReply());
        const std::optional<QString> failed(u"送信できませんでした（一時停止中）"_s);
        QCOMPARE(h.model->errorMessage(), failed);
        // A successful forced reload is a different operation from the reply, so it leaves the
        // reply's alert in place.
        run(h.model->refresh(true));
        QCOMPARE(h.model->errorMessage(), failed);
        QCOMPARE(h.model->replyText(), u"よろしくお願いします"_s);

        // The same operation's success is what clears it.
        service.route("POST", "/api/conversations/c1/messages", 200, R"({"ok":true})");
        run(h.model->sendReply());
        QVERIFY2(!h.model->errorMessage(), qPrintable(h.model->errorMessage().value_or(QString())));
    }

    // A reply draft is written a moment after typing, privately, and the next
    // start of the application finds it (the first model never quits, as
    // after a crash). A draft of a conversation the service no longer has
    // goes when the list loads; a sent reply's draft leaves the file.
    void replyDraftsOutliveTheProcess()
    {
        ReferenceService service;
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        Harness h(service.baseUrl());
        QVERIFY(h.saveToken(service.token()));
        run(h.model->bootstrap());
        const QString id = h.model->filteredConversations().value(0).id;
        QVERIFY(!id.isEmpty());
        run(h.model->openConversation(id));
        // draftsSaved fires when the delayed write has happened, so waiting on it avoids guessing
        // the delay.
        QSignalSpy saved(h.model.get(), &AppModel::draftsSaved);
        h.model->setReplyText(u"続きは明日書きます"_s);
        // Up to ten seconds for the debounced write. Failing here means the draft was never saved.
        QVERIFY(saved.wait(10'000));
        const QString file = h.dataDir() + u"/drafts.json"_s;
        // The draft file must hold owner read and write only; no group or other bits may be set.
        QCOMPARE(QFile::permissions(file), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser);

        // A conversation that has gone from the service meanwhile.
        DraftStore store(file);
        Drafts stored = run(store.load());
        QCOMPARE(stored.replies.value(id), u"続きは明日書きます"_s);
        // A draft for an id the reference service has never had, which the next start-up must
        // drop.
        stored.replies.insert(u"conv_gone"_s, u"宛先のない下書き"_s);
        run(store.save(stored));

        // A second model on the same data directory and AI file stands for the next launch. The
        // first model stays alive, as it would after a crash.
        AppEnvironment environment;
        environment.baseURL = service.baseUrl();
        environment.credentialDirectory = h.dataDir();
        environment.aiConversationFile = h.aiFile();
        environment.codex = h.runner;
        environment.openWithDesktop = [](QString) -> QCoro::Task<bool> { co_return true; };
        AppModel again(environment);
        run(again.bootstrap());
        // Only the live conversation's draft remains. conv_gone went when the list loaded, without
        // being opened.
        QCOMPARE(again.replyDrafts(), (QHash<QString, QString> { { id, u"続きは明日書きます"_s } }));
        run(again.openConversation(id));
        // Opening the conversation puts its draft back into the editor.
        QCOMPARE(again.replyText(), u"続きは明日書きます"_s);

        run(again.sendReply());
        QVERIFY2(!again.errorMessage(), qPrintable(again.errorMessage().value_or(QString())));
        QVERIFY(again.replyDrafts().isEmpty());
        // The file is rewritten after a delay, so QTRY polls until the sent reply's draft is gone
        // from disk.
        QTRY_VERIFY_WITH_TIMEOUT(run(DraftStore(file).load()).replies.isEmpty(), 10'000);
    }

    // Words typed while the reply is on its way stay; only what went out
    // leaves the draft.
    void textTypedWhileSendingStays()
    {
        FakeService service;
        routeStartUp(service);
        const ConversationListItem c = item(u"c1"_s, ConversationStatus::needsYou);
        service.route(
            "GET", stateTarget(ConversationStatus::needsYou), emptyState(ConversationStatus::needsYou, { c }));
        service.route("GET", stateTarget(ConversationStatus::waiting), emptyState(ConversationStatus::waiting, { c }));
        service.route("GET", "/api/conversations/c1", detailOf(c));
        service.route("POST", "/api/conversations/c1/messages", 200, R"({"ok":true})");
        // The POST is held at the gate until the test opens it, so the user can type while the
        // request is in flight.
        const std::shared_ptr<Gate> replying = service.hold("POST", "/api/conversations/c1/messages");
        Harness h(service.baseUrl());
        QVERIFY(h.saveToken(u"tok_mail_"_s + QString(43, u'a')));
        run(h.model->bootstrap());
        run(h.model->openConversation(u"c1"_s));

        h.model->setReplyText(u"一段落目。"_s);
        auto sending = h.model->sendReply();
        // Waiting until the held request has reached the service pins down what was sent: the
        // first paragraph only.
        QTRY_COMPARE_WITH_TIMEOUT(replying->arrived(), 1, 20'000);
        // The new text extends the one being sent, so the draft must keep only what follows the
        // sent prefix.
        h.model->setReplyText(u"一段落目。\n追伸：資料は明日送ります"_s);
        replying->open();
        run(std::move(sending));

        QVERIFY2(!h.model->errorMessage(), qPrintable(h.model->errorMessage().value_or(QString())));
        // The sent prefix is removed and everything after it stays, including the newline that
        // began the postscript.
        QCOMPARE(h.model->replyDrafts().value(u"c1"_s), u"\n追伸：資料は明日送ります"_s);
        const QList<test::RecordedRequest> requests = service.requests();
        // The reply's POST is found in the recorded requests to show that the postscript never
        // left.
        const auto sent = std::find_if(
            requests.cbegin(), requests.cend(), [](const test::RecordedRequest &r) { return r.method == "POST"; });
        QVERIFY(sent != requests.cend());
        QVERIFY(!QString::fromUtf8(sent->body).contains(u"追伸"_s));
    }

    // Out of reach, a reload says so in the banner, not in the alert, and
    // leaves the alert's message alone.
    void anUnreachableServiceIsABannerUntilAReloadGetsThrough()
    {
        ReferenceService service;
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        // Started again, it comes back where the client knows it.
        const quint16 port = service.port();
        service.setServeArguments({ u"--port"_s, QString::number(port) });
        Harness h(service.baseUrl());
        QVERIFY(h.saveToken(service.token()));
        run(h.model->bootstrap());
        QVERIFY(!h.model->isServiceUnreachable());
        // A successful load stamps the harness clock, so moving that clock shows whether a later
        // load succeeded.
        QCOMPARE(h.model->lastLoadedAt(), std::optional<qint64>(h.now));
        const qint64 loadedAt = h.now;
        // The clock moves a minute so that a later successful reload stamps a different time.
        h.now += 60'000;
        // An alert from some earlier operation, which the failed reloads below must neither change
        // nor clear.
        h.model->setErrorMessage(u"前の操作の失敗"_s);

        QVERIFY(service.stop());
        // Counts every change of the alert. The reloads that cannot connect must not emit it even
        // once.
        QSignalSpy alerts(h.model.get(), &AppModel::errorMessageChanged);
        // Two reloads show that repeated failures keep the banner and still leave the alert alone.
        run(h.model->refresh(true));
        run(h.model->refresh(true));
        QVERIFY(h.model->isServiceUnreachable());
        // The last successful load time stays where it was while reloads fail.
        QCOMPARE(h.model->lastLoadedAt(), std::optional<qint64>(loadedAt));
        QCOMPARE(alerts.count(), 0);
        QCOMPARE(h.model->errorMessage(), std::optional<QString>(u"前の操作の失敗"_s));

        // A reply tried meanwhile fails, and says so.
        const QString id = h.model->filteredConversations().value(0).id;
        QVERIFY(!id.isEmpty());
        // The alert is cleared so that the reply's own failure can be told apart from the earlier
        // one.
        h.model->setErrorMessage(std::nullopt);
        // The service is started only long enough to open the conversation, then stopped again
        // before the reply.
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        run(h.model->openConversation(id));
        QCOMPARE(h.model->detail()->id, id);
        QVERIFY(service.stop());
        h.model->setReplyText(u"届くまで残してください"_s);
        run(h.model->sendReply());
        const std::optional<QString> replyFailure = h.model->errorMessage();
        QVERIFY(replyFailure);

        // The next reload that gets through ends the banner by itself; the
        // reply's failure stays, with its text, until the reply goes out.
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        // The same port as before, or the model could not reach the restarted service.
        QCOMPARE(service.port(), port);
        h.now += 60'000;
        run(h.model->refresh(true));
        QVERIFY(!h.model->isServiceUnreachable());
        // The banner ends and the load time moves to the advanced clock, so this reload counts as
        // one that got through.
        QCOMPARE(h.model->lastLoadedAt(), std::optional<qint64>(h.now));
        // The reply's failure outlives the reload that got through; only a successful reply clears
        // it.
        QCOMPARE(h.model->errorMessage(), replyFailure);
        QCOMPARE(h.model->replyText(), u"届くまで残してください"_s);
        // The reply that went out clears both the alert and the editor.
        run(h.model->sendReply());
        QVERIFY2(!h.model->errorMessage(), qPrintable(h.model->errorMessage().value_or(QString())));
        QVERIFY(h.model->replyText().isEmpty());
    }

    void setStatus_data()
    {
        QTest::addColumn<ConversationStatus>("status");
        QTest::addColumn<bool>("moves");
        // Done and inbox are statuses the user may choose; these rows expect the conversation to
        // move on the service.
        QTest::newRow("done") << ConversationStatus::done << true;
        QTest::newRow("inbox") << ConversationStatus::inbox << true;
        // For these two the service keeps needsYou and the model stays where it was. There is
        // still no alert, as the checks below require.
        QTest::newRow("ai working is not the user's to choose") << ConversationStatus::aiWorking << false;
        QTest::newRow("scheduled is not the user's to choose") << ConversationStatus::scheduled << false;
    }

    void setStatus()
    {
        QFETCH(ConversationStatus, status);
        QFETCH(bool, moves);
        ReferenceService service;
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        Harness h(service.baseUrl());
        QVERIFY(h.saveToken(service.token()));
        run(h.model->bootstrap());
        const QString id = h.model->filteredConversations().value(0).id;
        QVERIFY(!id.isEmpty());
        run(h.model->openConversation(id));

        run(h.model->setStatus(status));

        QVERIFY2(!h.model->errorMessage(), qPrintable(h.model->errorMessage().value_or(QString())));
        // The service is asked directly. A status that is not the user's to choose must leave the
        // service's conversation in needsYou.
        QCOMPARE(serviceConversation(service, id)->status, moves ? status : ConversationStatus::needsYou);
        // A move follows the conversation to its new list and closes it. A refused one keeps the
        // needs-you list and the open detail.
        if (moves) {
            QCOMPARE(h.model->selectedStatus(), status);
            QCOMPARE(h.model->state()->status, status);
            QVERIFY(!h.model->selectedConversationID());
            QVERIFY(!h.model->detail());
            QVERIFY(ids(h.model->filteredConversations()).contains(id));
        } else {
            QCOMPARE(h.model->selectedStatus(), ConversationStatus::needsYou);
            QCOMPARE(h.model->detail()->id, id);
        }
    }

    // --- new conversations ----------------------------------------------------------

    void createdConversationOpensInItsList_data()
    {
        QTest::addColumn<bool>("scheduled");
        QTest::addColumn<ConversationStatus>("lands");
        // A plain text key for the lens that the test switches to before composing.
        QTest::addColumn<QString>("from"); // the lens the compose window was opened in
        // Sent now, a new conversation lands in waiting. Scheduled for later, it lands in
        // scheduled.
        QTest::newRow("sent now") << false << ConversationStatus::waiting << u"work"_s;
        QTest::newRow("scheduled") << true << ConversationStatus::scheduled << u"work"_s;
        QTest::newRow("sent from the people lens") << false << ConversationStatus::waiting << u"people"_s;
        QTest::newRow("sent from the AI lens") << false << ConversationStatus::waiting << u"ai"_s;
    }

    void createdConversationOpensInItsList()
    {
        QFETCH(bool, scheduled);
        QFETCH(ConversationStatus, lands);
        QFETCH(QString, from);
        ReferenceService service;
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        Harness h(service.baseUrl());
        QVERIFY(h.saveToken(service.token()));
        run(h.model->bootstrap());
        // The lens is changed before composing to show that a new conversation always brings the
        // user back to the work lens.
        if (from == u"people"_s)
            run(h.model->selectPeople());
        else if (from == u"ai"_s)
            run(h.model->selectAI());
        // The compose window is shown so that its closing on success can be checked.
        h.model->setComposePresented(true);
        std::optional<QDateTime> when;
        if (scheduled)
            when = QDateTime::currentDateTimeUtc().addDays(1);

        const bool sent = run(
            h.model->createConversation({ u"kim@example.com"_s }, u"新しい相談"_s, u"お時間ありますか。"_s, when));

        QVERIFY(sent);
        QVERIFY2(!h.model->errorMessage(), qPrintable(h.model->errorMessage().value_or(QString())));
        // After a successful send, compose is closed and nothing is sending. The work lens shows
        // the landing status with the new conversation open and listed.
        QVERIFY(!h.model->composePresented());
        QVERIFY(!h.model->isSending());
        QCOMPARE(h.model->lens(), MailLens::work);
        QCOMPARE(h.model->selectedStatus(), lands);
        QCOMPARE(h.model->state()->status, lands);
        QVERIFY(h.model->detail());
        QCOMPARE(h.model->detail()->subject, u"新しい相談"_s);
        QCOMPARE(h.model->selectedConversationID(), std::optional<QString>(h.model->detail()->id));
        QVERIFY(ids(h.model->filteredConversations()).contains(h.model->detail()->id));
    }

    void createdConversationAnswers_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<ConversationStatus>("shown");
        QTest::addColumn<QString>("opened");
        // The answer names no status but gives an id, so the model shows the waiting list and
        // opens conv_9.
        QTest::newRow("no status, with id") << 200 << QByteArray(R"({"ok":true,"conversationId":"conv_9"})") << true
                                            << ConversationStatus::waiting << u"conv_9"_s;
        // A status without an id shows that status's list with nothing opened.
        QTest::newRow("status, no id") << 200 << QByteArray(R"({"ok":true,"status":"scheduled"})") << true
                                       << ConversationStatus::scheduled << QString();
        // A refusal keeps the start-up list, keeps compose open and shows the service's message.
        QTest::newRow("refused") << 422 << QByteArray(R"({"error":"invalid","message":"宛先を確認してください。"})")
                                 << false << ConversationStatus::needsYou << QString();
    }

    // The same scheduled time is used in every row, so every POST body can be checked for it.
    void createdConversationAnswers()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, answer);
        QFETCH(bool, sent);
        QFETCH(ConversationStatus, shown);
        QFETCH(QString, opened);
        FakeService service;
        routeStartUp(service);
        // The scripted POST answer is this row's status code and body.
        service.route("POST", "/api/conversations", httpStatus, answer);
        // Only the waiting list holds conv_9, which the first row expects to open.
        service.route("GET", stateTarget(ConversationStatus::waiting),
            emptyState(ConversationStatus::waiting, { ConversationListItem { .id = u"conv_9"_s } }));
        service.route("GET", stateTarget(ConversationStatus::scheduled), emptyState(ConversationStatus::scheduled));
        service.route("GET", "/api/conversations/conv_9", detailWithId(u"conv_9"_s, ConversationStatus::waiting));
        Harness h(service.baseUrl());
        QVERIFY(h.saveToken(u"tok_mail_"_s + QString(43, u'a')));
        run(h.model->bootstrap());
        h.model->setComposePresented(true);

        // Whole milliseconds, truncated.
        const QDateTime when = QDateTime::fromMSecsSinceEpoch(1'800'000'000'123, Qt::UTC);
        QCOMPARE(run(h.model->createConversation({ u"kim@example.com"_s }, u"件名"_s, u"本文"_s, when)), sent);

        bool bodyChecked = false;
        // Every POST carries the time as whole milliseconds since the epoch, the refused one
        // included.
        for (const test::RecordedRequest &r : service.requests()) {
            if (r.method == "POST") {
                QVERIFY2(r.body.contains("\"scheduledFor\":1800000000123"), r.body.constData());
                bodyChecked = true;
            }
        }
        QVERIFY(bodyChecked);
        QVERIFY(!h.model->isSending());
        // Compose stays open only when the send was refused, so the user's text is not lost.
        QCOMPARE(h.model->composePresented(), !sent);
        QCOMPARE(h.model->selectedStatus(), shown);
        QCOMPARE(h.model->selectedConversationID().value_or(QString()), opened);
        // A detail exists exactly when an id was opened.
        QCOMPARE(h.model->detail().has_value(), !opened.isEmpty());
        QCOMPARE(h.model->errorMessage(), sent ? std::nullopt : std::optional<QString>(u"宛先を確認してください。"_s));
    }

    // --- links ---------------------------------------------------------------------------

    void deepLinks_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("withToken");
        QTest::addColumn<QString>("opened");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("startsUp");
        QTest::addColumn<bool>("duringStartUp");
        // A valid link with a token starts the model, then opens the conversation in the list of
        // its status.
        QTest::newRow("conversation link")
            << u"quarn-mail://conversation/conv_1"_s << true << u"conv_1"_s << QString() << true << false;
        // Without a token, start-up still runs but the model is not configured, so nothing can be
        // opened.
        QTest::newRow("conversation link before any token")
            << u"quarn-mail://conversation/conv_1"_s << false << QString() << QString() << true << false;
        // The id carries an encoded blank, so the link is ignored before start-up and no request
        // reaches the service.
        QTest::newRow("id outside the pattern")
            << u"quarn-mail://conversation/conv_1%20x"_s << true << QString() << QString() << false << false;
        // Capital letters in the scheme are not accepted: no start-up, no request, no alert.
        QTest::newRow("scheme written in capitals")
            << u"QUARN-MAIL://conversation/conv_1"_s << true << QString() << QString() << false << false;
        // Only the conversation host names a conversation, and web links are not the model's to
        // open.
        QTest::newRow("another host") << u"quarn-mail://inbox/conv_1"_s << true << QString() << QString() << false
                                      << false;
        QTest::newRow("web link") << u"https://example.com/conversation/conv_1"_s << true << QString() << QString()
                                  << false << false;
        // An auth callback is handled as a sign-in even with nothing pending. It gives its own
        // alert and does not start the model.
        QTest::newRow("sign-in callback with no sign-in started")
            << u"quarn-mail://auth?code=abc&state=def"_s << true << QString() << kNoSignInPending << false << false;
        // The application started by a link: the window's start-up is still
        // reading the token when the link arrives.
        QTest::newRow("conversation link while start-up runs")
            << u"quarn-mail://conversation/conv_1"_s << true << u"conv_1"_s << QString() << true << true;
    }

    void deepLinks()
    {
        QFETCH(QString, url);
        QFETCH(bool, withToken);
        QFETCH(QString, opened);
        QFETCH(QString, error);
        QFETCH(bool, startsUp);
        QFETCH(bool, duringStartUp);
        FakeService service;
        routeStartUp(service);
        // A slow first reload: it must not close the linked conversation again.
        if (duringStartUp)
            service.route(
                "GET", stateTarget(ConversationStatus::needsYou), emptyState(ConversationStatus::needsYou), 300ms);
        service.route("GET", "/api/conversations/conv_1", detailWithId(u"conv_1"_s, ConversationStatus::waiting));
        service.route("GET", stateTarget(ConversationStatus::waiting),
            emptyState(ConversationStatus::waiting, { ConversationListItem { .id = u"conv_1"_s } }));
        Harness h(service.baseUrl());
        if (withToken)
            QVERIFY(h.saveToken(u"tok_mail_"_s + QString(43, u'a')));
        // Search text is set first so that opening a link can be seen to clear it.
        h.model->setSearchText(u"検索"_s);

        if (duringStartUp) {
            // Start-up begins but is not awaited. The link is handled while it runs, and start-up
            // is only finished afterwards.
            auto startUp = h.model->bootstrap();
            run(h.model->openDeepLink(url));
            run(std::move(startUp));
        } else {
            run(h.model->openDeepLink(url));
        }

        QCOMPARE(h.model->errorMessage().value_or(QString()), error);
        QVERIFY(!h.model->isSigningIn());
        // Start-up ran exactly when the link named a conversation.
        QCOMPARE(h.model->isConfigured(), startsUp && withToken);
        QCOMPARE(h.model->selectedConversationID().value_or(QString()), opened);
        if (opened.isEmpty()) {
            QVERIFY(!h.model->detail());
            // No conversation was requested when nothing opened. A link refused outright made no
            // request at all.
            QCOMPARE(service.count("/api/conversations"), 0);
            if (!startsUp)
                QCOMPARE(service.count(), 0);
        } else {
            QCOMPARE(h.model->detail()->id, opened);
            QCOMPARE(h.model->lens(), MailLens::work);
            QCOMPARE(h.model->selectedStatus(), ConversationStatus::waiting);
            QCOMPARE(h.model->state()->status, ConversationStatus::waiting);
            // Opening a link clears the search, so the opened conversation cannot be filtered out
            // of view.
            QVERIFY(h.model->searchText().isEmpty());
            QVERIFY(!h.model->isLoading());
        }
    }

    void conversationFromATimelineOpensInTheWorkLens()
    {
        ReferenceService service;
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        Harness h(service.baseUrl());
        QVERIFY(h.saveToken(service.token()));
        run(h.model->bootstrap());
        // The person's timeline is shown oldest first, so the first message is the oldest loaded.
        run(h.model->openPerson(kSato));
        const QList<PersonTimelineMessage> messages = h.model->filteredPersonMessages();
        QVERIFY(!messages.isEmpty());
        // The oldest shown message is a weekly report, long done.
        const PersonTimelineMessage &message = messages.constFirst();
        QCOMPARE(message.conversationStatus, ConversationStatus::done);

        // Opening from a timeline switches to the work lens and to the list of the conversation's
        // status, here done.
        run(h.model->openTimelineConversation(message.conversationId));

        QCOMPARE(h.model->lens(), MailLens::work);
        QCOMPARE(h.model->selectedStatus(), ConversationStatus::done);
        QCOMPARE(h.model->detail()->id, message.conversationId);
        QCOMPARE(h.model->state()->status, ConversationStatus::done);
        QVERIFY(ids(h.model->filteredConversations()).contains(message.conversationId));
        // The person stays selected for the way back.
        QCOMPARE(h.model->selectedPersonEmail(), std::optional<QString>(kSato));

        // An unknown conversation leaves everything as it was.
        run(h.model->openTimelineConversation(u"conv_missing"_s));
        QVERIFY(h.model->errorMessage());
        QCOMPARE(h.model->detail()->id, message.conversationId);
        QVERIFY(!h.model->isLoading());
    }

    // --- Orro ------------------------------------------------------------------------------

    void orroLink_data()
    {
        QTest::addColumn<OrroActionKind>("kind");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("notes");
        QTest::addColumn<QDateTime>("dueAt");
        QTest::addColumn<QDateTime>("startsAt");
        QTest::addColumn<QDateTime>("endsAt");
        QTest::addColumn<bool>("opens");
        // name=value pairs, decoded, in order.
        QTest::addColumn<QStringList>("items");
        QTest::addColumn<QString>("path");

        const QString source = u"conv_1"_s;
        const QStringList sourceItems { u"sourceId=conv_1"_s, u"sourceUrl=quarn-mail://conversation/conv_1"_s,
            u"sourceLabel=Quarn Mail"_s };
        const QDateTime none;
        // The title is trimmed of blanks and the newline, while the notes keep their spaces. The
        // source items follow title and notes.
        QTest::newRow("task without dates")
            << OrroActionKind::task << u"  請求書を確認  \n"_s << u" メモ "_s << none << none << none << true
            << (QStringList { u"title=請求書を確認"_s, u"notes= メモ "_s } + sourceItems) << u"/task"_s;
        // The start at 14:00:00.999 in UTC+9 is 05:00:00Z with the milliseconds dropped. The end,
        // 500 ms past the same second, prints the same. There is no dueAt item, and an empty notes
        // item is still sent.
        QTest::newRow("event with start and end")
            << OrroActionKind::event << u"定例"_s << QString() << none
            << QDateTime(QDate(2026, 12, 5), QTime(14, 0, 0, 999), QTimeZone(9 * 3600))
            << QDateTime::fromMSecsSinceEpoch(1'796'446'800'500, Qt::UTC) << true
            << (QStringList { u"title=定例"_s, u"notes="_s } + sourceItems
                   + QStringList { u"startsAt=2026-12-05T05:00:00Z"_s, u"endsAt=2026-12-05T05:00:00Z"_s })
            << u"/event"_s;
        // All three dates come after the source items, in the order dueAt, startsAt, endsAt, each
        // as a UTC second.
        QTest::newRow("all three dates") << OrroActionKind::task << u"t"_s << u"n"_s
                                         << QDateTime::fromMSecsSinceEpoch(0, Qt::UTC)
                                         << QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC)
                                         << QDateTime::fromMSecsSinceEpoch(2000, Qt::UTC) << true
                                         << (QStringList { u"title=t"_s, u"notes=n"_s } + sourceItems
                                                + QStringList { u"dueAt=1970-01-01T00:00:00Z"_s,
                                                    u"startsAt=1970-01-01T00:00:01Z"_s,
                                                    u"endsAt=1970-01-01T00:00:02Z"_s })
                                         << u"/task"_s;
        // Plus, ampersand, equals, hash and percent are percent-encoded, so each decodes back to
        // itself and splits no pair.
        QTest::newRow("delimiters travel as text")
            << OrroActionKind::task << u"A+B & C=D #1 100%"_s << u"a&b=c+d\n2行目"_s << none << none << none << true
            << (QStringList { u"title=A+B & C=D #1 100%"_s, u"notes=a&b=c+d\n2行目"_s } + sourceItems) << u"/task"_s;
        // "é" as e + combining accent is one character; 300 of them cut to 240.
        const QString e = u"e\u0301"_s;
        // Notes are cut at 20000 characters. Each thumb with its skin tone is one character of
        // several UTF-16 units, and it is never split.
        QTest::newRow("long title and notes cut in characters")
            << OrroActionKind::task << e.repeated(300) << u"👍🏽"_s.repeated(20001) << none << none << none << true
            << (QStringList { u"title="_s + e.repeated(240), u"notes="_s + u"👍🏽"_s.repeated(20000) }
                   + sourceItems)
            << u"/task"_s;
        // A title that is blank after trimming is refused: nothing is opened and nothing is handed
        // over.
        QTest::newRow("blank title") << OrroActionKind::task << u" \n　"_s << u"notes"_s << none << none << none
                                     << false << QStringList() << QString();
        // Year 10000 has no four-digit-year date-time form, so the whole hand-off is refused.
        QTest::newRow("time without a date-time form")
            << OrroActionKind::event << u"t"_s << QString() << none
            << QDateTime(QDate(10000, 1, 1), QTime(0, 0), Qt::UTC) << none << false << QStringList() << QString();
    }

    void orroLink()
    {
        QFETCH(OrroActionKind, kind);
        QFETCH(QString, title);
        QFETCH(QString, notes);
        QFETCH(QDateTime, dueAt);
        QFETCH(QDateTime, startsAt);
        QFETCH(QDateTime, endsAt);
        QFETCH(bool, opens);
        QFETCH(QStringList, items);
        QFETCH(QString, path);
        FakeService service;
        Harness h(service.baseUrl());
        // The data rows use a null QDateTime for a date that is not given.
        auto given = [](const QDateTime &t) { return t.isNull() ? std::nullopt : std::optional<QDateTime>(t); };
        // The hand-off reports through its return value, and the alert must not change whatever
        // the outcome.
        QSignalSpy anyChange(h.model.get(), &AppModel::errorMessageChanged);

        const AppModel::OrroHandoff answered
            = run(h.model->sendToOrro(kind, title, notes, given(dueAt), given(startsAt), given(endsAt), u"conv_1"_s));

        QCOMPARE(answered.outcome == AppModel::OrroHandoff::Outcome::handedOver, opens);
        QCOMPARE(anyChange.count(), 0);
        if (!opens) {
            QVERIFY(h.opened.isEmpty());
            return;
        }
        // Exactly one URL is opened per successful hand-off.
        QCOMPARE(h.opened.size(), 1);
        const QUrl url = h.opened.constFirst();
        QCOMPARE(url.scheme(), u"quarn-orro"_s);
        QCOMPARE(url.host(), u"action"_s);
        QCOMPARE(url.path(), path);
        // Both ways of reading a query give back the same texts: "+" is never a blank.
        const QByteArray encodedQuery = url.query(QUrl::FullyEncoded).toLatin1();
        QVERIFY2(!encodedQuery.contains('+') && !encodedQuery.contains(' '), encodedQuery.constData());
        QStringList decoded;
        // Each pair is split at its first '=' and both halves are percent-decoded as UTF-8,
        // independently of QUrlQuery.
        for (const QByteArray &pair : encodedQuery.split('&')) {
            const qsizetype eq = pair.indexOf('=');
            decoded.append(QString::fromUtf8(QByteArray::fromPercentEncoding(pair.left(eq))) + u'='
                + QString::fromUtf8(QByteArray::fromPercentEncoding(pair.mid(eq + 1))));
        }
        QCOMPARE(decoded, items);
        // And the link survives the trip through its text to the receiving program.
        QCOMPARE(QUrlQuery(QUrl(url.toString(QUrl::FullyEncoded))).queryItemValue(u"title"_s, QUrl::FullyDecoded),
            items.constFirst().mid(6));
    }

    void orroLinkNobodyHandles()
    {
        FakeService service;
        Harness h(service.baseUrl());
        // The harness now reports that opening a URL fails.
        h.urlsOpen = false;
        const AppModel::OrroHandoff answered = run(h.model->sendToOrro(
            OrroActionKind::task, u"t"_s, QString(), std::nullopt, std::nullopt, std::nullopt, u"conv_1"_s));
        // The open was attempted once and failed. The sheet gets the message in the answer and the
        // alert stays empty.
        QCOMPARE(answered.outcome, AppModel::OrroHandoff::Outcome::failed);
        QCOMPARE(answered.message, u"Orroを開けませんでした。"_s);
        QCOMPARE(h.opened.size(), 1);
        QVERIFY(!h.model->errorMessage());
    }

    void calendarFileWhenNoProgramTakesOrroLinks_data()
    {
        QTest::addColumn<OrroActionKind>("kind");
        QTest::addColumn<bool>("dated");
        QTest::addColumn<QStringList>("expected"); // unfolded lines between BEGIN and END of the item
        const QString url = u"URL:quarn-mail://conversation/conv_1"_s;
        // A title with every character TEXT escapes, notes with a line break
        // and long enough to be folded inside a multi-byte character.
        const QString escapedNotes = u"DESCRIPTION:一行目\\n"_s + u"あ"_s.repeated(40);
        // The title is trimmed, and its semicolon, comma and backslash are each escaped with a
        // backslash. The due time is written in UTC basic form.
        QTest::newRow("Todo with a due time")
            << OrroActionKind::task << true
            << QStringList { u"SUMMARY:見積\\; 税\\, 込\\\\版"_s, escapedNotes, u"DUE:20261205T050000Z"_s, url };
        QTest::newRow("Todo without a date")
            << OrroActionKind::task << false << QStringList { u"SUMMARY:見積\\; 税\\, 込\\\\版"_s, escapedNotes, url };
        // An event gets a start and an end an hour apart, and no DUE line.
        QTest::newRow("event of one hour") << OrroActionKind::event << true
                                           << QStringList { u"SUMMARY:見積\\; 税\\, 込\\\\版"_s, escapedNotes,
                                                  u"DTSTART:20261205T050000Z"_s, u"DTEND:20261205T060000Z"_s, url };
    }

    void calendarFileWhenNoProgramTakesOrroLinks()
    {
        // No program takes quarn-orro links: the item goes to the desktop's
        // calendar app as an iCalendar file, private, that links back.
        QFETCH(OrroActionKind, kind);
        QFETCH(bool, dated);
        QFETCH(QStringList, expected);
        FakeService service;
        Harness h(service.baseUrl());
        // Only calendar files have a handler, so the quarn-orro link cannot be opened and the
        // model falls back to a file.
        h.handledTypes = QStringList { u"text/calendar"_s };
        const QDateTime start(QDate(2026, 12, 5), QTime(5, 0), Qt::UTC);
        const bool event = kind == OrroActionKind::event;
        // A due time is set only for a dated task. An event always has its start and its one-hour
        // end.
        const auto due = dated && !event ? std::optional(start) : std::nullopt;
        const auto starts = event ? std::optional(start) : std::nullopt;
        const auto ends = event ? std::optional(start.addSecs(3600)) : std::nullopt;

        const AppModel::OrroHandoff answered = run(h.model->sendToOrro(
            kind, u" 見積; 税, 込\\版 "_s, u"一行目\n"_s + u"あ"_s.repeated(40), due, starts, ends, u"conv_1"_s));

        QCOMPARE(answered.outcome, AppModel::OrroHandoff::Outcome::handedOver);
        QCOMPARE(h.opened.size(), 1);
        QVERIFY(h.opened.first().isLocalFile());
        const QString path = h.opened.first().toLocalFile();
        // The file is written under data/calendar in the harness's home, not in Downloads.
        QCOMPARE(QFileInfo(path).path(), h.home.filePath(u"data/calendar"_s));
        // The file is 0600 and its folder 0700: private to the user.
        QCOMPARE(quarn::platform::linkStatus(path)->permissions, mode_t(0600));
        QCOMPARE(quarn::platform::linkStatus(QFileInfo(path).path())->permissions, mode_t(0700));
        const QStringList lines = calendarLines(path);
        const QString component = event ? u"VEVENT"_s : u"VTODO"_s;
        // The first three lines are fixed apart from PRODID's value, which is compared with itself
        // and checked by prefix.
        QCOMPARE(lines.mid(0, 3), (QStringList { u"BEGIN:VCALENDAR"_s, u"VERSION:2.0"_s, lines.value(2) }));
        QVERIFY(lines.value(2).startsWith(u"PRODID:"_s));
        QCOMPARE(lines.value(3), u"BEGIN:"_s + component);
        // A UID longer than "UID:" plus a few characters, so it is not empty.
        QVERIFY(lines.value(4).startsWith(u"UID:"_s) && lines.value(4).size() > 10);
        // DTSTAMP is the model's clock in UTC basic form.
        QCOMPARE(lines.value(5),
            u"DTSTAMP:"_s
                + QDateTime::fromMSecsSinceEpoch(h.model->now(), Qt::UTC).toString(u"yyyyMMdd'T'HHmmss'Z'"_s));
        // The item's own lines come next, from SUMMARY to URL, and then the two END lines close
        // the file.
        QCOMPARE(lines.mid(6, expected.size()), expected);
        QCOMPARE(lines.mid(6 + expected.size()), (QStringList { u"END:"_s + component, u"END:VCALENDAR"_s }));

        // Nothing takes calendar files either: kept in Downloads, and the
        // sheet is told where.
        h.handledTypes.clear();
        const AppModel::OrroHandoff kept = run(h.model->sendToOrro(
            kind, u" 見積; 税, 込\\版 "_s, u"一行目\n"_s + u"あ"_s.repeated(40), due, starts, ends, u"conv_1"_s));
        // Saved, and no URL was opened: the count stays at the one from the first hand-off.
        QCOMPARE(kept.outcome, AppModel::OrroHandoff::Outcome::saved);
        QCOMPARE(h.opened.size(), 1);
        const QStringList downloads = QDir(h.home.filePath(u"Downloads"_s)).entryList(QDir::Files);
        QCOMPARE(downloads.size(), 1);
        // The message names the full path in Downloads, so the sheet can tell the user where the
        // file is.
        QVERIFY2(kept.message.contains(h.home.filePath(u"Downloads/"_s) + downloads.first()), qPrintable(kept.message));
        // The lines from the item's content onward match the first file. UID and DTSTAMP sit
        // before that and may differ between the two files.
        QCOMPARE(calendarLines(h.home.filePath(u"Downloads/"_s) + downloads.first()).mid(6), lines.mid(6));
    }

    void calendarAppThatFailsIsAFailure()
    {
        FakeService service;
        Harness h(service.baseUrl());
        // A calendar handler exists, but opening the file through it fails.
        h.handledTypes = QStringList { u"text/calendar"_s };
        h.urlsOpen = false;
        const AppModel::OrroHandoff answered = run(h.model->sendToOrro(
            OrroActionKind::task, u"t"_s, QString(), std::nullopt, std::nullopt, std::nullopt, u"conv_1"_s));
        QCOMPARE(answered.outcome, AppModel::OrroHandoff::Outcome::failed);
        // The file stays where it was written, and the sheet says where, so
        // that the user can import it by hand.
        const QStringList written = QDir(h.home.filePath(u"data/calendar"_s)).entryList(QDir::Files);
        QCOMPARE(written.size(), 1);
        QVERIFY2(answered.message.startsWith(u"カレンダーアプリで開けませんでした。"_s), qPrintable(answered.message));
        QVERIFY2(answered.message.contains(h.home.filePath(u"data/calendar/"_s) + written.first()),
            qPrintable(answered.message));
    }

    void calendarFileHoldsOnlyItsOwnLines_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("notes");
        QTest::addColumn<QStringList>("expected"); // from SUMMARY to URL; empty: refused
        const QString aiID = u"ai_0f8fad5b-d9cb-469f-a165-70867728950e"_s;
        // Letters, digits, '-' and '_' after the prefix are accepted, and the id goes into the URL
        // line unchanged.
        QTest::newRow("conversation id") << u"conv_A-b_9"_s << u"t"_s << u"n"_s
                                         << QStringList { u"SUMMARY:t"_s, u"DESCRIPTION:n"_s,
                                                u"URL:quarn-mail://conversation/conv_A-b_9"_s };
        // An AI conversation id is "ai_" followed by a lowercase UUID. Empty notes give no
        // DESCRIPTION line at all.
        QTest::newRow("AI conversation id")
            << aiID << u"t"_s << QString()
            << QStringList { u"SUMMARY:t"_s, u"URL:quarn-mail://conversation/"_s + aiID };
        // What a service could send as an id to plant an alarm and an attendee.
        QTest::newRow("id with line breaks")
            << u"conv_1\r\nBEGIN:VALARM\r\nACTION:AUDIO\r\nATTACH:https://example.com/a\r\nEND:VALARM\r\n"
               u"ATTENDEE:mailto:x@example.com"_s
            << u"t"_s << QString() << QStringList();
        // A blank, a path, an empty id or an upper-case UUID are all refused before anything is
        // written.
        QTest::newRow("id with a blank") << u"conv_1 x"_s << u"t"_s << QString() << QStringList();
        QTest::newRow("id with a path") << u"conv_1/../x"_s << u"t"_s << QString() << QStringList();
        QTest::newRow("empty id") << QString() << u"t"_s << QString() << QStringList();
        QTest::newRow("AI id in upper case") << aiID.toUpper() << u"t"_s << QString() << QStringList();
        // Control characters and bidirectional controls go; joiners of emoji
        // and tabs stay; line breaks become TEXT escapes.
        QTest::newRow("controls in the texts")
            << u"conv_1"_s << u"a\u007Fb\u0007c\u202Ed\u2066e\u200Ff\u0085g👨\u200D👩\th"_s
            << u"x\r\nATTENDEE:mailto:x@example.com\u009By\u061Cz"_s
            << QStringList { u"SUMMARY:abcdefg👨\u200D👩\th"_s,
                   u"DESCRIPTION:x\\nATTENDEE:mailto:x@example.com"_s + u"yz"_s,
                   u"URL:quarn-mail://conversation/conv_1"_s };
    }

    void calendarFileHoldsOnlyItsOwnLines()
    {
        QFETCH(QString, id);
        QFETCH(QString, title);
        QFETCH(QString, notes);
        QFETCH(QStringList, expected);
        FakeService service;
        Harness h(service.baseUrl());
        h.handledTypes = QStringList { u"text/calendar"_s };

        const AppModel::OrroHandoff answered = run(
            h.model->sendToOrro(OrroActionKind::task, title, notes, std::nullopt, std::nullopt, std::nullopt, id));

        // A refusal writes nothing to data/calendar, opens nothing, and does not even create
        // Downloads.
        if (expected.isEmpty()) {
            // Refused before anything was written or opened.
            QCOMPARE(answered.outcome, AppModel::OrroHandoff::Outcome::failed);
            QVERIFY(!answered.message.isEmpty());
            QVERIFY(h.opened.isEmpty());
            QVERIFY(QDir(h.home.filePath(u"data/calendar"_s)).entryList(QDir::Files).isEmpty());
            QVERIFY(!QFileInfo::exists(h.home.filePath(u"Downloads"_s)));
            return;
        }
        QCOMPARE(answered.outcome, AppModel::OrroHandoff::Outcome::handedOver);
        QCOMPARE(h.opened.size(), 1);
        // Six header lines are skipped, from BEGIN:VCALENDAR through DTSTAMP, before the expected
        // lines.
        const QStringList lines = calendarLines(h.opened.first().toLocalFile());
        QCOMPARE(lines.mid(6, expected.size()), expected);
        QCOMPARE(lines.mid(6 + expected.size()), (QStringList { u"END:VTODO"_s, u"END:VCALENDAR"_s }));
    }

    void calendarFileNameFitsTheFileSystem_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<qsizetype>("grapheme"); // UTF-16 units of one character; 0: not checked
        // One character of 31 UTF-16 units and 61 UTF-8 bytes. Sixty of them come to 3660 bytes,
        // far beyond a 255-byte name.
        const QString accented = u"e"_s + QString(30, QChar(0x0301));
        QTest::newRow("letters with many combining marks") << accented.repeated(60) << accented.size();
        // Each family emoji is one character made of four people and three joiners. Zero means the
        // base's size is not checked against a character size.
        QTest::newRow("joined emoji") << u"👨\u200D👩\u200D👧\u200D👦"_s.repeated(60) << qsizetype(0);
        // A single character of 801 UTF-8 bytes, which can never fit a name whole.
        QTest::newRow("one character longer than a name") << u"e"_s + QString(400, QChar(0x0301)) << qsizetype(0);
    }

    void calendarFileNameFitsTheFileSystem()
    {
        // A title of a few characters can still be far more bytes than a
        // file name may hold: the name is cut in bytes, never inside a
        // character, and the numbered names of later files fit too.
        QFETCH(QString, title);
        QFETCH(qsizetype, grapheme);
        FakeService service;
        Harness h(service.baseUrl());
        h.handledTypes = QStringList { u"text/calendar"_s };
        // Two hand-offs of the same title, so the second needs a numbered name, and that one must
        // fit too.
        for (int round = 0; round < 2; ++round) {
            const AppModel::OrroHandoff answered = run(h.model->sendToOrro(
                OrroActionKind::task, title, QString(), std::nullopt, std::nullopt, std::nullopt, u"conv_1"_s));
            QVERIFY2(answered.outcome == AppModel::OrroHandoff::Outcome::handedOver, qPrintable(answered.message));
        }
        QCOMPARE(h.opened.size(), 2);
        for (const QUrl &opened : std::as_const(h.opened)) {
            const QString name = QFileInfo(opened.toLocalFile()).fileName();
            const QByteArray bytes = QFile::encodeName(name);
            // 255 bytes is the usual limit for one name on Linux file systems.
            QVERIFY2(bytes.size() <= 255, bytes.constData());
            QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
            // The name decodes back to itself with no error, so no UTF-8 sequence was cut.
            QCOMPARE(decoder.decode(bytes), name);
            QVERIFY(!decoder.hasError());
            QVERIFY(name.endsWith(u".ics"_s));
            // Longer than ten characters even when no whole character of the title fits, so the
            // name is not reduced to ".ics".
            QVERIFY(name.size() > 10);
            if (grapheme > 0) {
                // The base is the part before ".ics" and before any " (n)" suffix. Its size is a
                // multiple of 31 units, so it holds whole characters, and it is a prefix of the
                // title.
                const QString base = name.left(name.indexOf(u".ics"_s)).section(u" ("_s, 0, 0);
                QCOMPARE(base.size() % grapheme, 0);
                QVERIFY(title.startsWith(base));
            }
        }
    }

    void calendarFileInALinkedDownloadsFolder_data()
    {
        QTest::addColumn<bool>("othersFolder");
        QTest::newRow("the user's own folder") << false;
        QTest::newRow("another user's folder") << true;
    }

    void calendarFileInALinkedDownloadsFolder()
    {
        // A Downloads folder moved elsewhere and linked back is common; a
        // file manager follows the link, and so does the hand-off, but only
        // into a folder of the user's own.
        QFETCH(bool, othersFolder);
        FakeService service;
        Harness h(service.baseUrl());
        // With no handlers at all, the file goes to Downloads.
        h.handledTypes.clear();
        const QString target = h.home.filePath(u"disk/ダウンロード"_s);
        QVERIFY(QDir().mkpath(target));
        // Downloads is a symlink to a folder elsewhere in the home.
        QVERIFY(QFile::link(target, h.home.filePath(u"Downloads"_s)));
        if (othersFolder)
            QVERIFY(::chown(QFile::encodeName(target).constData(), 54321, 54321) == 0);

        const AppModel::OrroHandoff answered = run(h.model->sendToOrro(
            OrroActionKind::task, u"t"_s, QString(), std::nullopt, std::nullopt, std::nullopt, u"conv_1"_s));

        const QStringList written = QDir(target).entryList(QDir::Files);
        if (othersFolder) {
            // The link into a folder owned by someone else is not followed, and nothing is written
            // there.
            QCOMPARE(answered.outcome, AppModel::OrroHandoff::Outcome::failed);
            QVERIFY(!answered.message.isEmpty());
            QVERIFY(written.isEmpty());
            return;
        }
        QVERIFY2(answered.outcome == AppModel::OrroHandoff::Outcome::saved, qPrintable(answered.message));
        QCOMPARE(written.size(), 1);
        QVERIFY2(answered.message.contains(written.first()), qPrintable(answered.message));
        // The path in the message, after ": " and before " （", names a file that exists.
        QVERIFY(QFileInfo::exists(QFileInfo(answered.message.section(u": "_s, 1).section(u" （"_s, 0, 0)).filePath()));
        // The file written through the link is still 0600.
        QCOMPARE(quarn::platform::linkStatus(target + u'/' + written.first())->permissions, mode_t(0600));
    }

    void oldHandOffFilesGoAtStart()
    {
        // Hand-off files hold AI summaries: once the calendar app has had a
        // week to take them, the next start removes them. Only old iCalendar
        // files of the user's go, never what a link points at.
        FakeService service;
        Harness h(service.baseUrl());
        const QString folder = h.home.filePath(u"data/calendar"_s);
        const QString elsewhere = h.home.filePath(u"elsewhere.ics"_s);
        // A directory whose name ends in .ics, which is not a file and must stay.
        QVERIFY(QDir().mkpath(folder) && QDir().mkpath(folder + u"/old folder.ics"_s));
        const qint64 day = 24 * 3600;
        // The harness clock is in milliseconds, and file times are in seconds.
        const qint64 now = h.now / 1000;
        // Writes a one-line file and sets both access and modification times to the given second.
        // AT_SYMLINK_NOFOLLOW changes the named entry itself.
        const auto place = [](const QString &path, qint64 modified) {
            QFile file(path);
            if (!file.open(QIODevice::WriteOnly) || file.write("BEGIN:VCALENDAR\r\n") < 0)
                return false;
            file.close();
            const timespec times[2] = { { modified, 0 }, { modified, 0 } };
            return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
        };
        // More than a week old: the only entry expected to go.
        QVERIFY(place(folder + u"/eight days.ics"_s, now - 8 * day));
        // Within the week, so it stays.
        QVERIFY(place(folder + u"/six days.ics"_s, now - 6 * day));
        // Old, but not an iCalendar file, so it stays.
        QVERIFY(place(folder + u"/eight days.txt"_s, now - 8 * day));
        // A target outside the folder, a month old, reached only through a link.
        QVERIFY(place(elsewhere, now - 30 * day));
        QVERIFY(QFile::link(elsewhere, folder + u"/link.ics"_s));
        // The link's own times are set, not its target's, so the link itself looks a month old.
        const timespec old[2] = { { now - 30 * day, 0 }, { now - 30 * day, 0 } };
        QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(folder + u"/link.ics"_s).constData(), old, AT_SYMLINK_NOFOLLOW)
            == 0);

        // Start-up without a token still cleans the folder.
        run(h.model->bootstrap());

        // Only "eight days.ics" is gone. QDir::System is passed so the symlink is listed too.
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot, QDir::Name),
            (QStringList { u"eight days.txt"_s, u"link.ics"_s, u"old folder.ics"_s, u"six days.ics"_s }));
        // The link's target outside the folder is untouched.
        QVERIFY(QFileInfo::exists(elsewhere));
    }

    void operationsAreCallableFromScript()
    {
        FakeService service;
        routeStartUp(service);
        service.route("POST", "/api/conversations", 200, R"({"ok":true,"status":"waiting"})");
        service.route("GET", stateTarget(ConversationStatus::waiting), emptyState(ConversationStatus::waiting));
        Harness h(service.baseUrl());
        QVERIFY(h.saveToken(u"tok_mail_"_s + QString(43, u'a')));
        run(h.model->bootstrap());
        QJSEngine engine;
        // CppOwnership keeps the JavaScript engine from deleting the model it was handed.
        QJSEngine::setObjectOwnership(h.model.get(), QJSEngine::CppOwnership);
        engine.globalObject().setProperty(u"appModel"_s, engine.newQObject(h.model.get()));
        // Script errors are logged, so a call that throws shows why its check failed.
        auto evaluate = [&](const QString &script) {
            const QJSValue value = engine.evaluate(script);
            if (value.isError())
                qWarning("%s", qPrintable(value.toString()));
            return value;
        };

        // The kind arrives as the text 'event'. A null due and an undefined end both mean absent,
        // and the start's 250 ms are dropped. The call answers true when the link was handed over.
        QVERIFY(evaluate(u"appModel.operations.sendToOrro('event', ' 定例 ', '', null,"
                         " new Date(Date.UTC(2026, 11, 5, 5, 0, 0, 250)), undefined, 'conv_1')"_s)
                    .toBool());
        const QUrlQuery query(h.opened.constLast());
        QCOMPARE(query.queryItemValue(u"startsAt"_s, QUrl::FullyDecoded), u"2026-12-05T05:00:00Z"_s);
        QVERIFY(!query.hasQueryItem(u"dueAt"_s) && !query.hasQueryItem(u"endsAt"_s));
        // An unknown kind returns false and opens nothing, as the unchanged count of opened URLs
        // shows.
        QCOMPARE(evaluate(u"appModel.operations.sendToOrro('note', 't', '', null, null, null, 'c')"_s).toBool(), false);
        QCOMPARE(h.opened.size(), 1);

        // An unknown status is not a request.
        const int before = service.count();
        evaluate(u"appModel.operations.selectStatus('urgent')"_s);
        QCOMPARE(service.count(), before);

        // The signal's first argument says whether the conversation was sent.
        QSignalSpy finished(h.model->operations(), &AppModelOperations::createConversationFinished);
        evaluate(u"appModel.operations.createConversation(['kim@example.com'], '件名', '本文', null)"_s);
        // The script call returns at once with the send running, and the signal reports its end.
        QVERIFY(h.model->isSending());
        QVERIFY(finished.wait(20'000));
        QCOMPARE(finished.constFirst().constFirst().toBool(), true);
        QCOMPARE(h.model->selectedStatus(), ConversationStatus::waiting);
        // A null time sends no scheduledFor key at all.
        for (const test::RecordedRequest &r : service.requests()) {
            if (r.method == "POST")
                QVERIFY2(!r.body.contains("scheduledFor"), r.body.constData());
        }
    }

    // --- sign-in, token, address -------------------------------------------------------

    void browserSignInEndsWithAWorkingModel()
    {
        ReferenceService service;
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        Harness h(service.baseUrl());
        // Without a token the model starts unconfigured.
        run(h.model->bootstrap());
        QVERIFY(!h.model->isConfigured());
        // An earlier sign-in's failure goes when a new one starts.
        run(h.model->openDeepLink(u"quarn-mail://auth/callback?code=x&state=y"_s));
        QVERIFY(h.model->errorMessage());

        // Starting a sign-in opens the service's page in the browser, and the harness records the
        // URL.
        h.model->signInWithQuarn();
        QVERIFY(h.model->isSigningIn());
        QVERIFY(!h.model->errorMessage());
        QCOMPARE(h.opened.size(), 1);
        // A second press while the browser is open changes nothing.
        h.model->signInWithQuarn();
        QCOMPARE(h.opened.size(), 1);

        // The browser step runs as a coroutine, given at most twenty seconds.
        const QUrl callback = blockOn(decide(h.opened.constFirst(), service.baseUrl(), u"allow"_s), 20s);
        QVERIFY2(QuarnAccountAuthorization::isAuthorizationCallback(callback), qPrintable(callback.toString()));
        run(h.model->openDeepLink(callback));

        QVERIFY2(!h.model->errorMessage(), qPrintable(h.model->errorMessage().value_or(QString())));
        QVERIFY(!h.model->isSigningIn());
        QVERIFY(h.model->isConfigured());
        QVERIFY(h.model->state());
        QVERIFY(!h.model->filteredConversations().isEmpty());
        // The token reached the credential store and is of a valid form.
        const std::optional<QString> stored = DeviceCredentialStore(h.dataDir()).load();
        QVERIFY(stored && DeviceCredentialStore::isValidToken(*stored));

        // The sign-in is over: the same callback again finds nothing pending.
        run(h.model->openDeepLink(callback));
        QCOMPARE(h.model->errorMessage(), std::optional<QString>(kNoSignInPending));
        QVERIFY(h.model->isConfigured());
    }

    void failedSignIn_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("error");
        QTest::newRow("declined in the browser") << u"deny"_s << kSignInFailed;
        QTest::newRow("callback for another sign-in") << u"forged state"_s << kSignInFailed;
        QTest::newRow("browser does not open") << u"no browser"_s << u"ブラウザを開けませんでした。"_s;
        // The alert is the description of the secure-random error itself.
        QTest::newRow("no secure randomness") << u"no randomness"_s << SecureRandomError().description();
    }

    void failedSignIn()
    {
        QFETCH(QString, how);
        QFETCH(QString, error);
        ReferenceService service;
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        Harness h(service.baseUrl());
        // With no browser the harness's open fails. With no randomness the model cannot make its
        // sign-in secrets.
        h.urlsOpen = how != u"no browser"_s;
        h.randomFails = how == u"no randomness"_s;

        h.model->signInWithQuarn();
        // Only these two rows reach the browser. The others fail inside signInWithQuarn itself.
        if (how == u"deny"_s || how == u"forged state"_s) {
            QVERIFY(h.model->isSigningIn());
            QUrl callback
                = blockOn(decide(h.opened.constFirst(), service.baseUrl(), how == u"deny"_s ? how : u"allow"_s), 20s);
            if (how == u"forged state"_s) {
                // The state is swapped for one the model never issued, while the code stays
                // genuine.
                QUrlQuery query(callback);
                query.removeAllQueryItems(u"state"_s);
                query.addQueryItem(u"state"_s, QString(43, u'x'));
                callback.setQuery(query);
            }
            run(h.model->openDeepLink(callback));
        }

        QCOMPARE(h.model->errorMessage(), std::optional<QString>(error));
        QVERIFY(!h.model->isSigningIn());
        QVERIFY(!h.model->isConfigured());
        // Without randomness nothing is opened. In every other row the sign-in page was opened
        // once.
        QCOMPARE(h.opened.size(), how == u"no randomness"_s ? 0 : 1);
        // A failed sign-in leaves no token file.
        QVERIFY(!QFileInfo::exists(h.tokenPath()));
        // Nothing stays pending: a late callback asks for a fresh start.
        run(h.model->openDeepLink(QUrl(u"quarn-mail://auth?code=c&state=s"_s)));
        QCOMPARE(h.model->errorMessage(), std::optional<QString>(kNoSignInPending));
        // And a new sign-in can begin.
        h.urlsOpen = true;
        h.randomFails = false;
        h.model->signInWithQuarn();
        QVERIFY(h.model->isSigningIn());
    }

    void savingAToken_data()
    {
        QTest::addColumn<bool>("wellFormed");
        QTest::newRow("with surrounding blanks") << true;
        QTest::newRow("malformed") << false;
    }

    void savingAToken()
    {
        QFETCH(bool, wellFormed);
        ReferenceService service;
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        Harness h(service.baseUrl());
        run(h.model->bootstrap());

        // The well-formed token has a tab, a space and CRLF around it. The malformed one is too
        // short.
        run(h.model->saveToken(wellFormed ? u" \t"_s + service.token() + u"\r\n"_s : u" tok_mail_short "_s));

        if (wellFormed) {
            QVERIFY2(!h.model->errorMessage(), qPrintable(h.model->errorMessage().value_or(QString())));
            QVERIFY(h.model->isConfigured());
            // Stored without the surrounding blanks.
            QCOMPARE(DeviceCredentialStore(h.dataDir()).load(), std::optional<QString>(service.token()));
            // Used without the blanks: the service accepted it.
            QVERIFY(h.model->state());
        } else {
            // A malformed token is refused with the invalid-token description, and no file is
            // written.
            QCOMPARE(h.model->errorMessage(),
                std::optional<QString>(CredentialStoreError(CredentialStoreError::Kind::invalidToken).description()));
            QVERIFY(!h.model->isConfigured());
            QVERIFY(!h.model->state());
            QVERIFY(!QFileInfo::exists(h.tokenPath()));
        }
    }

    void claimingAnAddress_data()
    {
        QTest::addColumn<QString>("localPart");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("address");
        const QString taken = u"このアドレスはすでに使われています。"_s;
        // The local part is trimmed and lower-cased, and the display name is trimmed.
        QTest::newRow("claimed as typed") << u" Yamada.Taro "_s << u" 山田 太郎 "_s << QString() << u"yamada.taro"_s;
        QTest::newRow("taken by another account") << u"kim"_s << u"山田"_s << taken << QString();
        // A reserved name gives the same message as one already taken.
        QTest::newRow("reserved") << u"admin"_s << u"山田"_s << taken << QString();
        QTest::newRow("refused by the rules")
            << u"a"_s << u"山田"_s
            << u"アドレスには英小文字・数字・「.」「_」「-」だけを使い、3〜30文字で、英数字で始めて英数字で終えてください。"_s
            << QString();
        QTest::newRow("no display name") << u"yamada"_s << u"  "_s << u"表示名を入力してください。"_s << QString();
    }

    void claimingAnAddress()
    {
        QFETCH(QString, localPart);
        QFETCH(QString, displayName);
        QFETCH(QString, error);
        QFETCH(QString, address);
        // Empty data gives an account without a mailbox, so there is an address to claim.
        ReferenceService service(ReferenceService::Data::Empty);
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        // Kim holds "kim", which the second row tries to claim.
        QVERIFY(service.addUser(u"Kim"_s, u"kim@example.com"_s, u"kim"_s));
        Harness h(service.baseUrl());
        QVERIFY(h.saveToken(service.token()));
        run(h.model->bootstrap());
        QVERIFY(h.model->state());
        QVERIFY(!h.model->state()->mailbox);
        QSignalSpy claiming(h.model.get(), &AppModel::isClaimingAddressChanged);

        // The claim is started but not awaited, so the second press comes while it runs.
        auto claim = h.model->claimAddress(localPart, displayName);
        QVERIFY(h.model->isClaimingAddress());
        // A second press while the first runs is not sent.
        auto second = h.model->claimAddress(u"other"_s, u"Other"_s);
        QVERIFY(second.isReady());
        run(std::move(claim));

        // Two emits: the claim started, then it ended.
        QCOMPARE(claiming.count(), 2);
        QVERIFY(!h.model->isClaimingAddress());
        QCOMPARE(h.model->errorMessage().value_or(QString()), error);
        if (address.isEmpty()) {
            QVERIFY(!h.model->state()->mailbox);
        } else {
            QVERIFY(h.model->state()->mailbox);
            // The address is the claimed local part at the service's mail domain.
            QCOMPARE(h.model->state()->mailbox->address, address + u'@' + service.mailDomain());
            QCOMPARE(h.model->state()->mailbox->displayName, u"山田 太郎"_s);
        }
    }

    // --- people ---------------------------------------------------------------------------

    void timelinePagesMergeWithoutGapsOrRepeats()
    {
        ReferenceService service;
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        Harness h(service.baseUrl());
        QVERIFY(h.saveToken(service.token()));
        run(h.model->bootstrap());
        // The service's own pages, newest first, for comparison.
        const PersonTimeline page1 = servicePage(service, kSato, std::nullopt);
        QVERIFY(page1.hasMore && page1.nextBefore);
        QVERIFY2(page1.messages.size() > 50, "the demo's first page ends inside a run of equal times");
        const PersonTimeline page2 = servicePage(service, kSato, page1.nextBefore);
        QVERIFY(page2.hasMore && page2.nextBefore);
        const PersonTimeline page3 = servicePage(service, kSato, page2.nextBefore);
        QVERIFY(!page3.hasMore);

        // Opening the person shows exactly the first page.
        run(h.model->openPerson(kSato));
        QCOMPARE(h.model->personTimeline()->messages, page1.messages);
        run(h.model->loadOlderPersonMessages());
        // After one older page, the cursor is the second page's.
        QCOMPARE(h.model->personTimeline()->nextBefore, page2.nextBefore);
        run(h.model->loadOlderPersonMessages());

        const PersonTimeline &loaded = *h.model->personTimeline();
        // Three pages, 114 messages. The order is oldest page first, and each id appears once even
        // where pages meet inside a run of equal times.
        QCOMPARE(loaded.messages.size(), 114);
        QCOMPARE(ids(loaded.messages), ids(page3.messages + page2.messages + page1.messages));
        const QStringList loadedIds = ids(loaded.messages);
        QCOMPARE(QSet<QString>(loadedIds.cbegin(), loadedIds.cend()).size(), 114);
        QVERIFY(!loaded.hasMore);
        QCOMPARE(loaded.nextBefore, page3.nextBefore);
        QCOMPARE(h.model->filteredPersonMessagesModel()->rowCount(), 114);
        // At the end nothing more is asked for.
        QSignalSpy paging(h.model.get(), &AppModel::isLoadingOlderMessagesChanged);
        auto more = h.model->loadOlderPersonMessages();
        QVERIFY(more.isReady());
        QCOMPARE(paging.count(), 0);

        // A reload keeps the older pages and their cursor, and adds what arrived.
        const auto delivered = service.deliver(
            { .from = kSato, .fromName = u"佐藤 健"_s, .subject = u"追加のご連絡"_s, .body = u"資料を送ります。"_s });
        QVERIFY2(delivered, qPrintable(service.errorString()));
        // The reload merges the newest page into what was loaded. Older pages and their cursor
        // stay, and the new message comes last.
        run(h.model->refresh(true));
        const PersonTimeline &reloaded = *h.model->personTimeline();
        QCOMPARE(reloaded.messages.size(), 115);
        QCOMPARE(reloaded.messages.constLast().id, delivered->messageId);
        QVERIFY(!reloaded.hasMore);
        // The person's count comes from the reloaded page.
        QCOMPARE(reloaded.person.messageCount, page1.person.messageCount + 1);

        // Another person replaces the timeline; nothing is merged in.
        QString other;
        for (const PersonSummary &p : h.model->people()) {
            if (p.email != kSato) {
                other = p.email;
                break;
            }
        }
        QVERIFY(!other.isEmpty());
        run(h.model->openPerson(other));
        // The other person's timeline replaces the old one and equals their first page.
        QCOMPARE(h.model->personTimeline()->messages, servicePage(service, other, std::nullopt).messages);
    }

    void mergeRules()
    {
        FakeService service;
        routeStartUp(service);
        service.route("GET", "/api/people", PeopleResponse { { pat() } });
        PersonTimeline newest;
        newest.person = pat();
        // The newest page, m2 at 200 and m5 at 300, with more before 200.
        newest.messages = { timelineMessage(u"m2"_s, 200), timelineMessage(u"m5"_s, 300) };
        newest.hasMore = true;
        newest.nextBefore = 200;
        service.route("GET", "/api/people/pat@example.com/timeline", newest);
        PersonTimeline older;
        older.person = pat();
        older.messages = { timelineMessage(u"m1"_s, 100) };
        // The older page is routed with its before query. It sets no hasMore and no cursor, so
        // loading stops after it.
        service.route("GET", "/api/people/pat@example.com/timeline?before=200", older);
        Harness h(service.baseUrl());
        QVERIFY(h.saveToken(u"tok_mail_"_s + QString(43, u'a')));
        run(h.model->bootstrap());
        run(h.model->selectPeople());
        run(h.model->openPerson(u"pat@example.com"_s));
        run(h.model->loadOlderPersonMessages());
        // Merged in time order, oldest first.
        QCOMPARE(ids(h.model->personTimeline()->messages), (QStringList { u"m1"_s, u"m2"_s, u"m5"_s }));
        QVERIFY(!h.model->personTimeline()->hasMore);

        // The next reload's page repeats m5 with new content and brings m3 at
        // the same time: one copy of m5, the newer one, and ties by id.
        newest.person.messageCount = 4;
        // m5 again with a new body, and m3 at the same time as m5. The tie sorts by id, so m3
        // comes before m5.
        newest.messages = { timelineMessage(u"m2"_s, 200), timelineMessage(u"m5"_s, 300, u"改訂"_s),
            timelineMessage(u"m3"_s, 300) };
        service.route("GET", "/api/people/pat@example.com/timeline", newest);
        run(h.model->refresh(true));
        const PersonTimeline &merged = *h.model->personTimeline();
        QCOMPARE(ids(merged.messages), (QStringList { u"m1"_s, u"m2"_s, u"m3"_s, u"m5"_s }));
        QCOMPARE(merged.messages.constLast().bodyText, u"改訂"_s);
        QCOMPARE(merged.person.messageCount, 4);
        QVERIFY(!merged.hasMore);
        // No cursor is left: the older page gave none, and the reload keeps it.
        QVERIFY(!merged.nextBefore);

        // Once the person is no longer listed, the selection and timeline go.
        service.route("GET", "/api/people", PeopleResponse {});
        run(h.model->refresh(true));
        QVERIFY(!h.model->selectedPersonEmail());
        QVERIFY(!h.model->personTimeline());
        QCOMPARE(h.model->filteredPersonMessagesModel()->rowCount(), 0);
    }

    // --- AI conversations ---------------------------------------------------------------

    void chatStartsAConversationWhenNoneIsSelected()
    {
        FakeService service;
        // Runs with the command-line engine's double, which answers with whatever the test sets.
        Harness h(service.baseUrl(), Harness::Codex::double_);
        run(h.model->bootstrap());
        QVERIFY(h.model->isCodexReady());
        // The answer is stored trimmed, as the assistant message's content shows.
        h.home.setAnswer(u"  はい、どうぞ。\n"_s.toUtf8());
        // The message is trimmed at both ends but keeps its inner spaces. The title is its first
        // line, trimmed.
        h.model->setAiInput(u"\n  来週の予定を整理して  \n  二行目も読んで \n"_s);

        // Pressed twice before the new conversation is saved: one turn only.
        auto turn = h.model->sendAIChat();
        auto again = h.model->sendAIChat();
        run(std::move(turn));
        run(std::move(again));

        QVERIFY2(!h.model->errorMessage(), qPrintable(h.model->errorMessage().value_or(QString())));
        QCOMPARE(h.model->lens(), MailLens::ai);
        QCOMPARE(h.model->aiConversations().size(), 1);
        const AIConversation conversation = h.model->aiConversations().constFirst();
        QCOMPARE(h.model->selectedAIConversationID(), std::optional<QString>(conversation.id));
        // Ids are a prefix and a lowercase UUID: "ai_" for conversations, "msg_" for messages.
        const QRegularExpression uuid(u"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"_s);
        QVERIFY(conversation.id.startsWith(u"ai_"_s) && uuid.match(conversation.id.mid(3)).hasMatch());
        QCOMPARE(conversation.title, u"来週の予定を整理して"_s);
        QCOMPARE(conversation.messages.size(), 2);
        QCOMPARE(conversation.messages.at(0).role, AIChatRole::user);
        QCOMPARE(conversation.messages.at(0).content, u"来週の予定を整理して  \n  二行目も読んで"_s);
        QCOMPARE(conversation.messages.at(1).role, AIChatRole::assistant);
        QCOMPARE(conversation.messages.at(1).content, u"はい、どうぞ。"_s);
        for (const AIChatMessage &m : conversation.messages)
            QVERIFY(m.id.startsWith(u"msg_"_s) && uuid.match(m.id.mid(4)).hasMatch());
        QVERIFY(conversation.messages.at(0).id != conversation.messages.at(1).id);
        // updatedAt is the harness clock at the turn.
        QCOMPARE(conversation.updatedAt, h.now);
        QVERIFY(h.model->aiInput().isEmpty());
        QVERIFY(!h.model->isSendingAIChat());
        QCOMPARE(storedConversations(h), h.model->aiConversations());
        // The engine received the whole message, second line included, on its input.
        QVERIFY(QString::fromUtf8(h.home.recorded(u"exec"_s, u"stdin"_s).value_or(QByteArray()))
                    .contains(u"二行目も読んで"_s));

        // The title came from the first message; later ones leave it.
        h.model->setAiInput(u"別の話題"_s);
        run(h.model->sendAIChat());
        QCOMPARE(h.model->aiConversations().constFirst().title, u"来週の予定を整理して"_s);
        QCOMPARE(h.model->aiConversations().constFirst().messages.size(), 4);

        // A first line of 100 characters gives a 40-character title; two
        // conversations made in the same millisecond still differ.
        run(h.model->newAIConversation());
        const QString first = *h.model->selectedAIConversationID();
        run(h.model->newAIConversation());
        QVERIFY(*h.model->selectedAIConversationID() != first);
        // A first line of 100 characters gives a title of its first 40.
        h.model->setAiInput(u"あ"_s.repeated(100) + u"\n続き"_s);
        run(h.model->sendAIChat());
        QCOMPARE(h.model->selectedAIConversation()->title, u"あ"_s.repeated(40));
        // The first conversation, the empty one, and the one just used: three in all.
        QCOMPARE(h.model->aiConversations().size(), 3);
        QCOMPARE(storedConversations(h), h.model->aiConversations());

        // A name the user gave before the first message stays.
        run(h.model->newAIConversation());
        run(h.model->renameAIConversation(*h.model->selectedAIConversationID(), u"旅行"_s));
        h.model->setAiInput(u"宿はどこが良い？"_s);
        run(h.model->sendAIChat());
        QCOMPARE(h.model->selectedAIConversation()->messages.size(), 2);
        QCOMPARE(h.model->selectedAIConversation()->title, u"旅行"_s);
        QCOMPARE(storedConversations(h), h.model->aiConversations());
    }

    void answerLandsInTheConversationItWasAskedIn()
    {
        FakeService service;
        Harness h(service.baseUrl(), Harness::Codex::double_);
        run(h.model->bootstrap());
        run(h.model->newAIConversation());
        const QString asked = *h.model->selectedAIConversationID();
        // The clock moves so that the two conversations differ in time.
        h.now += 1000;
        run(h.model->newAIConversation());
        const QString other = *h.model->selectedAIConversationID();
        h.model->setSelectedAIConversationID(asked);
        h.home.setAnswer(QByteArrayLiteral("答えです"));
        // Long enough for the user's moves below to happen while it runs.
        h.home.setControl(u"delay_ms=1500\n"_s);

        h.model->setAiInput(u"質問"_s);
        auto turn = h.model->sendAIChat();
        QVERIFY(h.model->isSendingAIChat());
        // Sending moves the asked conversation to the head of the list at once.
        QCOMPARE(h.model->aiConversations().constFirst().id, asked);
        // Meanwhile the user goes elsewhere and starts a new conversation;
        // a send there is ignored while the turn runs.
        h.model->setSelectedAIConversationID(other);
        run(h.model->newAIConversation());
        const QString created = *h.model->selectedAIConversationID();
        h.model->setAiInput(u"待てない"_s);
        auto ignored = h.model->sendAIChat();
        QVERIFY(ignored.isReady());
        run(std::move(turn));

        QVERIFY(!h.model->isSendingAIChat());
        QCOMPARE(h.model->selectedAIConversationID(), std::optional<QString>(created));
        QCOMPARE(h.model->aiInput(), u"待てない"_s);
        const QList<AIConversation> &all = h.model->aiConversations();
        // The answer went to the conversation it was asked in, which heads the list. The two
        // others have no messages.
        QCOMPARE(all.size(), 3);
        QCOMPARE(all.at(0).id, asked);
        QCOMPARE(all.at(0).messages.size(), 2);
        QCOMPARE(all.at(0).messages.at(1).content, u"答えです"_s);
        for (qsizetype i = 1; i < all.size(); ++i)
            QVERIFY(all.at(i).messages.isEmpty());
        QCOMPARE(storedConversations(h), all);
    }

    void failedTurnKeepsTheUsersMessage_data()
    {
        QTest::addColumn<bool>("storeFails");
        QTest::newRow("the engine fails") << false;
        QTest::newRow("the store fails") << true;
    }

    void failedTurnKeepsTheUsersMessage()
    {
        QFETCH(bool, storeFails);
        FakeService service;
        Harness h(service.baseUrl(), Harness::Codex::double_);
        run(h.model->bootstrap());
        run(h.model->newAIConversation());
        (void)h.execRan();
        // The engine double exits with status 3.
        h.home.setControl(u"exec_exit=3\n"_s);
        // Writing fails part-way: the file-size limit stops the rewrite (its
        // signal ignored).
        rlimit saved {};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
        // SIGXFSZ is ignored so a write past the limit fails with an error instead of ending the
        // process.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        if (storeFails) {
            rlimit small = saved;
            // 64 bytes is too small for the conversation file, so the save fails.
            small.rlim_cur = 64;
            QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
        }

        h.model->setAiInput(u"届きますか"_s);
        run(h.model->sendAIChat());
        // The limit and the handler are restored right after the turn, before any check writes a
        // file.
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &saved) == 0);
        std::signal(SIGXFSZ, oldHandler);

        QVERIFY(!h.model->isSendingAIChat());
        QVERIFY(h.model->errorMessage());
        const AIConversation shown = *h.model->selectedAIConversation();
        // The user's message stays, and the title comes from it.
        QCOMPARE(shown.messages.size(), 1);
        QCOMPARE(shown.messages.constFirst().content, u"届きますか"_s);
        QCOMPARE(shown.title, u"届きますか"_s);
        if (storeFails) {
            // The AI was never asked.
            QVERIFY(!h.execRan());
        } else {
            // The engine's failure is reported, while the user's message was already saved.
            QCOMPARE(h.model->errorMessage(), std::optional<QString>(CodexRunnerError::failed(3).description()));
            QCOMPARE(storedConversations(h), h.model->aiConversations());
        }
    }

    void chatNeedsAReadyEngineAndText()
    {
        FakeService service;
        // Without the double the engine is not ready.
        Harness h(service.baseUrl());
        run(h.model->bootstrap());
        QVERIFY(!h.model->isCodexReady());
        h.model->setAiInput(u"こんにちは"_s);
        // A send with no ready engine returns at once: nothing is created, the input is kept, and
        // there is no alert.
        auto notReady = h.model->sendAIChat();
        QVERIFY(notReady.isReady());
        QVERIFY(h.model->aiConversations().isEmpty());
        QCOMPARE(h.model->aiInput(), u"こんにちは"_s);
        QVERIFY(!h.model->errorMessage());

        // A selection that the file no longer holds goes when the list loads.
        run(h.model->newAIConversation());
        // Another store writes a list without the model's new conversation.
        AIConversationStore elsewhere(h.aiFile());
        (void)run(elsewhere.load());
        run(elsewhere.save({ AIConversation { u"ai_kept"_s, u"残る"_s, {}, 1, 1 } }));
        // Entering the lens reloads the file. The selection falls to ai_kept, the only
        // conversation left.
        run(h.model->selectAI());
        QCOMPARE(h.model->selectedAIConversationID(), std::optional<QString>(u"ai_kept"_s));
    }

    void loadStillReadingNeverReplacesANewerList()
    {
        FakeService service;
        Harness h(service.baseUrl(), Harness::Codex::double_);
        const AIConversation earlier = earlierConversation();
        // The file holds one conversation before start-up.
        run(AIConversationStore(h.aiFile()).save({ earlier }));
        run(h.model->bootstrap());
        QVERIFY(h.model->isCodexReady());
        h.model->setSelectedAIConversationID(earlier.id);
        h.home.setAnswer(QByteArrayLiteral("答えです"));

        // The lens reloads the file while the user sends: the read comes
        // back after the user's message was added to the list. (A save still
        // being written keeps the read queued behind it on the store.)
        auto saving = h.model->newAIConversation();
        h.model->setSelectedAIConversationID(earlier.id);
        h.model->setAiInput(u"続きの質問"_s);
        auto loading = h.model->selectAI();
        QVERIFY(!loading.isReady());
        // The send adds the user's message to the list at once; the engine answers later.
        auto turn = h.model->sendAIChat();
        QVERIFY(!turn.isReady());
        QCOMPARE(h.model->aiConversations().constFirst().messages.size(), 2);
        run(std::move(saving));
        run(std::move(loading));
        // The load that finished after the send did not replace the list holding the user's
        // message.
        QCOMPARE(h.model->aiConversations().constFirst().messages.size(), 2);
        run(std::move(turn));

        QVERIFY2(!h.model->errorMessage(), qPrintable(h.model->errorMessage().value_or(QString())));
        const QList<AIChatMessage> messages = h.model->aiConversations().constFirst().messages;
        // The earlier message, the question, and the answer.
        QCOMPARE(messages.size(), 3);
        QCOMPARE(messages.at(1).content, u"続きの質問"_s);
        QCOMPARE(messages.at(2).content, u"答えです"_s);
        // The engine was asked with the whole conversation.
        const QString asked = QString::fromUtf8(h.home.recorded(u"exec"_s, u"stdin"_s).value_or(QByteArray()));
        QVERIFY(asked.contains(u"続きの質問"_s));
        QVERIFY(asked.contains(earlier.messages.constFirst().content));
        QCOMPARE(storedConversations(h), h.model->aiConversations());
    }

    // The first read of the file is held (its folder lock taken by the test)
    // while the user starts a conversation: the new one joins the stored
    // ones instead of being saved alone over them.
    void conversationStartedWhileTheFirstReadRunsJoinsTheStoredOnes()
    {
        FakeService service;
        Harness h(service.baseUrl());
        const AIConversation earlier = earlierConversation();
        const AIConversation second { u"ai_second"_s, u"二つ目"_s, {}, 5, 5 };
        run(AIConversationStore(h.aiFile()).save({ earlier, second }));
        const QByteArray folder = QFile::encodeName(h.dataDir());
        // Holding an exclusive lock on the data folder holds the store's first read.
        const int held = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(held >= 0);
        QCOMPARE(::flock(held, LOCK_EX), 0);

        auto starting = h.model->bootstrap();
        // Creating waits for the held read.
        auto creating = h.model->newAIConversation();
        QVERIFY(!creating.isReady());
        QVERIFY(h.model->isReadingAIConversations());
        ::close(held);
        run(std::move(creating));
        run(std::move(starting));

        QVERIFY2(!h.model->errorMessage(), qPrintable(h.model->errorMessage().value_or(QString())));
        QVERIFY(!h.model->isReadingAIConversations());
        const QList<AIConversation> stored = storedConversations(h);
        // The new conversation first, then the stored ones in their order.
        QCOMPARE(stored.size(), 3);
        QCOMPARE(stored.at(0).id, *h.model->selectedAIConversationID());
        QCOMPARE(stored.at(1), earlier);
        QCOMPARE(stored.at(2), second);
        QCOMPARE(h.model->aiConversations(), stored);
    }

    void renameAndDeleteWaitForTheFirstRead_data()
    {
        QTest::addColumn<bool>("deleting");
        QTest::newRow("rename") << false;
        QTest::newRow("delete") << true;
    }

    // Renaming or deleting asked for while the first read is held works on
    // the stored list once it is read, and saves that list whole: nothing
    // made on the empty list before the read is saved over the file.
    void renameAndDeleteWaitForTheFirstRead()
    {
        QFETCH(bool, deleting);
        FakeService service;
        Harness h(service.baseUrl());
        const AIConversation earlier = earlierConversation();
        const AIConversation second { u"ai_second"_s, u"二つ目"_s, {}, 5, 5 };
        run(AIConversationStore(h.aiFile()).save({ earlier, second }));
        const QByteArray folder = QFile::encodeName(h.dataDir());
        const int held = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        QVERIFY(held >= 0);
        QCOMPARE(::flock(held, LOCK_EX), 0);

        auto starting = h.model->bootstrap();
        // The rename's blanks are trimmed.
        auto changing = deleting ? h.model->deleteAIConversation(second.id)
                                 : h.model->renameAIConversation(second.id, u"  改名  "_s);
        QVERIFY(!changing.isReady());
        QVERIFY(h.model->isReadingAIConversations());
        ::close(held);
        run(std::move(changing));
        run(std::move(starting));

        QVERIFY2(!h.model->errorMessage(), qPrintable(h.model->errorMessage().value_or(QString())));
        QVERIFY(!h.model->isReadingAIConversations());
        AIConversation renamed = second;
        renamed.title = u"改名"_s;
        const QList<AIConversation> expected
            = deleting ? QList<AIConversation> { earlier } : QList<AIConversation> { earlier, renamed };
        // Both memory and file hold the stored list with the change applied.
        QCOMPARE(h.model->aiConversations(), expected);
        QCOMPARE(storedConversations(h), expected);
    }

    // A save that failed leaves memory ahead of the file: visiting the lens
    // again must not read the older file back over it, and the next save
    // writes it all.
    void unsavedConversationsAreNotReplacedByALoad()
    {
        FakeService service;
        Harness h(service.baseUrl());
        const AIConversation earlier = earlierConversation();
        run(AIConversationStore(h.aiFile()).save({ earlier }));
        run(h.model->bootstrap());

        // Writing fails part-way: the file-size limit stops the write (its
        // signal ignored), while the old file stays readable.
        rlimit saved {};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 64;
        // 64 bytes: the save of the new conversation fails part-way, while the old file stays
        // readable.
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
        run(h.model->newAIConversation());
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &saved) == 0);
        std::signal(SIGXFSZ, oldHandler);
        const std::optional<QString> failure = h.model->errorMessage();
        QVERIFY(failure);
        const QList<AIConversation> unsaved = h.model->aiConversations();
        // Two in memory, one on disk.
        QCOMPARE(unsaved.size(), 2);
        QCOMPARE(storedConversations(h), QList<AIConversation> { earlier });

        // Entering the lens keeps the list in memory, and the save's alert stays.
        run(h.model->selectAI());
        QCOMPARE(h.model->aiConversations(), unsaved);
        QCOMPARE(h.model->errorMessage(), failure);

        // The next save writes all three.
        run(h.model->newAIConversation());
        QVERIFY2(!h.model->errorMessage(), qPrintable(h.model->errorMessage().value_or(QString())));
        QCOMPARE(storedConversations(h).size(), 3);
        QCOMPARE(storedConversations(h), h.model->aiConversations());
    }

    void unreadableConversationFileIsSetAsideNotOverwritten()
    {
        FakeService service;
        Harness h(service.baseUrl());
        // A role this version does not know: the whole list fails to decode.
        const QByteArray unreadable = R"([{"id":"ai_1","title":"大事な相談","createdAt":1,"updatedAt":2,)"
                                      R"("messages":[{"id":"msg_1","role":"system","content":"消えては困る",)"
                                      R"("createdAt":1}]}])";
        QDir().mkpath(h.dataDir());
        {
            QFile file(h.aiFile());
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(unreadable);
            // Group read is set so the aside copy's permissions can be seen to drop it.
            QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
        }

        run(h.model->bootstrap());

        // Moved aside beside the file, unchanged and private; the user is told where.
        const QStringList aside = QDir(h.dataDir()).entryList({ u"ai-conversations.unreadable-*.json"_s }, QDir::Files);
        QCOMPARE(aside.size(), 1);
        const QString asidePath = h.dataDir() + u'/' + aside.constFirst();
        // The aside name is stamped with eight digits, a dash, and six digits.
        QVERIFY(QRegularExpression(u"^ai-conversations\\.unreadable-\\d{8}-\\d{6}\\.json$"_s)
                    .match(aside.constFirst())
                    .hasMatch());
        QFile moved(asidePath);
        QVERIFY(moved.open(QIODevice::ReadOnly));
        QCOMPARE(moved.readAll(), unreadable);
        const QFileDevice::Permissions everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner
            | QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther
            | QFile::ExeOther;
        // Only the permission bits are compared, and only owner read and write may be set.
        QCOMPARE(moved.permissions() & everyone, QFile::ReadOwner | QFile::WriteOwner);
        QVERIFY(h.model->errorMessage());
        // The alert names the aside file and says a new list begins.
        QVERIFY(h.model->errorMessage()->contains(asidePath));
        QVERIFY(h.model->errorMessage()->contains(u"新しい一覧で始めます"_s));
        QVERIFY(h.model->aiConversations().isEmpty());

        // A fresh list is saved under the usual name; the old file stays.
        run(h.model->newAIConversation());
        QCOMPARE(storedConversations(h), h.model->aiConversations());
        QVERIFY(moved.seek(0));
        QCOMPARE(moved.readAll(), unreadable);
        QCOMPARE(QDir(h.dataDir()).entryList({ u"ai-conversations.unreadable-*.json"_s }, QDir::Files), aside);
    }

    // Another user's file that cannot be moved either (immutable): the user
    // is told which file, conversations started meanwhile live in memory, and
    // no save or later read touches the file or replaces them.
    void aConversationFileThatCannotBeMovedIsNeverSavedOver()
    {
        // Changing the owner and setting the attribute need root, so other users skip.
        if (::geteuid() != 0)
            QSKIP("needs root to give the file to another user and make it immutable");
        FakeService service;
        Harness h(service.baseUrl());
        QVERIFY(QDir().mkpath(h.dataDir()));
        // A readable list holding one stored conversation.
        const QByteArray stored = encodeJson(QList<AIConversation> { earlierConversation() });
        {
            QFile file(h.aiFile());
            QVERIFY(file.open(QIODevice::WriteOnly));
            QCOMPARE(file.write(stored), stored.size());
        }
        // Gives the file a different owner, leaving the group unchanged.
        QVERIFY(::chown(QFile::encodeName(h.aiFile()).constData(), ::getuid() + 4242, -1) == 0);
        ImmutableFile immutable(h.aiFile());
        if (!immutable.isSet())
            QSKIP("the immutable attribute cannot be set here (needs a file system that has it)");
        // Reads the raw bytes, so any rewrite of the file shows.
        const auto storedNow = [&] {
            QFile file(h.aiFile());
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
        };

        // Start-up reports the file by path and says it will not overwrite it.
        run(h.model->bootstrap());
        QVERIFY(h.model->errorMessage());
        QVERIFY2(h.model->errorMessage()->contains(h.aiFile()), qPrintable(*h.model->errorMessage()));
        QVERIFY(h.model->errorMessage()->contains(u"上書きしない"_s));

        // The new conversation lives in memory only, and the alert says it was not saved.
        run(h.model->newAIConversation());
        QCOMPARE(h.model->aiConversations().size(), 1);
        QVERIFY(h.model->errorMessage());
        QVERIFY2(h.model->errorMessage()->contains(h.aiFile()), qPrintable(*h.model->errorMessage()));
        QVERIFY(h.model->errorMessage()->contains(u"会話は保存していません"_s));
        QCOMPARE(storedNow(), stored);

        const QList<AIConversation> inMemory = h.model->aiConversations();
        // Entering the lens does not read the file back over the conversation in memory.
        run(h.model->selectAI());
        QCOMPARE(h.model->aiConversations(), inMemory);
        QCOMPARE(storedNow(), stored);
        // No aside copy or other file beside it: only the original.
        QCOMPARE(QDir(h.dataDir()).entryList({ u"ai-conversations*"_s }, QDir::AllEntries | QDir::Hidden),
            QStringList { u"ai-conversations.json"_s });
    }
};

// Creates the application object and runs every private slot, with each data function supplying
// its slot's rows.
QTEST_MAIN(TestWorkflows)
#include "test_workflows.moc"
