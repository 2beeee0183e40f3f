// The main window driven by the keyboard alone once it is on screen: where
// the focus is, the list keys, filing with its undo, compose, search, the
// command palette and the shortcut sheet, over the real model on the
// reference service's demo mailbox (a fresh one per test).

#include "api/apiclient.h"
#include "support/referenceservice.h"
#include "ui/uiharness.h"

#include <QKeySequence>
#include <QQuickWindow>
#include <QSet>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;
using namespace quarn;
using namespace quarn::testing;
using quarn::test::ReferenceService;

class TestKeyboard : public QObject
{
    Q_OBJECT

private:
    struct Session
    {
        Session() = default;
        Session(Session &&) = default;
        ~Session()
        {
            if (!h)
                return;
            waitUntilIdle(*h->model);
            // The window's teardown can start a reload; the model outlives it.
            w.reset();
            waitUntilIdle(*h->model);
        }
        std::unique_ptr<ReferenceService> service;
        std::unique_ptr<Harness> h;
        std::unique_ptr<Window> w;
    };
    /// Signed in to a fresh demo mailbox, started, and the window on it; the
    /// window has the keyboard.
    static Session open(std::chrono::milliseconds refreshInterval = AppCommands::kRefreshInterval)
    {
        Session s;
        s.service = std::make_unique<ReferenceService>(ReferenceService::Data::Demo);
        if (!s.service->start())
            qFatal("%s", qPrintable(s.service->errorString()));
        s.h = std::make_unique<Harness>(s.service->baseUrl(), Harness::Codex::double_);
        s.h->home.setAnswer(insightJson(u"整理済み"_s, u"inbox"_s));
        if (!s.h->saveToken(s.service->token()))
            qFatal("no token");
        run(s.h->model->bootstrap());
        (void)s.h->execRan();
        s.w = std::make_unique<Window>(*s.h->model, refreshInterval);
        if (!s.w->window)
            qFatal("%s", qPrintable(UiWarnings::text()));
        if (!QTest::qWaitForWindowActive(s.w->window))
            qFatal("window not active");
        return s;
    }
    /// The ids of the list shown, in order.
    static QStringList listed(const AppModel &model)
    {
        QStringList ids;
        for (const ConversationListItem &c : model.filteredConversations())
            ids.append(c.id);
        return ids;
    }
    /// Whether the service lists conversation `id` under `status` now.
    static bool onService(AppModel &model, ConversationStatus status, const QString &id)
    {
        const std::optional<MailState> state = run(model.peekState(status));
        if (!state)
            return false;
        return std::any_of(state->conversations.cbegin(), state->conversations.cend(),
            [&](const ConversationListItem &c) { return c.id == id; });
    }
    static QString shownId(const AppModel &model) { return model.detail() ? model.detail()->id : QString(); }
    /// The needs-you rows of the demo mailbox as the service lists them now.
    static QList<ConversationListItem> needsYouRows(const ReferenceService &service)
    {
        APIClient client(service.baseUrl());
        return blockOn(client.state(ConversationStatus::needsYou, service.token()), 20s).conversations;
    }
    /// A fresh demo mailbox reached through `proxy`, which holds or replaces
    /// the answers a test chooses before start-up; the window on it.
    static Session openBehind(FakeService &proxy, const std::function<void(const ReferenceService &)> &prepare)
    {
        Session s;
        s.service = std::make_unique<ReferenceService>(ReferenceService::Data::Demo);
        if (!s.service->start())
            qFatal("%s", qPrintable(s.service->errorString()));
        proxy.forwardTo(s.service->baseUrl());
        prepare(*s.service);
        s.h = std::make_unique<Harness>(proxy.baseUrl(), Harness::Codex::double_);
        s.h->home.setAnswer(insightJson(u"整理済み"_s, u"inbox"_s));
        if (!s.h->saveToken(s.service->token()))
            qFatal("no token");
        run(s.h->model->bootstrap());
        s.w = std::make_unique<Window>(*s.h->model);
        if (!s.w->window || !QTest::qWaitForWindowActive(s.w->window))
            qFatal("no window");
        return s;
    }
    /// Whether `status`'s status change was asked of the service for `id`.
    static int statusRequests(const FakeService &proxy, const QString &id)
    {
        return proxy.count("/api/conversations/" + id.toUtf8() + "/status");
    }

private Q_SLOTS:
    void initTestCase()
    {
        QLocale::setDefault(QLocale(u"en_US"_s));
        QAccessible::setActive(true);
    }
    void init() { UiWarnings::clear(); }
    void cleanup() { QVERIFY2(UiWarnings::isEmpty(), qPrintable(UiWarnings::text())); }

