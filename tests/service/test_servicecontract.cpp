// Contract tests: the client's APIClient against the reference mail service
// on loopback. Two independent implementations of the wire format meet here,
// so a record that one side writes and the other cannot read fails a test.

#include "api/apiclient.h"
#include "core/blocking.h"
#include "support/referenceservice.h"

#include <QDateTime>
#include <QNetworkAccessManager>
#include <QSet>
#include <QTest>

#include <functional>

using namespace quarn;
using namespace quarn::test;
using namespace Qt::StringLiterals;

namespace {

// Waits for a client task through blockOn with a 30-second bound and returns its result, so each
// test reads a call like a plain function; any exception from the task reaches the test function
// unchanged.
template<typename T> T run(QCoro::Task<T> task)
{
    return blockOn(std::move(task), std::chrono::seconds(30));
}

/// The MailAPIError a task fails with; none when it succeeds or fails otherwise.
template<typename T> std::optional<MailAPIError> failure(QCoro::Task<T> task)
{
    // A MailAPIError is returned as a value so a test can check its kind and status. Any other
    // exception, and success, both yield nullopt, so a test that verifies the optional fails in
    // either case.
    try {
        blockOn(std::move(task), std::chrono::seconds(30));
    } catch (const MailAPIError &e) {
        // A copy of the caught error is returned; it outlives the catch block.
        return e;
    } catch (...) { }
    return std::nullopt;
}

// True when any UTF-16 unit lies between U+3040 and U+9FFF, the span from hiragana through the CJK
// ideographs; for example "見積もり" is true because 見 is U+898B, while "not found" is false. Tests
// use it to require that every refusal carries a Japanese message.
bool isJapanese(const QString &text)
{
    for (const QChar c : text)
        if (c.unicode() >= 0x3040 && c.unicode() <= 0x9FFF)
            return true;
    return false;
}

// One value per client call that takes a conversation id, so unknownConversationIsNotFound can
// pick the call from a data row.
enum class Operation { conversation, reply, setStatus, startAI, completeAI, failAI };

// Only the suggested status varies between callers. The texts are compared verbatim in
// completedJobStoresTheInsightAndMoves, and aiRequest is left unset there, so that test expects no
// request back.
AiInsight sampleInsight(ConversationStatus suggested)
{
    AiInsight insight;
    insight.summary = u"見積もりの確認依頼です。"_s;
    insight.deadline = u"金曜日"_s;
    insight.suggestedStatus = suggested;
    insight.draft = u"承知しました。"_s;
    insight.risk = u"low"_s;
    return insight;
}

} // namespace

// Registering both types lets QTest::addColumn and QFETCH carry them in data rows.
Q_DECLARE_METATYPE(Operation)
Q_DECLARE_METATYPE(quarn::ConversationStatus)

class TestServiceContract : public QObject
{
    Q_OBJECT

private:
    // One service serves every test function in this class, so conversations delivered by earlier
    // tests remain in its state for later ones.
    ReferenceService m_service;
    // Empty until initTestCase has started the service; client() dereferences it, so no test may
    // run before that.
    std::optional<APIClient> m_client;
    // Raised once per incoming() call, so each delivery comes from a sender address that no
    // earlier one used.
    int m_serial = 0;

    // Valid only after initTestCase has emplaced the client.
    const APIClient &client() const { return *m_client; }
    // The reference service's own user; otherAccountsSeeNothingOfThisOne adds a second account
    // beside it.
    QString token() const { return m_service.token(); }

    /// A fresh conversation in the inbox, from an outside address of its own.
    ReferenceService::Delivered incoming(const QString &subject = u"見積もりのお願い"_s, QStringList cc = {})
    {
        const auto delivered = m_service.deliver({ .from = u"sender%1@example.com"_s.arg(++m_serial),
            .fromName = u"差出人 %1"_s.arg(m_serial),
            .subject = subject,
            .body = u"お見積もりをお願いできますか。"_s,
            .cc = std::move(cc) });
        // This helper returns a value, so QVERIFY cannot be used here; qFatal stops the whole run
        // instead.
        if (!delivered)
            qFatal("deliver failed: %s", qPrintable(m_service.errorString()));
        return *delivered;
    }

