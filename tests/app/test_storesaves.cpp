// The stores on disk (AI conversations, drafts, the kept state) are written
// only over what the running program has read: while a file cannot be read,
// changes stay in memory with the failure shown, and the first good read
// joins memory with the file, dropping nothing of either.

#include "ai/aiconversationstore.h"
#include "app/composesession.h"
#include "app/draftstore.h"
#include "app/laststatestore.h"
#include "appmodelharness.h"

#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace quarn;
using namespace quarn::testing;

namespace {

QStringList ids(const QList<AIConversation> &list)
{
    QStringList out;
    for (const AIConversation &c : list)
        out.append(c.id);
    out.sort();
    return out;
}

QString draftFile(const Harness &h)
{
    return h.dataDir() + u"/drafts.json"_s;
}

/// Holds the data folder's store lock, as a save of another process would:
/// every read and write of the stores there waits until it goes.
class FolderHeld
{
public:
    explicit FolderHeld(const QString &folder)
        : m_fd(::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        m_held = m_fd >= 0 && ::flock(m_fd, LOCK_EX) == 0;
    }
    ~FolderHeld() { release(); }
    FolderHeld(const FolderHeld &) = delete;
    FolderHeld &operator=(const FolderHeld &) = delete;
    [[nodiscard]] bool isHeld() const { return m_held; }
    void release()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
    bool m_held = false;
};

} // namespace

class StoreSavesTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The data folder of the stores cannot be used at start (a link, another
    // user's folder) and the user mends it while the program runs: what the
    // files held and what was made meanwhile both end up in them.
    void aFolderMendedWhileRunningKeepsBothSides_data()
    {
        QTest::addColumn<bool>("link");
        QTest::newRow("a link") << true;
        QTest::newRow("another user's folder") << false;
    }
    void aFolderMendedWhileRunningKeepsBothSides()
    {
        QFETCH(bool, link);
        FakeService service;
        service.route("GET", stateTarget(ConversationStatus::needsYou),
            mailState(ConversationStatus::needsYou, { item(u"c1"_s, ConversationStatus::needsYou) }));
        service.route("GET", "/api/people", PeopleResponse {});
        Harness h(service.baseUrl());
        const QString token = u"tok_mail_"_s + QString(43, u'a');
        QVERIFY(h.saveToken(token));

        // What an earlier run left.
        const QString real = h.home.filePath(u"real"_s);
        const QString folder = h.home.filePath(u"stores"_s);
        QVERIFY(QDir().mkpath(real));
        QVERIFY(::chmod(QFile::encodeName(real).constData(), 0700) == 0);
        const AIConversation kept { u"ai_kept"_s, u"前からの会話"_s, {}, 1, 1 };
        run(AIConversationStore(real + u"/ai-conversations.json"_s).save({ kept }));
        Drafts earlier;
        earlier.replies.insert(u"c_old"_s, u"前からの下書き"_s);
        run(DraftStore(real + u"/drafts.json"_s).save(earlier));
        if (link) {
            QVERIFY(QFile::link(real, folder));
        } else {
            QVERIFY(QDir().rename(real, folder));
            QVERIFY(::chown(QFile::encodeName(folder).constData(), ::getuid() + 4242, -1) == 0);
        }

        AppEnvironment environment;
        environment.baseURL = service.baseUrl();
        environment.credentialDirectory = h.dataDir();
        environment.aiConversationFile = folder + u"/ai-conversations.json"_s;
        environment.codex = h.runner;
        environment.now = [&h] { return h.now; };
        environment.openWithDesktop = [](QString) -> QCoro::Task<bool> { co_return true; };
        AppModel model(std::move(environment));
        run(model.bootstrap());
        QVERIFY(model.errorMessage());
        QVERIFY(model.aiConversations().isEmpty());

        // Made while nothing can be read: kept in memory, the failure shown.
        run(model.newAIConversation());
        QCOMPARE(model.aiConversations().size(), 1);
        const QString made = model.aiConversations().constFirst().id;
        const ComposeDraft compose { u"kim@example.com"_s, u"新しい件名"_s, u"新しい本文"_s, false, 0, false };
        model.setComposeDraft(compose);
        model.saveDraftsNow();
        QVERIFY(model.errorMessage());
        QVERIFY(model.errorMessage()->contains(folder));

        // The user mends the folder as the alert asks.
        if (link) {
            QVERIFY(QFile::remove(folder));
            QVERIFY(QDir().rename(real, folder));
        } else {
            QVERIFY(::chown(QFile::encodeName(folder).constData(), ::getuid(), -1) == 0);
        }

        run(model.renameAIConversation(made, u"改名した会話"_s));
        QCOMPARE(ids(model.aiConversations()), (QStringList { made, kept.id }));
        QTRY_COMPARE_WITH_TIMEOUT(ids(run(AIConversationStore(folder + u"/ai-conversations.json"_s).load())),
            (QStringList { made, kept.id }), 10'000);

        QSignalSpy saved(&model, &AppModel::draftsSaved);
        model.setComposeDraft(std::nullopt);
        model.setComposeDraft(compose);
        QVERIFY(saved.wait(10'000));
        QCOMPARE(model.replyDrafts().value(u"c_old"_s), u"前からの下書き"_s);
        const Drafts stored = run(DraftStore(folder + u"/drafts.json"_s).load());
        QCOMPARE(stored.replies, earlier.replies);
        QCOMPARE(stored.compose, std::optional(compose));
        // What is left to read is the kept state's notice, not a failure.
        const QString shown = model.errorMessage().value_or(QString());
        QVERIFY2(!shown.contains(u"下書き"_s) && !shown.contains(u"AIとの会話"_s), qPrintable(shown));

        // The kept state is written once the folder is the user's again.
        QSignalSpy written(&model, &AppModel::lastStateWritten);
        h.now += 60'000;
        run(model.refresh(true));
        QVERIFY(written.count() > 0 || written.wait(10'000));
        const std::optional<StoredMailState> state = run(LastStateStore(folder + u"/last-state.json"_s).load());
        QVERIFY(state);
        QCOMPARE(state->account, LastStateStore::accountKey(token));
    }

    // The workspace, and with it the compose sheet, shows before the drafts
    // are read. A sheet still untouched takes the stored draft when the read
    // ends, so the first keystroke extends it; words typed before that stay
    // in the sheet, and the stored draft is kept beside them.
    void aSheetOpenedBeforeTheDraftsAreReadTakesTheStoredOne_data()
    {
        QTest::addColumn<QString>("typedBefore");
        QTest::newRow("nothing typed yet") << QString();
        QTest::newRow("typed before the read ends") << u"先に打った本文"_s;
    }
    void aSheetOpenedBeforeTheDraftsAreReadTakesTheStoredOne()
    {
        QFETCH(QString, typedBefore);
        FakeService service;
        Harness h(service.baseUrl());
        const ComposeDraft stored { u"kim@example.com"_s, u"保存した件名"_s, u"保存した本文"_s, false, 0, false };
        Drafts drafts;
        drafts.compose = stored;
        run(DraftStore(draftFile(h)).save(drafts));

        FolderHeld held(h.dataDir());
        QVERIFY(held.isHeld());
        auto starting = h.model->bootstrap();
        h.model->setComposePresented(true);
        ComposeSession sheet;
        sheet.setAppModel(h.model.get());
        if (!typedBefore.isEmpty())
            sheet.setBodyText(typedBefore);
        held.release();
        run(std::move(starting));

        if (typedBefore.isEmpty()) {
            QCOMPARE(sheet.recipientInput(), stored.recipients);
            QCOMPARE(sheet.bodyText(), stored.body);
            sheet.setBodyText(stored.body + u"、追記"_s);
            const std::optional<ComposeDraft> kept = h.model->composeDraft();
            QVERIFY(kept);
            QCOMPARE(kept->recipients, stored.recipients);
            QCOMPARE(kept->subject, stored.subject);
            QCOMPARE(kept->body, stored.body + u"、追記"_s);
            QVERIFY(h.model->unsentComposes().isEmpty());
        } else {
            QCOMPARE(sheet.bodyText(), typedBefore);
            QCOMPARE(h.model->composeDraft()->body, typedBefore);
            QCOMPARE(h.model->unsentComposes(), QList<ComposeDraft> { stored });
        }
        h.model->saveDraftsNow();
        const Drafts file = run(DraftStore(draftFile(h)).load());
        QCOMPARE(file.compose, h.model->composeDraft());
        QCOMPARE(file.unsent, h.model->unsentComposes());
    }

    // Quitting while a new message is on its way: the drafts written on
    // quit hold it as unsent until the service has taken it.
    void aMessageOnItsWayAtQuitIsKeptUntilSent()
    {
        FakeService service;
        service.route("GET", stateTarget(ConversationStatus::needsYou),
            mailState(ConversationStatus::needsYou, { item(u"c1"_s, ConversationStatus::needsYou) }));
        service.route("GET", stateTarget(ConversationStatus::waiting), mailState(ConversationStatus::waiting, {}));
        service.route("GET", "/api/people", PeopleResponse {});
        service.route("POST", "/api/conversations", 200, R"({"ok":true})");
        const std::shared_ptr<Gate> sending = service.hold("POST", "/api/conversations");
        Harness h(service.baseUrl());
        QVERIFY(h.saveToken(u"tok_mail_"_s + QString(43, u'a')));
        run(h.model->bootstrap());

        h.model->setComposePresented(true);
        ComposeSession sheet;
        sheet.setAppModel(h.model.get());
        sheet.setRecipientInput(u"kim@example.com"_s);
        sheet.setBodyText(u"終了の間際に送る本文"_s);
        const ComposeDraft message = sheet.draft();
        QSignalSpy finished(&sheet, &ComposeSession::sendFinished);
        sheet.send();
        QTRY_COMPARE_WITH_TIMEOUT(sending->arrived(), 1, 10'000);

        h.model->saveDraftsNow();
        const Drafts atQuit = run(DraftStore(draftFile(h)).load());
        QVERIFY(atQuit.compose == std::optional(message) || atQuit.unsent.contains(message));

        sending->open();
        QVERIFY(finished.wait(10'000));
        QCOMPARE(finished.constFirst().constFirst().toBool(), true);
        h.model->saveDraftsNow();
        const Drafts afterwards = run(DraftStore(draftFile(h)).load());
        QVERIFY(!afterwards.compose);
        QVERIFY(afterwards.unsent.isEmpty());
    }

    // Quitting waits for a save of the AI conversations still on its way,
    // as it does for the drafts.
    void quittingWaitsForTheAIConversationsOnTheirWay()
    {
        FakeService service;
        Harness h(service.baseUrl());
        QVERIFY(QDir().mkpath(h.dataDir()));
        run(h.model->bootstrap());

        FolderHeld held(h.dataDir());
        QVERIFY(held.isHeld());
        auto creating = h.model->newAIConversation();
        const QString made = h.model->aiConversations().value(0).id;
        QVERIFY(!made.isEmpty());
        QTimer::singleShot(300, h.model.get(), [&held] { held.release(); });
        h.model->finishWritesBeforeQuit();
        // Read as it lies, without waiting for anything more.
        QFile file(h.aiFile());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(ids(decodeJson<QList<AIConversation>>(file.readAll())), QStringList { made });
        run(std::move(creating));
    }

    // Each file set aside at start is its own notice: none replaces another
    // before the user has read it.
    void startUpNoticesAreAllShown()
    {
        FakeService service;
        service.route("GET", stateTarget(ConversationStatus::needsYou), mailState(ConversationStatus::needsYou, {}));
        service.route("GET", "/api/people", PeopleResponse {});
        Harness h(service.baseUrl());
        QVERIFY(h.saveToken(u"tok_mail_"_s + QString(43, u'a')));
        for (const QString &name : { u"ai-conversations.json"_s, u"drafts.json"_s, u"last-state.json"_s }) {
            QFile file(h.dataDir() + u'/' + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            QVERIFY(file.write("{\"cut short") > 0);
        }
        run(h.model->bootstrap());

        const QString shown = h.model->errorMessage().value_or(QString());
        for (const QString &name :
            { u"ai-conversations.unreadable-"_s, u"drafts.unreadable-"_s, u"last-state.unreadable-"_s })
            QVERIFY2(shown.contains(h.dataDir() + u'/' + name), qPrintable(shown));
        h.model->setErrorMessage(std::nullopt);
        QVERIFY(!h.model->errorMessage());
    }
};

QTEST_GUILESS_MAIN(StoreSavesTest)
#include "test_storesaves.moc"
