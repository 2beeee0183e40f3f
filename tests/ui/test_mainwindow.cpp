// The main window as the application shows it (offscreen): its QML loads
// without a warning, it starts the model, shows the model's state and error,
// and its menu commands follow their enabling rules. The model is the real one
// on the reference service and the Codex CLI double.

#include "ai/aiconversationstore.h"
#include "support/referenceservice.h"
#include "ui/uiharness.h"

#include <QScopeGuard>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTest>
#include <QThreadPool>

using namespace Qt::StringLiterals;
using namespace quarn;
using namespace quarn::testing;
using quarn::test::ReferenceService;

class TestMainWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY2(m_service.start(), qPrintable(m_service.errorString())); }

    void init() { UiWarnings::clear(); }

    void cleanup() { QVERIFY2(UiWarnings::isEmpty(), qPrintable(UiWarnings::text())); }

    void withoutTokenTheSetupScreenShowsAndStartUpStillRuns()
    {
        Harness h(m_service.baseUrl(), Harness::Codex::double_);
        run(AIConversationStore(h.aiFile()).save({ AIConversation { u"ai_1"_s, u"一"_s, {}, 1, 1 } }));
        Window w(*h.model);
        QVERIFY(w.window);
        QCOMPARE(w.window->size(), QSize(1240, 780));
        QCOMPARE(w.window->minimumSize(), QSize(980, 640));
        QCOMPARE(w.window->property("title").toString(), u"Quarn Mail"_s);

        // Only the start-up probes the Codex CLI and loads the AI
        // conversations; with both done and no token it is over.
        QTRY_VERIFY_WITH_TIMEOUT(h.model->isCodexReady(), 20'000);
        QTRY_COMPARE_WITH_TIMEOUT(h.model->aiConversations().size(), 1, 20'000);
        QVERIFY(w.item(u"tokenSetupView"_s));
        QVERIFY(!w.item(u"mailWorkspace"_s));
        QVERIFY(!w.commands.refreshLoopActive());
        QCOMPARE(w.find(u"signInButton"_s)->property("text").toString(), u"Quarnアカウントを作成・ログイン"_s);
    }

    void withATokenNeitherScreenShowsBeforeTheTokenIsRead()
    {
        Harness h(m_service.baseUrl());
        QVERIFY(h.saveToken(m_service.token()));
        // The token is read on the shared thread pool: while every thread of
        // it waits here, start-up cannot know whether there is a token.
        QThreadPool *pool = QThreadPool::globalInstance();
        const int threads = pool->maxThreadCount();
        QSemaphore started;
        QSemaphore go;
        for (int i = 0; i < threads; ++i) {
            pool->start([&] {
                started.release();
                go.acquire();
            });
        }
        started.acquire(threads);
        bool released = false;
        const auto release = qScopeGuard([&] {
            if (!std::exchange(released, true))
                go.release(threads);
        });

        QSignalSpy loaded(h.model.get(), &AppModel::startUpLoaded);
        Window w(*h.model);
        QTest::qWait(100);
        QVERIFY(!h.model->hasReadToken());
        QVERIFY(w.find(u"screenLoader"_s));
        QCOMPARE(w.find(u"screenLoader"_s)->property("item").value<QObject *>(), nullptr);

        released = true;
        go.release(threads);
        QTRY_VERIFY_WITH_TIMEOUT(w.shown(u"mailWorkspace"_s), 20'000);
        QVERIFY(!w.item(u"tokenSetupView"_s));
        QTRY_COMPARE_WITH_TIMEOUT(loaded.count(), 1, 20'000);
        QVERIFY(h.model->state());
        waitUntilIdle(*h.model);
    }

    void workspaceShowsTheModelsState()
    {
        Harness h(m_service.baseUrl());
        QVERIFY(h.saveToken(m_service.token()));
        // Every operation must have ended before the model goes, and the
        // window's start gives no sign of its end: it runs here beforehand,
        // and the window's call finds it done.
        run(h.model->bootstrap());
        Window w(*h.model);
        QVERIFY(w.window);
        QVERIFY(w.item(u"mailWorkspace"_s));
        QVERIFY(w.commands.refreshLoopActive());
        const MailState &state = *h.model->state();
        for (ConversationStatus status : allCases<ConversationStatus>()) {
            const QString key = rawValue(status);
            QCOMPARE(w.count(u"statusRow_"_s + key), QString::number(state.counts.value(key, 0)));
        }
        QCOMPARE(w.count(u"peopleRow"_s), QString::number(h.model->people().size()));
        QCOMPARE(w.count(u"aiRow"_s), u"0"_s);
        QCOMPARE(w.find(u"mailboxAddress"_s)->property("text").toString(), state.mailbox->address);
        QCOMPARE(w.find(u"codexStatus"_s)->property("text").toString(), u"Codex CLI · 要確認"_s);

        // The list shows the model's rows; opening one shows its detail.
        QObject *list = w.find(u"conversationListView"_s);
        QVERIFY(list);
        QVERIFY(h.model->filteredConversations().size() > 0);
        QCOMPARE(list->property("count").toInt(), int(h.model->filteredConversations().size()));
        const ConversationListItem first = h.model->filteredConversations().first();
        h.model->operations()->openConversation(first.id);
        QTRY_VERIFY_WITH_TIMEOUT(h.model->detail(), 20'000);
        QCOMPARE(w.find(u"detailSubject"_s)->property("text").toString(), first.subject);

        // Switching lists goes through the sidebar.
        w.click(u"statusRow_done"_s);
        QTRY_COMPARE_WITH_TIMEOUT(h.model->selectedStatus(), ConversationStatus::done, 20'000);
        QTRY_VERIFY_WITH_TIMEOUT(!h.model->isLoading(), 20'000);
        QCOMPARE(list->property("count").toInt(), int(h.model->filteredConversations().size()));
    }

    void errorAlertShowsTheMessageUntilClosed()
    {
        Harness h(m_service.baseUrl());
        run(h.model->bootstrap());
        Window w(*h.model);
        QVERIFY(w.window);
        QObject *alert = w.find(u"errorAlert"_s);
        QVERIFY(alert);
        QVERIFY(!alert->property("visible").toBool());

        h.model->setErrorMessage(u"送信できませんでした。"_s);
        QTRY_VERIFY(alert->property("opened").toBool());
        QCOMPARE(alert->property("title").toString(), u"Quarn Mail"_s);
        QCOMPARE(w.find(u"errorText"_s)->property("text").toString(), u"送信できませんでした。"_s);
        QCOMPARE(w.find(u"closeErrorButton"_s)->property("text").toString(), u"閉じる"_s);

        w.click(u"closeErrorButton"_s);
        QTRY_VERIFY(!h.model->errorMessage());
        QTRY_VERIFY(!alert->property("visible").toBool());
        QCoreApplication::processEvents();
        QVERIFY(!alert->property("visible").toBool());

        // Escape closes it as well, and clears the message the same way.
        h.model->setErrorMessage(u"もう一度"_s);
        QTRY_VERIFY(alert->property("opened").toBool());
        QTest::keyClick(w.window, Qt::Key_Escape);
        QTRY_VERIFY(!h.model->errorMessage());
    }

    void newMessageCommand()
    {
        Harness h(m_service.baseUrl());
        run(h.model->bootstrap());
        Window w(*h.model);
        QVERIFY(QTest::qWaitForWindowActive(w.window));
        QTest::keyClick(w.window, Qt::Key_N, Qt::ControlModifier);
        QTRY_VERIFY(h.model->composePresented());
        QCOMPARE(w.find(u"newMessageAction"_s)->property("text").toString(), u"新規メッセージ"_s);
    }

    void runAIFollowsItsEnablingRule_data()
    {
        QTest::addColumn<bool>("codex");
        QTest::addColumn<bool>("openConversation");
        QTest::addColumn<bool>("whileRunning");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("no conversation shown") << true << false << false << false;
        QTest::newRow("Codex CLI not ready") << false << true << false << false;
        QTest::newRow("an AI run in progress") << true << true << true << false;
        QTest::newRow("shown, ready and idle") << true << true << false << true;
    }

    void runAIFollowsItsEnablingRule()
    {
        QFETCH(bool, codex);
        QFETCH(bool, openConversation);
        QFETCH(bool, whileRunning);
        QFETCH(bool, enabled);

        Harness h(m_service.baseUrl(), codex ? Harness::Codex::double_ : Harness::Codex::none);
        h.home.setAnswer(insightJson(u"候補日の確認"_s, u"needs_you"_s));
        QVERIFY(h.saveToken(m_service.token()));
        // Started before the window, so that its automatic triage pass is over.
        run(h.model->bootstrap());
        QCOMPARE(h.model->isCodexReady(), codex);
        (void)h.execRan(); // the start-up's triage pass
        if (openConversation) {
            run(h.model->openConversation(h.model->filteredConversations().value(0).id));
            QVERIFY(h.model->detail());
        }

        Window w(*h.model);
        QVERIFY(QTest::qWaitForWindowActive(w.window));
        QObject *action = w.find(u"runAIAction"_s);
        QVERIFY(action);
        QCOMPARE(action->property("text").toString(), u"AIで整理"_s);

        QSignalSpy running(h.model.get(), &AppModel::isRunningAIChanged);
        if (whileRunning) {
            h.home.setControl(u"delay_ms=1500"_s);
            w.commands.runAI();
            QVERIFY(h.model->isRunningAI());
            running.clear();
        }
        QCOMPARE(w.commands.canRunAI(), enabled);
        QCOMPARE(action->property("enabled").toBool(), enabled);

        QTest::keyClick(w.window, Qt::Key_K, Qt::ShiftModifier | Qt::ControlModifier);
        if (enabled) {
            QTRY_VERIFY_WITH_TIMEOUT(running.size() >= 2, 30'000);
            QVERIFY(!h.model->isRunningAI());
            QVERIFY(h.execRan());
            QCOMPARE(h.model->detail()->aiSummary, std::optional<QString>(u"候補日の確認"_s));
        } else if (whileRunning) {
            // The run in progress ends, and nothing starts after it.
            QTRY_VERIFY_WITH_TIMEOUT(!h.model->isRunningAI(), 30'000);
            QCOMPARE(running.size(), 1);
            QVERIFY(w.commands.canRunAI());
            QVERIFY(action->property("enabled").toBool());
        } else {
            QCoreApplication::processEvents();
            QCOMPARE(running.size(), 0);
            QVERIFY(!h.execRan());
        }
    }

    void refreshLoopRunsOnlyWhileTheWorkspaceIsShown()
    {
        Harness h(m_service.baseUrl());
        QVERIFY(h.saveToken(m_service.token()));
        run(h.model->bootstrap());
        QSignalSpy loading(h.model.get(), &AppModel::isLoadingChanged);

        // An interval longer than loading the window takes, even under the
        // sanitizers on a loaded machine.
        Window w(*h.model, 1000ms);
        QVERIFY(w.item(u"mailWorkspace"_s));
        QVERIFY(w.commands.refreshLoopActive());
        // The first reload waits for one interval.
        QCOMPARE(loading.size(), 0);
        // Two reloads, each raising and lowering isLoading.
        QTRY_VERIFY_WITH_TIMEOUT(loading.size() >= 4, 20'000);

        w.commands.setRefreshLoopActive(false);
        QTRY_VERIFY_WITH_TIMEOUT(!h.model->isLoading(), 20'000);
        loading.clear();
        QTest::qWait(2500);
        QCOMPARE(loading.size(), 0);
    }

    void statusCommandsMoveTheShownConversation()
    {
        Harness h(m_service.baseUrl());
        QVERIFY(h.saveToken(m_service.token()));
        run(h.model->bootstrap());
        const QString id = h.model->filteredConversations().value(0).id;
        run(h.model->openConversation(id));

        Window w(*h.model);
        QMetaObject::invokeMethod(w.find(u"doneAction"_s), "trigger");
        QTRY_COMPARE_WITH_TIMEOUT(h.model->selectedStatus(), ConversationStatus::done, 20'000);
        QTRY_VERIFY_WITH_TIMEOUT(!h.model->isLoading(), 20'000);
        bool listed = false;
        for (const ConversationListItem &c : h.model->filteredConversations())
            listed = listed || c.id == id;
        QVERIFY(listed);
    }

    // The address setup shows only when the service answered that the user
    // has no mailbox; an unreachable service is no such answer.
    void addressSetupOnlyForAnAnsweredMissingMailbox_data()
    {
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<QString>("screen");
        QTest::newRow("service unreachable") << false << u"mailWorkspace"_s;
        QTest::newRow("answered without a mailbox") << true << u"addressSetupView"_s;
    }
    void addressSetupOnlyForAnAnsweredMissingMailbox()
    {
        QFETCH(bool, reachable);
        QFETCH(QString, screen);
        std::optional<FakeService> service;
        service.emplace();
        MailState noMailbox;
        noMailbox.viewer = Viewer { u"user_1"_s, u"Me"_s, u"me@example.jp"_s };
        service->route("GET", "/api/state?status=needs_you", noMailbox);
        service->route("GET", "/api/people", PeopleResponse {});
        const QUrl baseUrl = service->baseUrl();
        if (!reachable)
            service.reset();
        Harness h(baseUrl);
        QVERIFY(h.saveToken(u"tok_mail_"_s + QString(43, u'd')));
        run(h.model->bootstrap());
        // The unreachable service left its error; the alert is not what is tested.
        h.model->setErrorMessage(std::nullopt);

        Window w(*h.model);
        QVERIFY(w.window);
        QVERIFY(w.item(screen));
        QCOMPARE(w.commands.refreshLoopActive(), screen == u"mailWorkspace"_s);
    }

private:
    UiWarnings m_warnings;
    ReferenceService m_service;
};

QTEST_MAIN(TestMainWindow)
#include "test_mainwindow.moc"