    // Each call fetches the conversation anew; openingAConversationReadsItsMessages shows that a
    // fetch also marks it read.
    ConversationDetail detail(const QString &id) { return run(client().conversation(id, token())); }

    // Fetches the state for one status and scans its rows for the id. The state answer lists only
    // conversations of the requested status, so a true result means the conversation currently has
    // that status.
    bool listed(ConversationStatus status, const QString &id)
    {
        const MailState state = run(client().state(status, token()));
        return std::any_of(state.conversations.begin(), state.conversations.end(),
            [&](const ConversationListItem &c) { return c.id == id; });
    }

private Q_SLOTS:
    // Runs once before the first test function and before any data function, so mailDomain() is
    // ready for createChoosesTransportFromTheAddresses_data.
    void initTestCase()
    {
        // If start fails, the message carries the service's own error text.
        QVERIFY2(m_service.start(), qPrintable(m_service.errorString()));
        m_client.emplace(m_service.baseUrl());
    }

    // Runs first, because Qt calls slots in declaration order, so it sees the demo data alone. For
    // every status, the counts must cover all six statuses, and the rows must match the count for
    // the requested status.
    void stateCountsEveryStatusAndMatchesItsRows()
    {
        for (const ConversationStatus status : allCases<ConversationStatus>()) {
            const MailState state = run(client().state(status, token()));
            QCOMPARE(state.status, status);
            QCOMPARE(state.counts.size(), 6);
            for (const ConversationStatus s : allCases<ConversationStatus>())
                QVERIFY(state.counts.contains(rawValue(s)));
            QCOMPARE(state.conversations.size(), state.counts.value(rawValue(status)));
            // An empty list would make the order and status checks below pass trivially.
            QVERIFY2(!state.conversations.isEmpty(), "the demo data holds every status");
            for (qsizetype i = 0; i < state.conversations.size(); ++i) {
                QCOMPARE(state.conversations[i].status, status);
                // Ties are allowed, so rows come newest first by lastMessageAt, using >= rather
                // than >.
                if (i > 0)
                    QVERIFY(state.conversations[i - 1].lastMessageAt >= state.conversations[i].lastMessageAt);
            }
            QVERIFY(state.mailbox);
            // In the demo data the viewer's mailbox is aoi at the service's mail domain.
            QCOMPARE(state.mailbox->address, u"aoi@"_s + m_service.mailDomain());
            QVERIFY(!state.viewer.id.isEmpty());
        }
    }

    void openingAConversationReadsItsMessages()
    {
        const auto delivered = incoming(u"資料の送付"_s);
        // The new conversation lands in the inbox before it is opened.
        QVERIFY(listed(ConversationStatus::inbox, delivered.conversationId));
        const MailState before = run(client().state(ConversationStatus::inbox, token()));
        const auto row = std::find_if(before.conversations.begin(), before.conversations.end(),
            [&](const auto &c) { return c.id == delivered.conversationId; });
        // A delivered message starts unread, and its row previews the body that incoming() sent.
        QVERIFY(row->unread);
        QCOMPARE(row->preview, u"お見積もりをお願いできますか。"_s);

        const ConversationDetail opened = detail(delivered.conversationId);
        QCOMPARE(opened.messages.size(), 1);
        QCOMPARE(opened.messages[0].id, delivered.messageId);
        // No sender user id: the message came from outside, not from an account of this service.
        QVERIFY(!opened.messages[0].senderUserId);
        QCOMPARE(opened.messages[0].channel, u"email"_s);
        // The only recipient of incoming mail is the viewer's own mailbox.
        QCOMPARE(opened.messages[0].recipients[0].email, u"aoi@"_s + m_service.mailDomain());
        // The answer that opens the conversation already reports it read, and a second fetch
        // agrees, so the read mark is stored before the answer is built.
        QVERIFY(!opened.unread);
        QVERIFY(!detail(delivered.conversationId).unread);
    }