    // Down opens the first conversation and then the next, as clicks would;
    // e files the shown one on the service and opens the one after it in the
    // same list; the note offers the undo, which puts it back.
    void listKeysOpenAndFileWithUndo()
    {
        Session s = open();
        AppModel &m = *s.h->model;
        QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));
        const QStringList ids = listed(m);
        QVERIFY2(ids.size() >= 3, "the demo's needs-you list has three conversations or more");

        s.w->key(Qt::Key_Down);
        QTRY_COMPARE_WITH_TIMEOUT(shownId(m), ids.at(0), 20'000);
        s.w->key(Qt::Key_Down);
        QTRY_COMPARE_WITH_TIMEOUT(shownId(m), ids.at(1), 20'000);
        // The list's current row is the selection, and it is drawn as such.
        QQuickItem *view = s.w->item(u"conversationListView"_s);
        QCOMPARE(view->property("currentIndex").toInt(), 1);
        QVERIFY(s.w->item(u"conversationRow_"_s + ids.at(1))->property("current").toBool());

        s.w->key(Qt::Key_E);
        QTRY_COMPARE_WITH_TIMEOUT(shownId(m), ids.at(2), 20'000);
        QTRY_VERIFY_WITH_TIMEOUT(!listed(m).contains(ids.at(1)), 20'000);
        QCOMPARE(rawValue(m.selectedStatus()), u"needs_you"_s);
        QVERIFY(onService(m, ConversationStatus::done, ids.at(1)));
        QTRY_VERIFY(s.w->shown(u"undoNote"_s));
        QCOMPARE(s.w->text(u"undoNoteText"_s), u"Doneに移動しました"_s);
        QCOMPARE(Window::accessibleRole(s.w->item(u"undoNote"_s)), QAccessible::AlertMessage);
        QVERIFY(s.w->hasFocus(u"conversationListView"_s));
        QCOMPARE(view->property("currentIndex").toInt(), listed(m).indexOf(ids.at(2)));

        s.w->key(Qt::Key_Z, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(listed(m).contains(ids.at(1)), 20'000);
        QTRY_COMPARE_WITH_TIMEOUT(shownId(m), ids.at(1), 20'000);
        QVERIFY(onService(m, ConversationStatus::needsYou, ids.at(1)));
        // The note names what came back; there is nothing more to undo.
        QTRY_VERIFY(s.w->text(u"undoNoteText"_s).endsWith(u"」をNeeds youに戻しました"_s));
        QVERIFY(!s.w->shown(u"undoButton"_s));

        // Home, End and k move as well; Up from the top stays at the top.
        s.w->key(Qt::Key_End);
        QTRY_COMPARE_WITH_TIMEOUT(shownId(m), listed(m).last(), 20'000);
        s.w->key(Qt::Key_K);
        QTRY_COMPARE_WITH_TIMEOUT(shownId(m), listed(m).at(listed(m).size() - 2), 20'000);
        s.w->key(Qt::Key_Home);
        QTRY_COMPARE_WITH_TIMEOUT(shownId(m), listed(m).first(), 20'000);
        // The move is decided at once: nothing is opened from the top.
        s.w->key(Qt::Key_Up);
        QCOMPARE(m.selectedConversationID(), std::optional(listed(m).first()));
        QCOMPARE(shownId(m), listed(m).first());
    }

    // While the chosen conversation's answer is held back or failed, the one
    // still in memory is the one the user left: e, u and r do nothing to
    // it, the commands say why, and a short note answers the keys. Once the
    // chosen one is shown, the keys act on it.
    void keysWaitForTheChosenConversation_data()
    {
        QTest::addColumn<bool>("fails");
        QTest::addColumn<bool>("pause");
        QTest::newRow("answer held, keys at once") << false << false;
        QTest::newRow("answer held, keys after a pause") << false << true;
        QTest::newRow("answer failed") << true << true;
    }
    void keysWaitForTheChosenConversation()
    {
        QFETCH(bool, fails);
        QFETCH(bool, pause);
        FakeService proxy;
        QString a;
        QString b;
        std::shared_ptr<Gate> gate;
        Session s = openBehind(proxy, [&](const ReferenceService &service) {
            const QList<ConversationListItem> rows = needsYouRows(service);
            for (qsizetype i = 0; i + 1 < rows.size() && a.isEmpty(); ++i) {
                if (rows.at(i).aiDraft) {
                    a = rows.at(i).id;
                    b = rows.at(i + 1).id;
                }
            }
            const QByteArray target = "/api/conversations/" + b.toUtf8();
            if (fails)
                proxy.route("GET", target, 500, R"({"error":"server_error","message":"失敗しました"})");
            else
                gate = proxy.hold("GET", target);
        });
        QVERIFY2(!a.isEmpty(), "the demo's needs-you list has a conversation with a draft and one after it");
        AppModel &m = *s.h->model;
        ui::CommandTable *table = s.w->table();
        QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));
        while (shownId(m) != a) {
            const QString before = shownId(m);
            s.w->key(Qt::Key_J);
            QTRY_VERIFY_WITH_TIMEOUT(shownId(m) != before, 20'000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(!m.isLoading(), 20'000);

        s.w->key(Qt::Key_Down);
        QCOMPARE(m.selectedConversationID(), std::optional(b));
        if (fails) {
            // The failure's alert goes with Escape; the list has the keyboard again.
            QTRY_VERIFY_WITH_TIMEOUT(s.w->shown(u"closeErrorButton"_s), 20'000);
            s.w->key(Qt::Key_Escape);
            QTRY_VERIFY(!m.errorMessage());
            QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));
        } else if (pause) {
            QTest::qWait(300);
        }
        s.w->key(Qt::Key_E);
        s.w->key(Qt::Key_U);
        s.w->key(Qt::Key_R);
        s.w->key(Qt::Key_W);
        QTest::qWait(300);
        QCOMPARE(statusRequests(proxy, a), 0);
        QCOMPARE(m.replyDrafts().value(a), QString());
        QVERIFY(s.w->hasFocus(u"conversationListView"_s));
        QVERIFY(onService(m, ConversationStatus::needsYou, a));
        QCOMPARE(shownId(m), a);
        // The keys were heard: a short note says why nothing happened, and
        // the menus and the palette say the same.
        const QString why = fails ? u"Conversationを読み込めませんでした"_s : u"Conversationを読み込んでいます"_s;
        QCOMPARE(table->property("hint").toString(), why);
        QVERIFY(s.w->shown(u"undoNote"_s));
        QCOMPARE(s.w->text(u"undoNoteText"_s), why);
        for (const QString &id :
            { u"fileDone"_s, u"fileWaiting"_s, u"done"_s, u"useDraft"_s, u"reply"_s, u"todo"_s, u"runAI"_s })
            QCOMPARE(table->command(id)->reason(), why);

        if (fails)
            return;
        gate->open();
        QTRY_COMPARE_WITH_TIMEOUT(shownId(m), b, 20'000);
        QTRY_VERIFY(table->command(u"fileDone"_s)->isEnabled());
        s.w->key(Qt::Key_E);
        QTRY_VERIFY_WITH_TIMEOUT(onService(m, ConversationStatus::done, b), 20'000);
        QCOMPARE(statusRequests(proxy, a), 0);
    }

    // The undo belongs to the last filing the user made, whatever order the
    // answers came in, and says which conversation it brought back.
    void undoFollowsTheLastFilingMade_data()
    {
        QTest::addColumn<bool>("laterAnsweredFirst");
        QTest::newRow("answers in order") << false;
        QTest::newRow("later filing answered first") << true;
    }
    void undoFollowsTheLastFilingMade()
    {
        QFETCH(bool, laterAnsweredFirst);
        FakeService service;
        QList<ConversationListItem> rows;
        for (const QString &id : { u"conv_a"_s, u"conv_b"_s, u"conv_c"_s })
            rows.append(item(id, ConversationStatus::needsYou, u"件名 "_s + id.right(1).toUpper()));
        for (ConversationStatus status : allCases<ConversationStatus>())
            service.route("GET", stateTarget(status),
                mailState(status, status == ConversationStatus::needsYou ? rows : QList<ConversationListItem>()));
        service.route("GET", "/api/people", PeopleResponse {});
        for (const ConversationListItem &c : rows) {
            service.route("GET", "/api/conversations/" + c.id.toUtf8(), detailOf(c));
            service.route("PUT", "/api/conversations/" + c.id.toUtf8() + "/status", 200, R"({"ok":true})");
        }
        Harness h(service.baseUrl());
        QVERIFY(h.saveToken(u"tok_mail_"_s + QString(43, u'k')));
        run(h.model->bootstrap());
        AppCommands commands(*h.model);
        ui::CommandTable table(*h.model, commands);

        run(h.model->openConversation(u"conv_a"_s));
        const std::shared_ptr<Gate> gate = service.hold("PUT", "/api/conversations/conv_a/status");
        table.trigger(u"fileDone"_s);
        QTRY_COMPARE(gate->arrived(), 1);
        run(h.model->openConversation(u"conv_b"_s));
        if (!laterAnsweredFirst)
            gate->open();
        QTest::qWait(100);
        table.trigger(u"fileWaiting"_s);
        QTRY_COMPARE_WITH_TIMEOUT(service.count("/api/conversations/conv_b/status"), 1, 20'000);
        if (laterAnsweredFirst) {
            QTRY_VERIFY_WITH_TIMEOUT(table.canUndo(), 20'000);
            gate->open();
        }
        waitUntilIdle(*h.model);
        QVERIFY(table.canUndo());
        QCOMPARE(table.note(), u"Waitingに移動しました"_s);

        table.undo();
        QTRY_COMPARE_WITH_TIMEOUT(service.count("/api/conversations/conv_b/status"), 2, 20'000);
        QByteArray restored;
        for (const test::RecordedRequest &r : service.requests()) {
            if (r.target == "/api/conversations/conv_b/status")
                restored = r.body;
        }
        QCOMPARE(restored, QByteArray(R"({"status":"needs_you"})"));
        QTRY_COMPARE_WITH_TIMEOUT(table.note(), u"「件名 B」をNeeds youに戻しました"_s, 20'000);
        QCOMPARE(service.count("/api/conversations/conv_a/status"), 1);
        waitUntilIdle(*h.model);
    }

    // The conversation being answered is filed on another device and the
    // background reload drops it: the keyboard goes from the hidden reply box
    // to the list, the typed text stays its draft, and a note says where it went.
    void shownConversationLeavingFreesTheKeyboard()
    {
        Session s = open(std::chrono::milliseconds(500));
        AppModel &m = *s.h->model;
        QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));
        s.w->key(Qt::Key_Down);
        QTRY_VERIFY_WITH_TIMEOUT(m.detail().has_value(), 20'000);
        const QString id = m.detail()->id;
        const QString subject = m.detail()->subject;
        s.w->key(Qt::Key_R);
        QTRY_VERIFY(s.w->hasFocus(u"replyEditor"_s));
        s.w->typeText(u"下書き"_s);
        QTRY_COMPARE(m.replyText(), u"下書き"_s);

        APIClient elsewhere(s.service->baseUrl());
        (void)blockOn(elsewhere.setStatus(ConversationStatus::done, id, s.service->token()), 20s);
        QTRY_VERIFY_WITH_TIMEOUT(!m.selectedConversationID(), 20'000);
        QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));
        QCOMPARE(m.replyDrafts().value(id), u"下書き"_s);
        QTRY_COMPARE_WITH_TIMEOUT(s.w->text(u"undoNoteText"_s),
            u"「"_s + subject + u"」は別の端末でDoneに移されました。下書きは残っています。"_s, 20'000);

        // The keys work again: a list, and the conversation with its draft.
        QTest::qWait(1200);
        s.w->key(Qt::Key_6);
        QTRY_COMPARE(rawValue(m.selectedStatus()), u"done"_s);
        QTRY_VERIFY_WITH_TIMEOUT(listed(m).contains(id), 20'000);
        while (shownId(m) != id) {
            const QString before = shownId(m);
            s.w->key(Qt::Key_J);
            QTRY_VERIFY_WITH_TIMEOUT(shownId(m) != before, 20'000);
        }
        QCOMPARE(m.replyText(), u"下書き"_s);
    }

    // A status change answered while the user types in the search field
    // leaves the keyboard there: what follows is text, not commands.
    void backgroundAnswersLeaveTheFocusInTheTextField()
    {
        FakeService proxy;
        Session s = openBehind(proxy, [](const ReferenceService &) {});
        AppModel &m = *s.h->model;
        QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));
        s.w->key(Qt::Key_Down);
        QTRY_VERIFY_WITH_TIMEOUT(m.detail().has_value(), 20'000);
        QTRY_VERIFY_WITH_TIMEOUT(!m.isLoading() && !m.isAutoTriaging(), 20'000);
        const QString id = m.detail()->id;
        const std::shared_ptr<Gate> gate = proxy.hold("PUT", "/api/conversations/" + id.toUtf8() + "/status");
        // The menu's "Done", through the palette.
        s.w->key(Qt::Key_K, Qt::ControlModifier);
        QTRY_VERIFY(s.w->hasFocus(u"paletteField"_s));
        s.w->typeText(u"Done"_s);
        QTRY_VERIFY(s.w->item(u"paletteRow_done"_s));
        s.w->key(Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(gate->arrived(), 1, 20'000);
        s.w->key(Qt::Key_Slash);
        QTRY_VERIFY(s.w->hasFocus(u"searchField"_s));
        s.w->typeText(u"jk"_s);
        const ConversationStatus before = m.selectedStatus();
        gate->open();
        QTRY_VERIFY_WITH_TIMEOUT(m.selectedStatus() != before, 20'000);
        QTest::qWait(200);
        s.w->typeText(u"6e"_s);
        QVERIFY(s.w->hasFocus(u"searchField"_s));
        QCOMPARE(m.searchText(), u"jk6e"_s);
        QCOMPARE(m.selectedStatus(), ConversationStatus::done);
    }

    // A reply that goes out while the user types a postscript: the box goes
    // with the conversation, the postscript stays its draft, and the letters
    // typed on at once do nothing; a moment later keys are commands again.
    void keysRightAfterTheReplyBoxWentAreNotCommands()
    {
        FakeService proxy;
        Session s = openBehind(proxy, [](const ReferenceService &) {});
        AppModel &m = *s.h->model;
        QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));
        s.w->key(Qt::Key_Down);
        QTRY_VERIFY_WITH_TIMEOUT(m.detail().has_value(), 20'000);
        const QString id = m.detail()->id;
        const std::shared_ptr<Gate> gate = proxy.hold("POST", "/api/conversations/" + id.toUtf8() + "/messages");
        s.w->key(Qt::Key_R);
        QTRY_VERIFY(s.w->hasFocus(u"replyEditor"_s));
        s.w->typeText(u"hello"_s);
        s.w->key(Qt::Key_Return, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(gate->arrived(), 1, 20'000);
        s.w->typeText(u" ps"_s);
        gate->open();
        QTRY_VERIFY_WITH_TIMEOUT(!m.isSending(), 20'000);
        QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));
        s.w->typeText(u"j6"_s);
        QTest::qWait(200);
        QCOMPARE(m.selectedConversationID(), std::nullopt);
        QCOMPARE(rawValue(m.selectedStatus()), u"waiting"_s);
        QCOMPARE(m.replyDrafts().value(id), u" ps"_s);

        QTest::qWait(1000);
        s.w->key(Qt::Key_J);
        QTRY_VERIFY_WITH_TIMEOUT(m.selectedConversationID().has_value(), 20'000);
    }

    // A number key switches the list and the lens; the list that comes has
    // the keyboard, and its current row follows the selection there too.
    void numberKeysSwitchListsAndTheFocusFollows()
    {
        Session s = open();
        AppModel &m = *s.h->model;
        QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));

        s.w->key(Qt::Key_7);
        QTRY_COMPARE(rawValue(m.lens()), u"people"_s);
        QTRY_VERIFY(s.w->hasFocus(u"peopleListView"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!m.filteredPeople().isEmpty(), 20'000);
        s.w->key(Qt::Key_Down);
        QTRY_COMPARE_WITH_TIMEOUT(m.selectedPersonEmail(), std::optional(m.filteredPeople().at(0).email), 20'000);
        QTRY_VERIFY_WITH_TIMEOUT(
            m.personTimeline() && m.personTimeline()->person.email == m.filteredPeople().at(0).email, 20'000);
        QCOMPARE(s.w->item(u"peopleListView"_s)->property("currentIndex").toInt(), 0);

        s.w->key(Qt::Key_6);
        QTRY_COMPARE(rawValue(m.selectedStatus()), u"done"_s);
        QCOMPARE(rawValue(m.lens()), u"work"_s);
        QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!m.isLoading() && !listed(m).isEmpty(), 20'000);
        s.w->key(Qt::Key_J);
        QTRY_COMPARE_WITH_TIMEOUT(shownId(m), listed(m).first(), 20'000);

        // Back to the people: the remembered person is the current row again.
        s.w->key(Qt::Key_7);
        QTRY_VERIFY(s.w->hasFocus(u"peopleListView"_s));
        QTRY_VERIFY_WITH_TIMEOUT(m.selectedPersonEmail().has_value(), 20'000);
        const QList<PersonSummary> people = m.filteredPeople();
        const auto selected = std::find_if(people.cbegin(), people.cend(),
            [&](const PersonSummary &p) { return p.email == *m.selectedPersonEmail(); });
        QVERIFY(selected != people.cend());
        QTRY_COMPARE(s.w->item(u"peopleListView"_s)->property("currentIndex").toInt(), int(selected - people.cbegin()));

        s.w->key(Qt::Key_8);
        QTRY_COMPARE(rawValue(m.lens()), u"ai"_s);
        QTRY_VERIFY(s.w->hasFocus(u"aiConversationListView"_s));
    }

    // Space reads on in the shown conversation; Enter (or r) writes the reply;
    // Escape in the empty reply box returns to the list, and with text in it
    // leaves the text and the focus alone.
    void readingKeysReachTheReplyBoxAndBack()
    {
        Session s = open();
        AppModel &m = *s.h->model;
        QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));
        s.w->key(Qt::Key_Down);
        QTRY_VERIFY_WITH_TIMEOUT(m.detail().has_value(), 20'000);

        // Space and Shift+Space read in the conversation while the list keeps the keyboard.
        const QString longest = u"Q3ロードマップレビュー"_s;
        while (m.detail()->subject != longest) {
            const QString before = shownId(m);
            s.w->key(Qt::Key_Down);
            QTRY_VERIFY_WITH_TIMEOUT(shownId(m) != before, 20'000);
        }
        QQuickItem *timeline = s.w->item(u"timeline"_s);
        // Opened at its end, so it can be read back and on again.
        QTRY_VERIFY(!timeline->property("atYBeginning").toBool());
        const qreal end = timeline->property("contentY").toReal();
        s.w->key(Qt::Key_Space, Qt::ShiftModifier);
        QTRY_VERIFY(timeline->property("contentY").toReal() < end);
        const qreal back = timeline->property("contentY").toReal();
        s.w->key(Qt::Key_Space);
        QTRY_VERIFY(timeline->property("contentY").toReal() > back);
        QVERIFY(s.w->hasFocus(u"conversationListView"_s));

        s.w->key(Qt::Key_Return);
        QTRY_VERIFY(s.w->hasFocus(u"replyEditor"_s));
        s.w->key(Qt::Key_Escape);
        QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));

        s.w->key(Qt::Key_R);
        QTRY_VERIFY(s.w->hasFocus(u"replyEditor"_s));
        // Single keys are text here, not commands.
        s.w->typeText(u"ok e"_s);
        QTRY_COMPARE(m.replyText(), u"ok e"_s);
        QCOMPARE(rawValue(m.selectedStatus()), u"needs_you"_s);
        s.w->key(Qt::Key_Escape);
        QVERIFY(s.w->hasFocus(u"replyEditor"_s));
        QCOMPARE(m.replyText(), u"ok e"_s);
    }

    // Ctrl+F and / put the cursor in the search field; Escape clears the
    // search and gives the keyboard back to the list.
    // Message text is reached with Shift+Tab from the reply editor and
    // selected with Shift and the arrows, as in any text view.
    void messageTextIsSelectableByKeys()
    {
        Session s = open();
        AppModel &m = *s.h->model;
        QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));
        s.w->key(Qt::Key_Down);
        QTRY_VERIFY_WITH_TIMEOUT(m.detail().has_value(), 20'000);
        s.w->key(Qt::Key_R);
        QTRY_VERIFY(s.w->hasFocus(u"replyEditor"_s));
        QQuickItem *body = nullptr;
        for (int step = 0; step < 40 && !body; ++step) {
            s.w->key(Qt::Key_Backtab, Qt::ShiftModifier);
            QQuickItem *focused = s.w->window->activeFocusItem();
            if (focused && focused->objectName() == u"messageBody"_s)
                body = focused;
        }
        QVERIFY2(body, "no message body on the way back from the reply editor");
        QVERIFY(body->property("cursorVisible").toBool());
        body->setProperty("cursorPosition", 0);
        for (int i = 0; i < 4; ++i)
            s.w->key(Qt::Key_Right, Qt::ShiftModifier);
        const QString text = body->property("text").toString();
        QCOMPARE(body->property("selectedText").toString(), text.left(4));
    }

    void searchKeys_data()
    {
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Ctrl+F") << int(Qt::Key_F) << int(Qt::ControlModifier);
        QTest::newRow("/") << int(Qt::Key_Slash) << int(Qt::NoModifier);
    }
    void searchKeys()
    {
        QFETCH(int, key);
        QFETCH(int, modifiers);
        Session s = open();
        AppModel &m = *s.h->model;
        QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));

        s.w->key(Qt::Key(key), Qt::KeyboardModifiers(modifiers));
        QTRY_VERIFY(s.w->hasFocus(u"searchField"_s));
        s.w->typeText(u"zzqx"_s);
        QTRY_COMPARE(m.searchText(), u"zzqx"_s);
        QTRY_VERIFY(s.w->shown(u"listEmptyState"_s));
        s.w->key(Qt::Key_Escape);
        QTRY_COMPARE(m.searchText(), QString());
        QVERIFY(s.w->hasFocus(u"conversationListView"_s));
    }

    // The single keys on the shown conversation: t and s open the Orro sheet
    // for a Todo or an event, u takes the AI's draft into the reply box,
    // Shift+K runs the AI.
    void singleKeysActOnTheShownConversation()
    {
        Session s = open();
        AppModel &m = *s.h->model;
        QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!m.isLoading() && !listed(m).isEmpty(), 20'000);
        QString withDraft;
        for (const ConversationListItem &c : m.filteredConversations()) {
            if (c.aiDraft && withDraft.isEmpty())
                withDraft = c.id;
        }
        QVERIFY2(!withDraft.isEmpty(), "the demo has a conversation with a draft");
        while (shownId(m) != withDraft) {
            const QString before = shownId(m);
            s.w->key(Qt::Key_J);
            QTRY_VERIFY_WITH_TIMEOUT(shownId(m) != before, 20'000);
        }

        s.w->key(Qt::Key_T);
        QTRY_VERIFY(s.w->find(u"orroActionSheet"_s)->property("opened").toBool());
        QCOMPARE(s.w->text(u"orroSheetTitle"_s), u"OrroのTodoに追加"_s);
        s.w->key(Qt::Key_Escape);
        QTRY_VERIFY(!s.w->find(u"orroActionSheet"_s)->property("visible").toBool());
        QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));
        s.w->key(Qt::Key_S);
        QTRY_VERIFY(s.w->find(u"orroActionSheet"_s)->property("opened").toBool());
        QCOMPARE(s.w->text(u"orroSheetTitle"_s), u"Orroの予定に追加"_s);
        s.w->key(Qt::Key_Escape);
        QTRY_VERIFY(!s.w->find(u"orroActionSheet"_s)->property("visible").toBool());

        s.w->key(Qt::Key_U);
        QTRY_COMPARE(m.replyText(), *m.detail()->aiDraft);

        s.h->home.setAnswer(insightJson(u"鍵で整理"_s, u"needs_you"_s));
        s.w->key(Qt::Key_K, Qt::ShiftModifier);
        QTRY_VERIFY_WITH_TIMEOUT(m.detail() && m.detail()->aiSummary == std::optional<QString>(u"鍵で整理"_s), 30'000);
        QVERIFY(s.h->execRan());
    }

    // Ctrl+N puts the cursor in the recipients; Tab goes on to the subject and
    // the body, Tab in the body leaves it (Ctrl+Tab types a tab), and
    // Ctrl+Return sends under the rule of "送信".
    void composeByKeys()
    {
        Session s = open();
        AppModel &m = *s.h->model;
        QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));

        s.w->key(Qt::Key_N, Qt::ControlModifier);
        QTRY_VERIFY(s.w->hasFocus(u"recipientField"_s));
        s.w->typeText(u"kim@example.com"_s);
        s.w->key(Qt::Key_Tab);
        QTRY_VERIFY(s.w->hasFocus(u"subjectField"_s));
        s.w->typeText(u"Keys"_s);
        s.w->key(Qt::Key_Tab);
        QTRY_VERIFY(s.w->hasFocus(u"bodyEditor"_s));
        // Nothing to send yet: Ctrl+Return does nothing.
        s.w->key(Qt::Key_Return, Qt::ControlModifier);
        QVERIFY(m.composePresented());
        s.w->typeText(u"Hello"_s);
        s.w->key(Qt::Key_Tab, Qt::ControlModifier);
        s.w->typeText(u"there"_s);
        QCOMPARE(s.w->text(u"bodyEditor"_s), u"Hello\tthere"_s);
        s.w->key(Qt::Key_Tab);
        QTRY_VERIFY(!s.w->hasFocus(u"bodyEditor"_s));
        QCOMPARE(s.w->text(u"bodyEditor"_s), u"Hello\tthere"_s);
        s.w->key(Qt::Key_Backtab, Qt::ShiftModifier);
        s.w->key(Qt::Key_Backtab, Qt::ShiftModifier);
        QTRY_VERIFY(s.w->hasFocus(u"bodyEditor"_s) || s.w->hasFocus(u"subjectField"_s));

        s.w->key(Qt::Key_Return, Qt::ControlModifier);
        QTRY_VERIFY_WITH_TIMEOUT(!m.composePresented(), 20'000);
        QTRY_VERIFY_WITH_TIMEOUT(m.detail() && m.detail()->subject == u"Keys"_s, 20'000);
        QVERIFY(onService(m, m.detail()->status, m.detail()->id));
        // The keyboard is back in the list of the new conversation.
        QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));
    }

    // Ctrl+K: typing narrows the commands, Enter runs the chosen one; a
    // command that cannot run is listed with the reason and Enter leaves it.
    void paletteRunsCommands()
    {
        Session s = open();
        AppModel &m = *s.h->model;
        QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));

        s.w->key(Qt::Key_K, Qt::ControlModifier);
        QTRY_VERIFY(s.w->hasFocus(u"paletteField"_s));
        s.w->typeText(u"AIで整理"_s);
        QQuickItem *row = nullptr;
        QTRY_VERIFY((row = s.w->item(u"paletteRow_runAI"_s)) != nullptr);
        QVERIFY(!row->isEnabled());
        QCOMPARE(Window::accessibleName(row),
            u"AIで整理, "_s + QKeySequence(u"Ctrl+Shift+K"_s).toString(QKeySequence::NativeText) + u" / "_s
                + QKeySequence(u"Shift+K"_s).toString(QKeySequence::NativeText) + u", 使用できません"_s);
        // Qt 6.4 publishes no disabled state for a Quick item, so the name says it.
        QAccessibleInterface *a = QAccessible::queryAccessibleInterface(row);
        QVERIFY(a);
        QCOMPARE(a->text(QAccessible::Description), u"Conversationが開かれていません"_s);
        s.w->key(Qt::Key_Return);
        QVERIFY(s.w->find(u"commandPalette"_s)->property("opened").toBool());

        // Case and the place in the name do not matter.
        QMetaObject::invokeMethod(s.w->item(u"paletteField"_s), "selectAll");
        s.w->typeText(u"DONEの"_s);
        QTRY_VERIFY(s.w->item(u"paletteRow_show_done"_s));
        s.w->key(Qt::Key_Return);
        QTRY_COMPARE(rawValue(m.selectedStatus()), u"done"_s);
        QTRY_VERIFY(!s.w->find(u"commandPalette"_s)->property("visible").toBool());
        QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));

        // A conversation of the loaded list, by its subject.
        QTRY_VERIFY_WITH_TIMEOUT(!m.isLoading() && !m.filteredConversations().isEmpty(), 20'000);
        const ConversationListItem last = m.filteredConversations().last();
        s.w->key(Qt::Key_K, Qt::ControlModifier);
        QTRY_VERIFY(s.w->hasFocus(u"paletteField"_s));
        s.w->typeText(last.subject);
        QTRY_VERIFY(s.w->item(u"paletteRow_conversation:"_s + last.id));
        s.w->key(Qt::Key_Down);
        while (s.w->item(u"paletteList"_s)->property("currentItem").value<QQuickItem *>()->objectName()
            != u"paletteRow_conversation:"_s + last.id) {
            const int before = s.w->item(u"paletteList"_s)->property("currentIndex").toInt();
            s.w->key(Qt::Key_Down);
            QVERIFY(s.w->item(u"paletteList"_s)->property("currentIndex").toInt() > before);
        }
        s.w->key(Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(shownId(m), last.id, 20'000);
    }

    // Every command of the table has keys of its own (none shared), an item
    // in a menu, a row in the palette, and, with keys, a line in the sheet
    // that ? (or F1) opens.
    void everyCommandIsInTheMenusThePaletteAndTheSheet()
    {
        Session s = open();
        ui::CommandTable *table = s.w->table();
        QVERIFY(table);
        QVERIFY(!table->all().isEmpty());

        QSet<QString> keys;
        QSet<QString> palette;
        for (const QVariant &row : table->paletteEntries(QString()))
            palette.insert(row.toMap().value(u"id"_s).toString());
        s.w->key(Qt::Key_F1);
        QTRY_VERIFY(s.w->find(u"shortcutSheet"_s)->property("opened").toBool());
        for (const ui::Command *command : table->all()) {
            const QString id = command->id();
            for (const QString &sequence : command->shortcuts()) {
                const QString normal = QKeySequence(sequence).toString(QKeySequence::PortableText);
                QVERIFY2(!normal.isEmpty(), qPrintable(id + u": "_s + sequence));
                QVERIFY2(!keys.contains(normal), qPrintable(id + u" shares "_s + normal));
                keys.insert(normal);
            }
            QObject *action = s.w->find(id + u"Action"_s);
            QVERIFY2(action, qPrintable(id));
            QCOMPARE(action->property("text").toString(), command->name());
            bool inMenu = false;
            for (QObject *p = action->parent(); p && !inMenu; p = p->parent())
                inMenu = p->inherits("QQuickMenu");
            QVERIFY2(inMenu, qPrintable(id));
            QVERIFY2(palette.contains(id), qPrintable(id));
            if (!command->shortcuts().isEmpty())
                QVERIFY2(s.w->shown(u"sheetRow_"_s + id), qPrintable(id));
        }
        s.w->key(Qt::Key_Escape);
        QTRY_VERIFY(!s.w->find(u"shortcutSheet"_s)->property("visible").toBool());
        QTRY_VERIFY(s.w->hasFocus(u"conversationListView"_s));

        // The command's second keys work as the first.
        QTest::sendKeyEvent(QTest::Click, s.w->window, Qt::Key_Question, u"?"_s, Qt::NoModifier);
        QTRY_VERIFY(s.w->find(u"shortcutSheet"_s)->property("opened").toBool());
        s.w->key(Qt::Key_Escape);
        QTRY_VERIFY(!s.w->find(u"shortcutSheet"_s)->property("visible").toBool());
    }

    // The settings window opens with the cursor in the signature; the token
    // setup screen has its sign-in button focused.
    void firstControlsHaveTheFocus()
    {
        Session s = open();
        s.w->key(Qt::Key_Comma, Qt::ControlModifier);
        QTRY_VERIFY(s.w->hasFocus(u"signatureEditor"_s));

        Harness unsigned_(s.service->baseUrl());
        run(unsigned_.model->bootstrap());
        Window w(*unsigned_.model);
        QVERIFY(w.item(u"tokenSetupView"_s));
        QTRY_VERIFY(w.hasFocus(u"signInButton"_s));
    }
};

QTEST_MAIN(TestKeyboard)
#include "test_keyboard.moc"
