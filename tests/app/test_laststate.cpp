// The state of the last reload on disk: the next start shows it at once,
// marked as not current and with the service's actions held back, until a
// reload replaces it; it belongs to one account and goes with it.

#include "app/laststatestore.h"
#include "appmodelharness.h"
#include "support/referenceservice.h"

#include <QSignalSpy>
#include <QTest>

#include <sys/stat.h>

using namespace quarn;
using namespace quarn::testing;
using quarn::test::ReferenceService;

namespace {

/// A second start of the client on `h`'s folder, against `service`.
std::unique_ptr<AppModel> startAgain(Harness &h, const QUrl &service)
{
    // Builds a second model on the same credential directory and AI file as `h`, so it reads the
    // token and last-state file that the first model wrote. The clock lambda captures `h` by
    // reference, so advancing `h.now` also moves this model's clock, and `h` must outlive the
    // returned model. Opening with the desktop reports success without launching anything.
    AppEnvironment environment;
    environment.baseURL = service;
    environment.credentialDirectory = h.dataDir();
    environment.aiConversationFile = h.aiFile();
    environment.codex = h.runner;
    environment.now = [&h] { return h.now; };
    environment.openWithDesktop = [](QString) -> QCoro::Task<bool> { co_return true; };
    return std::make_unique<AppModel>(std::move(environment));
}

QString stateFile(const Harness &h)
{
    // The tests assume the model keeps its state under this fixed name inside the data directory;
    // the existence checks below depend on it.
    return h.dataDir() + u"/last-state.json"_s;
}

std::optional<StoredMailState> stored(const Harness &h)
{
    // Each call opens its own store and waits for the load through `run`. A file the store refuses
    // makes `load` throw `LastStateStoreError` (see `fileLayouts`), and this helper does not catch
    // it.
    return run(LastStateStore(stateFile(h)).load());
}

QStringList ids(const QList<ConversationListItem> &rows)
{
    // Only ids are kept, so two lists compare equal when they hold the same conversations in the
    // same order, whatever else their rows carry.
    QStringList out;
    for (const ConversationListItem &r : rows)
        out.append(r.id);
    return out;
}

} // namespace

class LastStateTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Against the reference service: what one run showed, the next start
    // shows with the service gone, and nothing that needs the service runs
    // until it answers again.
    void theNextStartShowsTheLastStateUntilTheServiceAnswers()
    {
        ReferenceService service;
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        const quint16 port = service.port();
        // The service is told to serve again on the port it has now, so the restart further down
        // keeps `baseUrl()` valid for the second model.
        service.setServeArguments({ u"--port"_s, QString::number(port) });
        Harness h(service.baseUrl());
        QVERIFY(h.saveToken(service.token()));
        run(h.model->bootstrap());
        const QList<ConversationListItem> rows = h.model->filteredConversations();
        // Two rows are needed so that the second one can be opened. The kept detail then has to
        // come from the user's choice rather than from the top of the list.
        QVERIFY(rows.size() >= 2);
        const QString opened = rows.at(1).id;
        run(h.model->openConversation(opened));
        // The clock is not advanced until after the service stops, so this is the time the kept
        // state must report as saved and as loaded.
        const qint64 answeredAt = h.now;
        QSignalSpy written(h.model.get(), &AppModel::lastStateWritten);
        run(h.model->refresh(true));
        // The signal may already have fired while `run` drove the refresh, so the count is checked
        // before waiting for it.
        QVERIFY(written.count() > 0 || written.wait(10'000));
        struct stat info
        {
        };
        // `stat` must succeed. Masking `st_mode` with 0777 drops the file-type bits, which leaves
        // only owner read and write.
        QCOMPARE(::stat(QFile::encodeName(stateFile(h)).constData(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);
        const std::optional<StoredMailState> kept = stored(h);
        QVERIFY(kept);
        QCOMPARE(kept->detail ? kept->detail->id : QString(), opened);
        QVERIFY(!kept->people.isEmpty());
        QFile bytes(stateFile(h));
        QVERIFY(bytes.open(QIODevice::ReadOnly));
        // The raw bytes must not contain the token text. The account is kept as a key derived from
        // the token (`accountKey`, used further down).
        QVERIFY(!bytes.readAll().contains(service.token().toUtf8()));

        QVERIFY(service.stop());
        // One hour (3,600,000 ms) passes before the second start. The equalities below therefore
        // show that the saved and loaded times come from the file, not from the clock.
        h.now += 3'600'000;
        std::unique_ptr<AppModel> again = startAgain(h, service.baseUrl());
        run(again->bootstrap());
        // The second start shows the first run's rows in the same order, with the service stopped.
        QCOMPARE(ids(again->filteredConversations()), ids(rows));
        QCOMPARE(again->storedStateSavedAt(), std::optional<qint64>(answeredAt));
        QCOMPARE(again->lastLoadedAt(), std::optional<qint64>(answeredAt));
        QCOMPARE(again->people(), h.model->people());
        QCOMPARE(again->selectedConversationID(), std::optional<QString>(opened));
        QCOMPARE(again->detail(), kept->detail);
        // Unreachable, yet neither loading nor asking for an address: the kept state counts as a
        // mailbox.
        QVERIFY(again->isServiceUnreachable());
        QVERIFY(!again->isLoadingList());
        QVERIFY(!again->needsAddress());
        const QString reason = again->serviceActionReason();
        // The reason must contain the same fixed phrase that the store's errors carry in
        // `fileLayouts`.
        QVERIFY(reason.contains(u"前回の状態"_s));

        // Held back with that reason, and the draft stays.
        again->setReplyText(u"オフラインで書いた返信"_s);
        run(again->sendReply());
        QCOMPARE(again->errorMessage(), std::optional<QString>(reason));
        QCOMPARE(again->replyText(), u"オフラインで書いた返信"_s);
        // The error is cleared after each refusal, so each following check can only see the
        // refusal of its own call.
        again->setErrorMessage(std::nullopt);
        run(again->setStatus(ConversationStatus::done));
        QCOMPARE(again->errorMessage(), std::optional<QString>(reason));
        again->setErrorMessage(std::nullopt);
        // `fileAndOpenNext` reports false when it is held back.
        QVERIFY(!run(again->fileAndOpenNext(ConversationStatus::done)));
        QCOMPARE(again->errorMessage(), std::optional<QString>(reason));
        again->setErrorMessage(std::nullopt);

        // The first reload that gets through makes it current.
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        run(again->refresh(true));
        // A successful reload clears the saved-at time, which marks the shown state as current
        // again, and the reason becomes empty.
        QCOMPARE(again->storedStateSavedAt(), std::nullopt);
        QCOMPARE(again->serviceActionReason(), QString());
        QVERIFY(!again->isServiceUnreachable());
        // The conversation opened in the first run stays opened through the reload.
        QCOMPARE(again->detail() ? again->detail()->id : QString(), opened);
        run(again->sendReply());
        QVERIFY2(!again->errorMessage(), qPrintable(again->errorMessage().value_or(QString())));
        // Once actions are allowed, the reply the user drafted offline is sent and the field is
        // emptied.
        QCOMPARE(again->replyText(), QString());
    }

    // The kept state is on screen while the first list is still on its
    // way, and that list, when it lands, replaces it.
    void theKeptStateShowsBeforeTheFirstAnswer()
    {
        FakeService service;
        const ConversationListItem first = item(u"c1"_s, ConversationStatus::needsYou, u"最初"_s);
        const ConversationListItem second = item(u"c2"_s, ConversationStatus::needsYou, u"次"_s);
        service.route("GET", stateTarget(ConversationStatus::needsYou),
            mailState(ConversationStatus::needsYou, { first, second }));
        service.route("GET", "/api/people", PeopleResponse {});
        // Only `c1` has a detail route, the conversation the start-up opens from this list.
        service.route("GET", "/api/conversations/c1", detailOf(first));
        Harness h(service.baseUrl());
        // A fixed prefix plus 43 repeated characters. The other tests change only the repeated
        // character to make a different account.
        QVERIFY(h.saveToken(u"tok_mail_"_s + QString(43, u'a')));
        run(h.model->bootstrap());
        QSignalSpy written(h.model.get(), &AppModel::lastStateWritten);
        // Polls until the first run's state is on disk, since the write happens after `bootstrap`
        // returns.
        QTRY_VERIFY_WITH_TIMEOUT(stored(h).has_value(), 10'000);

        // The service now has another list, and holds it back.
        const ConversationListItem third = item(u"c3"_s, ConversationStatus::needsYou, u"新着"_s);
        // Routing the same target again replaces its answer, and the hold then keeps that answer
        // back until `open`.
        service.route("GET", stateTarget(ConversationStatus::needsYou),
            mailState(ConversationStatus::needsYou, { third, first }));
        const std::shared_ptr<Gate> answering = service.hold("GET", stateTarget(ConversationStatus::needsYou));
        std::unique_ptr<AppModel> again = startAgain(h, service.baseUrl());
        QSignalSpy started(again.get(), &AppModel::startUpLoaded);
        // The start-up coroutine is kept pending in `starting`; the `QTRY_` checks turn the event
        // loop while it waits at the gate.
        auto starting = again->bootstrap();
        QTRY_COMPARE_WITH_TIMEOUT(ids(again->filteredConversations()), (QStringList { u"c1"_s, u"c2"_s }), 10'000);
        QVERIFY(again->storedStateSavedAt());
        QCOMPARE(again->serviceActionReason(), u"最新の状態を読み込み中です"_s);
        // Exactly one list request reached the service and is still held, so the rows on screen
        // can only come from the file.
        QCOMPARE(answering->arrived(), 1);
        // The kept state shows before start-up counts as loaded.
        QCOMPARE(started.count(), 0);

        answering->open();
        QVERIFY(started.wait(10'000));
        // When the held list lands it replaces the kept rows, and the saved-at time is cleared.
        QCOMPARE(ids(again->filteredConversations()), (QStringList { u"c3"_s, u"c1"_s }));
        QCOMPARE(again->storedStateSavedAt(), std::nullopt);
        // The file is rewritten from the new list; `stored` is read twice because each call loads
        // the file afresh.
        QTRY_COMPARE_WITH_TIMEOUT(stored(h) ? ids(stored(h)->state.conversations) : QStringList(),
            (QStringList { u"c3"_s, u"c1"_s }), 10'000);
    }

    // The file is one account's: a token the service refuses, or another
    // token on disk at the next start, deletes it, and nothing of it shows.
    void theKeptStateGoesWithItsAccount_data()
    {
        QTest::addColumn<bool>("refused");
        // True: the token stays the same and the service answers 401.
        QTest::newRow("the service refuses the token") << true;
        // False: a different token is on disk before the second start.
        QTest::newRow("another token at the next start") << false;
    }
    void theKeptStateGoesWithItsAccount()
    {
        QFETCH(bool, refused);
        FakeService service;
        service.route("GET", stateTarget(ConversationStatus::needsYou),
            mailState(ConversationStatus::needsYou, { item(u"c1"_s, ConversationStatus::needsYou) }));
        service.route("GET", "/api/people", PeopleResponse {});
        Harness h(service.baseUrl());
        QVERIFY(h.saveToken(u"tok_mail_"_s + QString(43, u'a')));
        run(h.model->bootstrap());
        // The first run must have written the file before the second start can find it.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(stateFile(h)), 10'000);

        if (refused)
            service.route("GET", stateTarget(ConversationStatus::needsYou), 401, R"({"error":"unauthorized"})");
        else
            QVERIFY(h.saveToken(u"tok_mail_"_s + QString(43, u'b')));
        // The list request is held in both rows, so the checks before `open` see only what the
        // file produced.
        const std::shared_ptr<Gate> answering = service.hold("GET", stateTarget(ConversationStatus::needsYou));
        std::unique_ptr<AppModel> again = startAgain(h, service.baseUrl());
        QSignalSpy started(again.get(), &AppModel::startUpLoaded);
        auto starting = again->bootstrap();
        if (refused) {
            // Its own account's state shows until the refusal.
            QTRY_COMPARE_WITH_TIMEOUT(again->filteredConversations().size(), 1, 10'000);
        } else {
            // With another token the file is deleted before any answer arrives, and none of its
            // rows or its saved-at time ever show.
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(stateFile(h)), 10'000);
            QVERIFY(again->filteredConversations().isEmpty());
            QCOMPARE(again->storedStateSavedAt(), std::nullopt);
        }
        answering->open();
        QVERIFY(started.wait(10'000));
        if (refused) {
            // The 401 signs the user out, clears the saved-at time and deletes the file.
            QVERIFY(!again->isConfigured());
            QCOMPARE(again->storedStateSavedAt(), std::nullopt);
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(stateFile(h)), 10'000);
        }
    }

    // The status list changes while the people list of a reload is still on
    // its way: that reload's list is no longer the one shown, and the kept
    // state is written only from the next list that is.
    void aStatusSwitchWhilePeopleLoadWritesNoEmptyList()
    {
        FakeService service;
        service.route("GET", stateTarget(ConversationStatus::needsYou),
            mailState(ConversationStatus::needsYou, { item(u"c1"_s, ConversationStatus::needsYou) }));
        service.route("GET", stateTarget(ConversationStatus::waiting),
            mailState(ConversationStatus::waiting, { item(u"c2"_s, ConversationStatus::waiting) }));
        service.route("GET", "/api/people", PeopleResponse {});
        const std::shared_ptr<Gate> people = service.hold("GET", "/api/people");
        // Both the people list and the waiting list are held before start-up, so each interleaving
        // below is set by the order of the `open` calls.
        const std::shared_ptr<Gate> waiting = service.hold("GET", stateTarget(ConversationStatus::waiting));
        Harness h(service.baseUrl());
        QVERIFY(h.saveToken(u"tok_mail_"_s + QString(43, u'a')));
        // The spy exists before `bootstrap`, so every write of the kept state is counted.
        QSignalSpy written(h.model.get(), &AppModel::lastStateWritten);

        auto starting = h.model->bootstrap();
        // Start-up has its needs-you list (one row) and is waiting for the people.
        QTRY_COMPARE_WITH_TIMEOUT(people->arrived(), 1, 10'000);
        QCOMPARE(h.model->filteredConversations().size(), 1);
        // The status switch starts while the people are still held, and its own list is then
        // caught at its gate.
        auto switching = h.model->selectStatus(ConversationStatus::waiting);
        QTRY_COMPARE_WITH_TIMEOUT(waiting->arrived(), 1, 10'000);
        people->open();
        // Start-up finishes while the waiting list is chosen but not yet in, so its needs-you list
        // is no longer the shown one and must not be written.
        run(std::move(starting));
        waiting->open();
        // Only now does the chosen list arrive and finish the switch.
        run(std::move(switching));

        QTRY_VERIFY_WITH_TIMEOUT(stored(h) && stored(h)->state.status == ConversationStatus::waiting, 10'000);
        QCOMPARE(ids(stored(h)->state.conversations), QStringList { u"c2"_s });
        // Exactly one write, from the waiting list; none came from the start-up's needs-you list.
        QCOMPARE(written.count(), 1);
    }

    // What the file can hold: this layout reads back, a newer one is left
    // alone unread, anything else is set aside; an unchanged state is not
    // written again until it grows old.
    void fileLayouts_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("readable");
        QTest::addColumn<bool>("setAside");
        // A version above the current layout: `load` returns nothing and does not throw, and the
        // file stays byte for byte.
        QTest::newRow("newer layout") << QByteArray(R"({"version":2,"lists":[]})") << true << false;
        QTest::newRow("older layout") << QByteArray(R"({"version":0})") << false << true;
        QTest::newRow("no version") << QByteArray(R"({"savedAt":1})") << false << true;
        QTest::newRow("cut short") << QByteArray("{\"version\":1,\"savedAt\":17,\"acc") << false << true;
        // Valid JSON with a version and a time but no state is refused like a damaged file.
        QTest::newRow("not a state") << QByteArray(R"({"version":1,"savedAt":17})") << false << true;
    }
    void fileLayouts()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, readable);
        QFETCH(bool, setAside);
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        QFile::setPermissions(folder.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString path = folder.filePath(u"last-state.json"_s);
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        file.close();

        // In every row `load` either returns nothing or throws; a refused file is removed before
        // the error reaches the caller.
        LastStateStore store(path);
        std::optional<StoredMailState> loaded;
        bool failed = false;
        try {
            loaded = run(store.load());
        } catch (const LastStateStoreError &e) {
            failed = true;
            // The error describes itself with the same fixed phrase the model uses for its reason.
            QVERIFY2(e.description().contains(u"前回の状態"_s), qPrintable(e.description()));
        }
        QCOMPARE(failed, setAside);
        QVERIFY(!loaded);
        // The file survives only in the readable row; every refused layout is gone.
        QCOMPARE(QFileInfo::exists(path), readable);
        if (readable) {
            QFile again(path);
            QVERIFY(again.open(QIODevice::ReadOnly));
            QCOMPARE(again.readAll(), bytes);
        }
    }

    void unchangedStateIsNotWrittenAgainUntilItGrowsOld()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        // The `private` subfolder does not exist yet, so `save` has to create it before the load
        // below can succeed.
        const QString path = folder.filePath(u"private/last-state.json"_s);
        StoredMailState state;
        state.savedAt = 1'000;
        state.account = LastStateStore::accountKey(u"tok"_s);
        state.state = mailState(ConversationStatus::needsYou, { item(u"c1"_s, ConversationStatus::needsYou) });
        state.detail = detailOf(state.state.conversations.constFirst());
        LastStateStore store(path);
        run(store.save(state));
        StoredMailState roundTrip = state;
        // The state was built without a version, and `load` reports the current format version.
        // The round trip compares the whole struct.
        roundTrip.version = LastStateStore::kFormatVersion;
        QCOMPARE(run(LastStateStore(path).load()), std::optional(roundTrip));

        const auto writtenAt = [&] { return QFileInfo(path).lastModified().toMSecsSinceEpoch(); };
        QFile written(path);
        QVERIFY(written.open(QIODevice::ReadWrite));
        // The modification time is set to the epoch, so any later rewrite shows up as a time above
        // zero.
        QVERIFY(written.setFileTime(QDateTime::fromMSecsSinceEpoch(0, Qt::UTC), QFileDevice::FileModificationTime));
        written.close();
        StoredMailState later = state;
        // With savedAt = 1,000 + kUnchangedRewriteMs − 1 and nothing else changed, the save skips
        // the write and the time stays 0.
        later.savedAt += LastStateStore::kUnchangedRewriteMs - 1;
        run(store.save(later));
        QCOMPARE(writtenAt(), 0);
        // At exactly kUnchangedRewriteMs after the first save, the same state is written again.
        later.savedAt = state.savedAt + LastStateStore::kUnchangedRewriteMs;
        run(store.save(later));
        QVERIFY(writtenAt() > 0);
        // The rewrite stores the new saved-at time.
        QCOMPARE(run(LastStateStore(path).load())->savedAt, later.savedAt);
    }
};

QTEST_GUILESS_MAIN(LastStateTest)
#include "test_laststate.moc"