    // Six operations times three ids gives 18 rows. The ids with a space, a quote or percent signs
    // must reach the service intact through the URL or body, and none names a conversation.
    void unknownConversationIsNotFound_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<QString>("id");
        const std::pair<const char *, Operation> operations[] = { { "conversation", Operation::conversation },
            { "reply", Operation::reply }, { "setStatus", Operation::setStatus }, { "startAI", Operation::startAI },
            { "completeAI", Operation::completeAI }, { "failAI", Operation::failAI } };
        for (const auto &[name, op] : operations) {
            QTest::addRow("%s, unknown id", name) << op << u"conv_missing"_s;
            QTest::addRow("%s, id with a space and quote", name) << op << u"conv_a b'c"_s;
            QTest::addRow("%s, id of percent signs", name) << op << u"%%41"_s;
        }
    }

    // Every call, including completeAI and failAI with the unknown job "job_x", must answer 404
    // for the missing conversation rather than a job error.
    void unknownConversationIsNotFound()
    {
        QFETCH(Operation, operation);
        QFETCH(QString, id);
        std::optional<MailAPIError> error;
        switch (operation) {
        case Operation::conversation:
            error = failure(client().conversation(id, token()));
            break;
        case Operation::reply:
            error = failure(client().reply(id, u"返信"_s, token()));
            break;
        case Operation::setStatus:
            error = failure(client().setStatus(ConversationStatus::done, id, token()));
            break;
        case Operation::startAI:
            error = failure(client().startAI(id, token()));
            break;
        case Operation::completeAI:
            error = failure(client().completeAI(id, u"job_x"_s, sampleInsight(ConversationStatus::done), token()));
            break;
        case Operation::failAI:
            error = failure(client().failAI(id, u"job_x"_s, u"codex_failed"_s, token()));
            break;
        }
        QVERIFY(error);
        // A server-kind error carries the HTTP status checked next.
        QCOMPARE(error->kind(), MailAPIError::Kind::server);
        QCOMPARE(error->status(), 404);
        QVERIFY(isJapanese(error->message()));
    }

    // The bogus token is prefixed like issued ones but was never handed out; both a read and a
    // write must be refused as unauthorized, not as a server error.
    void unknownTokenIsUnauthorized()
    {
        const QString bogus = u"tok_mail_"_s + QString(43, u'Z');
        const auto state = failure(client().state(ConversationStatus::inbox, bogus));
        QVERIFY(state && state->kind() == MailAPIError::Kind::unauthorized);
        const auto create = failure(client().create({ u"a@example.com"_s }, u"s"_s, u"b"_s, std::nullopt, bogus));
        QVERIFY(create && create->kind() == MailAPIError::Kind::unauthorized);
    }

    // Replies to a conversation that has a cc, so the reply's recipient list can be checked for
    // roles.
    void replyWaitsForTheOtherPartyAndNewMailReopens()
    {
        const auto delivered = incoming(u"打ち合わせの件"_s, { u"colleague@example.com"_s });
        const auto answer = run(client().reply(delivered.conversationId, u"  承知しました。  "_s, token()));
        // A reply moves the conversation from the inbox to waiting and names the new message.
        QVERIFY(answer.ok);
        QCOMPARE(answer.status, ConversationStatus::waiting);
        QCOMPARE(answer.conversationId, delivered.conversationId);
        QVERIFY(answer.messageId);
        QVERIFY(listed(ConversationStatus::waiting, delivered.conversationId));
        QVERIFY(!listed(ConversationStatus::inbox, delivered.conversationId));

        const MailState state = run(client().state(ConversationStatus::waiting, token()));
        // The last message is the reply; its id is compared with the one the reply returned, which
        // confirms the order.
        const MessageView mine = detail(delivered.conversationId).messages.last();
        QCOMPARE(mine.id, *answer.messageId);
        // The reply is sent as the viewer, from the viewer's mailbox address.
        QCOMPARE(mine.senderUserId, std::optional<QString>(state.viewer.id));
        QCOMPARE(mine.senderEmail, state.mailbox->address);
        QCOMPARE(mine.channel, u"email"_s);
        // Two recipients: the original sender as "to" first, then the cc from the incoming mail.
        QCOMPARE(mine.recipients.size(), 2);
        QCOMPARE(mine.recipients[0].role, u"to"_s);
        QCOMPARE(mine.recipients[1].email, u"colleague@example.com"_s);
        QCOMPARE(mine.recipients[1].role, u"cc"_s);
        // Delivery runs in the background, so the detail is fetched again and again until it reads
        // "delivered" or 10 seconds pass.
        QTRY_COMPARE_WITH_TIMEOUT(
            detail(delivered.conversationId).messages.last().deliveryStatus, u"delivered"_s, 10000);

        // The other party answers: the same conversation is new work again.
        const auto answerBack = m_service.deliver({ .from = u"sender%1@example.com"_s.arg(m_serial),
            .subject = u"Re: 打ち合わせの件"_s,
            .body = u"ありがとうございます。"_s });
        // The answer from the same address with a "Re:" subject joins the existing conversation
        // and returns it to the inbox. That makes three messages: the original, the reply and the
        // answer.
        QVERIFY(answerBack);
        QCOMPARE(answerBack->conversationId, delivered.conversationId);
        QVERIFY(listed(ConversationStatus::inbox, delivered.conversationId));
        QCOMPARE(detail(delivered.conversationId).messages.size(), 3);
    }

    // One row per status, accepted exactly when isUserSelectable says so.
    void setStatusAcceptsOnlyUserSelectableStatuses_data()
    {
        QTest::addColumn<ConversationStatus>("status");
        QTest::addColumn<bool>("accepted");
        for (const ConversationStatus s : allCases<ConversationStatus>())
            QTest::addRow("%s", rawValueUtf8(s).data()) << s << isUserSelectable(s);
    }

    // Each row gets a fresh inbox conversation, so rows do not affect each other.
    void setStatusAcceptsOnlyUserSelectableStatuses()
    {
        QFETCH(ConversationStatus, status);
        QFETCH(bool, accepted);
        const auto delivered = incoming();
        if (accepted) {
            QVERIFY(run(client().setStatus(status, delivered.conversationId, token())).ok);
            QVERIFY(listed(status, delivered.conversationId));
        } else {
            // A status the user cannot choose is refused with 422 and a Japanese message, and the
            // conversation stays in the inbox.
            const auto error = failure(client().setStatus(status, delivered.conversationId, token()));
            QVERIFY(error);
            QCOMPARE(error->status(), 422);
            QVERIFY(isJapanese(error->message()));
            QVERIFY(listed(ConversationStatus::inbox, delivered.conversationId));
        }
    }

    // The transport follows the recipients: the own domain only gives chat, outside addresses give
    // e-mail, and both give mixed. A mixed message still goes out on the e-mail channel.
    void createChoosesTransportFromTheAddresses_data()
    {
        QTest::addColumn<QStringList>("to");
        QTest::addColumn<bool>("scheduled");
        QTest::addColumn<ConversationTransport>("transport");
        QTest::addColumn<ConversationStatus>("status");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("finalDelivery");

        // Valid here because data functions run after initTestCase started the service.
        const QString own = u"@"_s + m_service.mailDomain();
        QTest::newRow("own domain is chat") << QStringList { u"ren2"_s + own } << false << ConversationTransport::chat
                                            << ConversationStatus::waiting << u"chat"_s << u"delivered"_s;
        QTest::newRow("outside is e-mail")
            << QStringList { u"Kim@Example.com"_s } << false << ConversationTransport::email
            << ConversationStatus::waiting << u"email"_s << u"delivered"_s;
        QTest::newRow("both is mixed") << QStringList { u"ren3"_s + own, u"lee@example.com"_s } << false
                                       << ConversationTransport::mixed << ConversationStatus::waiting << u"email"_s
                                       << u"delivered"_s;
        // A scheduled send keeps scheduled as both the conversation status and the delivery
        // status.
        QTest::newRow("scheduled stays scheduled")
            << QStringList { u"later@example.com"_s } << true << ConversationTransport::email
            << ConversationStatus::scheduled << u"email"_s << u"scheduled"_s;
        // An address under the .invalid domain cannot be delivered, so its delivery ends as failed
        // while the conversation stays waiting.
        QTest::newRow("undeliverable address fails")
            << QStringList { u"someone@nowhere.invalid"_s } << false << ConversationTransport::email
            << ConversationStatus::waiting << u"email"_s << u"failed"_s;
    }

    void createChoosesTransportFromTheAddresses()
    {
        QFETCH(QStringList, to);
        QFETCH(bool, scheduled);
        QFETCH(ConversationTransport, transport);
        QFETCH(ConversationStatus, status);
        QFETCH(QString, channel);
        QFETCH(QString, finalDelivery);

        // Far in the future: the background delivery must leave it alone.
        const std::optional<QDateTime> when
            = scheduled ? std::optional(QDateTime::currentDateTimeUtc().addDays(30)) : std::nullopt;
        // The same create call serves every row; only the recipients and the optional send time
        // differ.
        const auto answer = run(client().create(to, u"新しい会話"_s, u"こんにちは"_s, when, token()));
        QVERIFY(answer.ok);
        QCOMPARE(answer.status, status);
        QVERIFY(answer.conversationId);
        const ConversationDetail created = detail(*answer.conversationId);
        QCOMPARE(created.transport, transport);
        QCOMPARE(created.status, status);
        QCOMPARE(created.participantAddress, to.first().toLower());
        QCOMPARE(created.messages.size(), 1);
        QCOMPARE(created.messages[0].channel, channel);
        QCOMPARE(created.messages[0].recipients.size(), to.size());
        if (when)
            QCOMPARE(created.messages[0].scheduledFor, std::optional(when->toMSecsSinceEpoch()));
        // The delivery status is polled until it settles, then the conversation status is read
        // again so that neither delivery nor failure changes it.
        QTRY_COMPARE_WITH_TIMEOUT(detail(*answer.conversationId).messages[0].deliveryStatus, finalDelivery, 10000);
        QCOMPARE(detail(*answer.conversationId).status, status);
    }

    // A send time one second in the past: create still answers scheduled, and then the background
    // delivery sends it, moving the conversation to waiting and the message to delivered.
    void dueScheduledMessageIsSentAndWaits()
    {
        // Already due when it arrives: the background delivery sends it at once.
        const auto answer = run(client().create(
            { u"soon@example.com"_s }, u"予約"_s, u"時間です"_s, QDateTime::currentDateTimeUtc().addSecs(-1), token()));
        QCOMPARE(answer.status, ConversationStatus::scheduled);
        QTRY_COMPARE_WITH_TIMEOUT(detail(*answer.conversationId).status, ConversationStatus::waiting, 10000);
        QTRY_COMPARE_WITH_TIMEOUT(detail(*answer.conversationId).messages[0].deliveryStatus, u"delivered"_s, 10000);
    }

    // Starting AI moves the conversation to aiWorking and returns it with its one message.
    // Completing the job stores the insight and applies the suggested status.
    void completedJobStoresTheInsightAndMoves()
    {
        const auto delivered = incoming(u"請求書の確認"_s);
        const AiStartResponse started = run(client().startAI(delivered.conversationId, token()));
        QVERIFY(started.ok);
        QVERIFY(!started.jobId.isEmpty());
        QCOMPARE(started.conversation.status, ConversationStatus::aiWorking);
        QCOMPARE(started.conversation.messages.size(), 1);
        QCOMPARE(started.conversation.messages[0].id, delivered.messageId);
        QVERIFY(listed(ConversationStatus::aiWorking, delivered.conversationId));

        const AiCompleteResponse completed = run(client().completeAI(
            delivered.conversationId, started.jobId, sampleInsight(ConversationStatus::needsYou), token()));
        QVERIFY(completed.ok);
        QCOMPARE(completed.conversation.status, ConversationStatus::needsYou);
        QCOMPARE(completed.conversation.aiSummary, std::optional(u"見積もりの確認依頼です。"_s));
        // The sample insight sets no request, so none comes back.
        QCOMPARE(completed.conversation.aiRequest, std::nullopt);
        QCOMPARE(completed.conversation.aiDeadline, std::optional(u"金曜日"_s));
        QCOMPARE(completed.conversation.aiDraft, std::optional(u"承知しました。"_s));
        QCOMPARE(completed.conversation.aiRisk, std::optional(u"low"_s));
        QVERIFY(listed(ConversationStatus::needsYou, delivered.conversationId));

        // The job is closed now.
        const auto again = failure(client().completeAI(
            delivered.conversationId, started.jobId, sampleInsight(ConversationStatus::done), token()));
        QVERIFY(again && again->status() == 409);
        QVERIFY(isJapanese(again->message()));
        const auto late = failure(client().failAI(delivered.conversationId, started.jobId, u"codex_failed"_s, token()));
        QVERIFY(late && late->status() == 409);
        QCOMPARE(detail(delivered.conversationId).status, ConversationStatus::needsYou);
    }

    // The status before the job is waiting, not the inbox, so a failure must restore exactly that
    // status and store no summary.
    void failedJobRestoresThePreviousStatus()
    {
        const auto delivered = incoming();
        QVERIFY(run(client().setStatus(ConversationStatus::waiting, delivered.conversationId, token())).ok);
        const AiStartResponse started = run(client().startAI(delivered.conversationId, token()));
        run(client().failAI(delivered.conversationId, started.jobId, u"codex_timeout"_s, token()));
        QCOMPARE(detail(delivered.conversationId).status, ConversationStatus::waiting);
        QVERIFY(!detail(delivered.conversationId).aiSummary);
        // Failing the same job twice is a 409, just like completing it twice.
        const auto twice
            = failure(client().failAI(delivered.conversationId, started.jobId, u"codex_timeout"_s, token()));
        QVERIFY(twice && twice->status() == 409);
    }

    // A job id belongs to one conversation: using it on another answers 409 and leaves that one in
    // the inbox.
    void jobsAreRefusedOutsideTheirConversation()
    {
        const auto a = incoming();
        const auto b = incoming();
        const AiStartResponse job = run(client().startAI(a.conversationId, token()));
        const auto elsewhere = failure(
            client().completeAI(b.conversationId, job.jobId, sampleInsight(ConversationStatus::done), token()));
        QVERIFY(elsewhere && elsewhere->status() == 409);
        QCOMPARE(detail(b.conversationId).status, ConversationStatus::inbox);

        // A second start replaces the first job (a client that went away) and
        // still returns to the status before either.
        const AiStartResponse second = run(client().startAI(a.conversationId, token()));
        // After the second start, the first job id is stale (409). Failing the second job still
        // restores the inbox status from before the first start, not aiWorking.
        const auto stale = failure(
            client().completeAI(a.conversationId, job.jobId, sampleInsight(ConversationStatus::done), token()));
        QVERIFY(stale && stale->status() == 409);
        run(client().failAI(a.conversationId, second.jobId, u"codex_failed"_s, token()));
        QCOMPARE(detail(a.conversationId).status, ConversationStatus::inbox);

        // The user's own choice ends a running job.
        const AiStartResponse third = run(client().startAI(a.conversationId, token()));
        // Setting a status by hand closes the running job, so its later completion is refused and
        // the user's done stays.
        QVERIFY(run(client().setStatus(ConversationStatus::done, a.conversationId, token())).ok);
        const auto overtaken = failure(
            client().completeAI(a.conversationId, third.jobId, sampleInsight(ConversationStatus::needsYou), token()));
        QVERIFY(overtaken && overtaken->status() == 409);
        QCOMPARE(detail(a.conversationId).status, ConversationStatus::done);

        // A suggestion the user could not choose is refused and leaves the job open.
        const AiStartResponse fourth = run(client().startAI(a.conversationId, token()));
        // scheduled is not user-selectable, so the suggestion is refused with 422. The job stays
        // open, which lets the following failAI succeed; run would throw otherwise.
        const auto refused = failure(
            client().completeAI(a.conversationId, fourth.jobId, sampleInsight(ConversationStatus::scheduled), token()));
        QVERIFY(refused && refused->status() == 422);
        run(client().failAI(a.conversationId, fourth.jobId, u"codex_invalid_output"_s, token()));
        QCOMPARE(detail(a.conversationId).status, ConversationStatus::done);
    }

    // The other account gets 404, the same answer as for a conversation that does not exist. Its
    // state, mailbox and people list show nothing of the viewer's data.
    void otherAccountsSeeNothingOfThisOne()
    {
        const auto other = m_service.addUser(u"別の人"_s, u"other@example.jp"_s, u"other-account"_s);
        QVERIFY2(other, qPrintable(m_service.errorString()));
        const auto delivered = incoming();
        const auto read = failure(client().conversation(delivered.conversationId, other->token));
        QVERIFY(read && read->status() == 404);
        const auto start = failure(client().startAI(delivered.conversationId, other->token));
        QVERIFY(start && start->status() == 404);
        const MailState theirs = run(client().state(ConversationStatus::inbox, other->token));
        QVERIFY(theirs.conversations.isEmpty());
        QCOMPARE(theirs.mailbox->address, u"other-account@"_s + m_service.mailDomain());
        QVERIFY(run(client().people(other->token)).people.isEmpty());
        // The other account's refused startAI must not have moved the conversation to aiWorking.
        QCOMPARE(detail(delivered.conversationId).status, ConversationStatus::inbox);
    }

    // People come newest first. The demo person ken.sato is then paged back through his whole
    // timeline, with at most 20 pages as a guard against a cursor that never ends.
    void peopleCountsMatchTheirTimelines()
    {
        const auto people = run(client().people(token())).people;
        QVERIFY(people.size() >= 10);
        for (qsizetype i = 1; i < people.size(); ++i)
            QVERIFY(people[i - 1].lastMessageAt >= people[i].lastMessageAt);
        const auto sato = std::find_if(people.begin(), people.end(),
            [](const PersonSummary &p) { return p.email == u"ken.sato@example.co.jp"_s; });
        QVERIFY(sato != people.end());
        QCOMPARE(sato->displayName, u"佐藤 健"_s);
        QVERIFY(sato->needsYouCount >= 1);

        // Page back to the beginning: every message once, pages oldest first
        // inside and strictly older than the page before.
        QSet<QString> seen;
        std::optional<qint64> before;
        qint64 previousOldest = std::numeric_limits<qint64>::max();
        int pages = 0;
        for (;; ++pages) {
            QVERIFY(pages < 20);
            // The first page passes no cursor; each later one passes the previous page's
            // nextBefore.
            const PersonTimeline page = run(client().personTimeline(sato->email, before, token()));
            QCOMPARE(page.person, *sato);
            QVERIFY(!page.messages.isEmpty());
            for (qsizetype i = 1; i < page.messages.size(); ++i)
                QVERIFY(page.messages[i - 1].createdAt <= page.messages[i].createdAt);
            // The newest message of this page must be strictly older than the oldest of the page
            // before, so the cursor excludes its own time.
            QVERIFY(page.messages.last().createdAt < previousOldest);
            previousOldest = page.messages.first().createdAt;
            for (const auto &m : page.messages) {
                QVERIFY2(!seen.contains(m.id), "a message came twice");
                seen.insert(m.id);
            }
            // hasMore and nextBefore always agree, and the cursor is the page's oldest time.
            QCOMPARE(page.hasMore, page.nextBefore.has_value());
            if (!page.hasMore)
                break;
            QCOMPARE(*page.nextBefore, page.messages.first().createdAt);
            before = page.nextBefore;
        }
        QVERIFY(pages >= 2);
        // Every message is seen exactly once, and their number equals the person's message count.
        QCOMPARE(qint64(seen.size()), sato->messageCount);
    }

    void timelinePagesDoNotSplitEqualTimes()
    {
        // 55 messages: 45 at distinct times, then 9 sharing one time across
        // the 50th place, then 1 older. A time cursor cannot point between
        // messages of equal time, so the first page takes the whole run.
        const QString person = u"burst@example.com"_s;
        // Delivered oldest first: one at base minus 10 s, nine at base, then 45 at base plus 1 s
        // through base plus 45 s. Newest first, the nine equal times fill places 46 to 54.
        const qint64 base = 1'700'000'000'000;
        QString conversation;
        QList<qint64> times { base - 10'000 };
        for (int i = 0; i < 9; ++i)
            times << base;
        for (int i = 1; i <= 45; ++i)
            times << base + i * 1000;
        // Each delivery after the first passes the conversation id the previous one returned, so
        // all 55 messages share one conversation.
        for (const qint64 at : times) {
            const auto delivered = m_service.deliver(
                { .from = person, .subject = u"連続"_s, .body = u"本文"_s, .conversationId = conversation, .at = at });
            QVERIFY2(delivered, qPrintable(m_service.errorString()));
            conversation = delivered->conversationId;
        }

        const PersonTimeline first = run(client().personTimeline(person, std::nullopt, token()));
        // 45 plus the 9 equal times: the page ends after the whole run, and its cursor is that
        // shared time.
        QCOMPARE(first.messages.size(), 54);
        QVERIFY(first.hasMore);
        QCOMPARE(first.nextBefore, std::optional(base));
        const PersonTimeline second = run(client().personTimeline(person, first.nextBefore, token()));
        QCOMPARE(second.messages.size(), 1);
        QCOMPARE(second.messages[0].createdAt, base - 10'000);
        QVERIFY(!second.hasMore);
        QVERIFY(!second.nextBefore);
        // messageCount counts all 55 messages, not only those on the page.
        QCOMPARE(first.person.messageCount, 55);
    }

    // Uses a second service with empty data and its own client, so the shared service's mailbox is
    // untouched.
    void mailboxIsAbsentUntilClaimed()
    {
        ReferenceService fresh(ReferenceService::Data::Empty);
        QVERIFY2(fresh.start(), qPrintable(fresh.errorString()));
        const APIClient api(fresh.baseUrl());
        const QString tok = fresh.token();
        QVERIFY(!run(api.state(ConversationStatus::inbox, tok)).mailbox);

        // Without a mailbox there is no sender address, so create is refused with 409.
        const auto noAddress = failure(api.create({ u"a@example.com"_s }, u"件名"_s, u"本文"_s, std::nullopt, tok));
        QVERIFY(noAddress && noAddress->status() == 409);
        QVERIFY(isJapanese(noAddress->message()));

        const auto taken = fresh.addUser(u"先客"_s, u"first@example.jp"_s, u"taken"_s);
        QVERIFY(taken);
        // The first five local parts are refused for their shape (422). The last three answer 409:
        // "taken" is held by the added user, "TAKEN" differs from it only in case, and
        // "postmaster" is held by no shown account.
        const struct
        {
            QString localPart;
            int status;
        } refusals[] = { { u"ab"_s, 422 }, { u"日本語"_s, 422 }, { u"a..b"_s, 422 }, { u"-abc"_s, 422 },
            { u"has space"_s, 422 }, { u"taken"_s, 409 }, { u"TAKEN"_s, 409 }, { u"postmaster"_s, 409 } };
        for (const auto &[localPart, status] : refusals) {
            const auto error = failure(api.claimMailbox(localPart, u"名前"_s, tok));
            QVERIFY2(error && error->status() == status, qPrintable(localPart));
            QVERIFY(isJapanese(error->message()));
        }
        // A name of only blanks is refused too, and no refusal leaves a mailbox behind.
        const auto blankName = failure(api.claimMailbox(u"valid"_s, u"  "_s, tok));
        QVERIFY(blankName && blankName->status() == 422);
        QVERIFY(!run(api.state(ConversationStatus::inbox, tok)).mailbox);

        // Typed with blanks around it, as the setup screen sends it.
        const MailboxResponse claimed = run(api.claimMailbox(u" Tester.One "_s, u" テスト 太郎 "_s, tok));
        QVERIFY(claimed.ok);
        QCOMPARE(claimed.mailbox.address, u"tester.one@"_s + fresh.mailDomain());
        QCOMPARE(claimed.mailbox.displayName, u"テスト 太郎"_s);
        QCOMPARE(run(api.state(ConversationStatus::inbox, tok)).mailbox, std::optional(claimed.mailbox));
        // Claiming the same address and name again succeeds, but a different address afterwards
        // answers 409.
        QVERIFY(run(api.claimMailbox(u"tester.one"_s, u"テスト 太郎"_s, tok)).ok);
        const auto second = failure(api.claimMailbox(u"another"_s, u"名前"_s, tok));
        QVERIFY(second && second->status() == 409);
    }
};

// Runs the slots in declaration order under a QCoreApplication, which is why the first test still
// sees only the demo data.
QTEST_GUILESS_MAIN(TestServiceContract)
#include "test_servicecontract.moc"
