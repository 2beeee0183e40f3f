// The work lens as a user drives it: clicks, keys and typing on the window,
// over the real model on the reference service's demo mailbox (a fresh one
// per test, since the tests change it) and the Codex CLI double.

#include "api/apiclient.h"
#include "app/laststatestore.h"
#include "model/json.h"
#include "support/referenceservice.h"
#include "ui/uiharness.h"

#include <QColor>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QUrlQuery>

#include <memory>

using namespace Qt::StringLiterals;
using namespace quarn;
using namespace quarn::testing;
using quarn::test::ReferenceService;

namespace {

/// An insight with a deadline, as the double hands it back.
QByteArray insightWithDeadline(const QString &summary, const QString &request, const QString &deadline)
{
    // The suggested status and risk are fixed here; only the summary, request and deadline vary.
    // orroSheet passes the encoded bytes to the Codex CLI double as its answer, so the AI run on a
    // conversation yields exactly these fields.
    AiInsight insight;
    insight.summary = summary;
    insight.request = request;
    insight.deadline = deadline;
    insight.suggestedStatus = ConversationStatus::needsYou;
    insight.risk = u"low"_s;
    return encodeJson(insight);
}

} // namespace

// Each test slot builds its own Session or Scripted, so no model, window or service is shared
// between tests. The init and cleanup slots frame every test with a check that loading QML and
// driving the window raised no warning.
class TestWork : public QObject
{
    Q_OBJECT

private:
    /// A model signed in to a fresh demo mailbox and started; the window on it.
    struct Session
    {
        // open() returns a Session by value. The user-declared destructor suppresses the implicit
        // move constructor, so it is defaulted explicitly here.
        Session() = default;
        // A moved-from Session has null unique_ptrs. That is why the destructor checks h before
        // waiting.
        Session(Session &&) = default;
        // Whatever a test started on the model ends before the model goes.
        ~Session()
        {
            // Without this check, destroying the moved-from Session left behind in open() would
            // dereference a null harness.
            if (h)
                waitUntilIdle(*h->model);
        }
        // Members are destroyed in reverse order of declaration: the window first, then the
        // harness with its model, then the service. The model therefore never outlives the service
        // it talks to, and the window never outlives its model. The destructor body runs before
        // any of them goes.
        std::unique_ptr<ReferenceService> service;
        std::unique_ptr<Harness> h;
        std::unique_ptr<Window> w;
    };
    // Failures here call qFatal instead of QVERIFY. QVERIFY returns from the enclosing function
    // without a value, which cannot compile in a function returning Session. A broken setup
    // therefore stops the whole run.
    static Session open(Harness::Codex codex = Harness::Codex::none, bool emptyMailbox = false)
    {
        Session s;
        // An Empty service starts without the demo data. That is how listEmptyStates reaches a
        // status whose list really has no rows.
        s.service = std::make_unique<ReferenceService>(
            emptyMailbox ? ReferenceService::Data::Empty : ReferenceService::Data::Demo);
        if (!s.service->start())
            qFatal("%s", qPrintable(s.service->errorString()));
        QString token = s.service->token();
        if (emptyMailbox) {
            // With an empty mailbox, a freshly added account's token replaces the service's own
            // token. The model then signs in as that account.
            const auto account = s.service->addUser(u"Kim Lee"_s, u"kim@example.com"_s, u"kim"_s);
            if (!account)
                qFatal("no account");
            token = account->token;
        }
        // The Codex choice decides whether the model can find a CLI to run. Harness::Codex::none
        // leaves isCodexReady false, which is the default for most tests here.
        s.h = std::make_unique<Harness>(s.service->baseUrl(), codex);
        // The start-up's triage pass gets an answer that leaves the lists as they are.
        s.h->home.setAnswer(insightJson(u"整理済み"_s, u"inbox"_s));
        // The token must be stored before bootstrap. Otherwise start-up finds none and the window
        // would show the setup screen instead of the workspace.
        if (!s.h->saveToken(token))
            qFatal("no token");
        // Start-up is run to its end before the window exists. Every operation it began is over
        // before the test starts, and the window's own start finds it done.
        run(s.h->model->bootstrap());
        (void)s.h->execRan();
        s.w = std::make_unique<Window>(*s.h->model);
        // A null window means the QML failed to load. The collected warnings are the only account
        // of why.
        if (!s.w->window)
            qFatal("%s", qPrintable(UiWarnings::text()));
        return s;
    }
    /// The id of the conversation listed under `status` with `subject`.
    static QString idOf(AppModel &model, const QString &subject)
    {
        // Only the list the model currently filters is searched, so the caller must have selected
        // the right status first, as openBySubject does. The first row whose subject matches wins.
        for (const ConversationListItem &c : model.filteredConversations()) {
            if (c.subject == subject)
                return c.id;
        }
        // An empty id means "not listed yet". openBySubject polls on this value while the list
        // loads.
        return {};
    }
    /// Shows `status`'s list and opens the conversation with `subject` there, by clicks.
    static void openBySubject(Session &s, const QString &status, const QString &subject)
    {
        // The sidebar row's objectName is "statusRow_" plus the raw status value. For example,
        // "waiting" gives statusRow_waiting.
        s.w->click(u"statusRow_"_s + status);
        // The comparison uses raw strings, so a caller passes values such as "needs_you" rather
        // than enum names.
        QTRY_COMPARE_WITH_TIMEOUT(rawValue(s.h->model->selectedStatus()), status, 20'000);
        // Selecting a status starts a load. The subject appears in the filtered list only once
        // that answer has arrived.
        QTRY_VERIFY_WITH_TIMEOUT(!idOf(*s.h->model, subject).isEmpty(), 20'000);
        const QString id = idOf(*s.h->model, subject);
        // The row's delegate may be created a moment after the model lists the conversation.
        // Clicking before it is shown would hit nothing.
        QTRY_VERIFY(s.w->shown(u"conversationRow_"_s + id));
        s.w->click(u"conversationRow_"_s + id);
        // Both conditions are needed: a detail left over from an earlier conversation must not
        // count as the one just clicked.
        QTRY_VERIFY_WITH_TIMEOUT(s.h->model->detail() && s.h->model->detail()->id == id, 20'000);
        // The model can hold the new detail before the pane has drawn it. This waits for the
        // pane's own text.
        QTRY_COMPARE(s.w->text(u"detailSubject"_s), subject);
    }

    /// A scripted mailbox for answers held back or failing on demand: `rows`
    /// need the user, every other list is empty, nobody is in the people list.
    struct Scripted
    {
        // Each status gets a state route. Only needsYou carries the given rows; every other status
        // answers with an empty list. The refresh interval is passed to the window, so a test can
        // shorten the periodic reload.
        explicit Scripted(const QList<ConversationListItem> &rows,
            std::chrono::milliseconds refreshInterval = AppCommands::kRefreshInterval)
        {
            for (ConversationStatus status : allCases<ConversationStatus>())
                service.route("GET", stateTarget(status),
                    mailState(status, status == ConversationStatus::needsYou ? rows : QList<ConversationListItem>()));
            // An empty people answer keeps the people count and lens free of rows a test did not
            // script.
            service.route("GET", "/api/people", PeopleResponse {});
            // Each row's detail is served under its id, for example /api/conversations/conv_a. A
            // test can replace or hold one of these routes later.
            for (const ConversationListItem &c : rows)
                service.route("GET", "/api/conversations/" + c.id.toUtf8(), detailOf(c));
            // The harness is built only after every route is in place, so bootstrap's first
            // requests already find them.
            h = std::make_unique<Harness>(service.baseUrl());
            // The token is a fixed made-up string. The scripted service is not shown to check it.
            if (!h->saveToken(u"tok_mail_"_s + QString(43, u'w')))
                qFatal("no token");
            // As in open(), start-up ends before the window is built.
            run(h->model->bootstrap());
            w = std::make_unique<Window>(*h->model, refreshInterval);
            if (!w->window)
                qFatal("%s", qPrintable(UiWarnings::text()));
        }
        // The constructor either sets h or stops the run, so h is always set here. The service
        // member is destroyed last, after the model has gone idle and been destroyed.
        ~Scripted() { waitUntilIdle(*h->model); }
        FakeService service;
        std::unique_ptr<Harness> h;
        std::unique_ptr<Window> w;
    };

private Q_SLOTS:
    void initTestCase()
    {
        // The default locale is fixed once for every test. Text formatted through QLocale then
        // does not depend on the machine running the suite.
        QLocale::setDefault(QLocale(u"en_US"_s));
        // As with a screen reader running: controls publish their names.
        QAccessible::setActive(true);
    }
    // Warnings left by an earlier test are dropped, so cleanup judges only this one.
    void init() { UiWarnings::clear(); }
    void cleanup() { QVERIFY2(UiWarnings::isEmpty(), qPrintable(UiWarnings::text())); }

    // Each row names the sidebar row to click and what follows from it: the lens's raw value, the
    // primary toolbar button's text, and whether the compose button shows. Only the AI lens
    // changes the primary button and hides compose.
    void sidebarAndToolbarFollowTheLens_data()
    {
        QTest::addColumn<QString>("row");
        QTest::addColumn<QString>("lens");
        QTest::addColumn<QString>("primaryButton");
        QTest::addColumn<bool>("composeButton");
        QTest::newRow("a status") << u"statusRow_waiting"_s << u"work"_s << u"更新"_s << true;
        QTest::newRow("People") << u"peopleRow"_s << u"people"_s << u"更新"_s << true;
        QTest::newRow("AI") << u"aiRow"_s << u"ai"_s << u"新しいAI Conversation"_s << false;
    }
    void sidebarAndToolbarFollowTheLens()
    {
        QFETCH(QString, row);
        QFETCH(QString, lens);
        QFETCH(QString, primaryButton);
        QFETCH(bool, composeButton);
        Session s = open();
        s.w->click(row);
        // The lens is compared as its raw string, for example "people" for the people row.
        QTRY_COMPARE_WITH_TIMEOUT(rawValue(s.h->model->lens()), lens, 20'000);
        // The row's click may start a load. The highlight and toolbar checks wait until it has
        // settled.
        QTRY_VERIFY_WITH_TIMEOUT(!s.h->model->isLoading(), 20'000);

        // The selected status stays semibold in every lens; a row is
        // highlighted only while its own list is on screen.
        const QString status = rawValue(s.h->model->selectedStatus());
        // For the "a status" row, clicking statusRow_waiting makes waiting the selected status.
        // Only that row is then bold and highlighted. After peopleRow or aiRow, the selected
        // status row stays bold but is not highlighted.
        for (ConversationStatus c : allCases<ConversationStatus>()) {
            QQuickItem *r = s.w->item(u"statusRow_"_s + rawValue(c));
            QCOMPARE(r->property("bold").toBool(), rawValue(c) == status);
            QCOMPARE(r->property("highlighted").toBool(), lens == u"work"_s && rawValue(c) == status);
        }
        QCOMPARE(s.w->item(u"peopleRow"_s)->property("highlighted").toBool(), lens == u"people"_s);
        QCOMPARE(s.w->item(u"aiRow"_s)->property("highlighted").toBool(), lens == u"ai"_s);

        QCOMPARE(s.w->text(u"primaryToolbarButton"_s), primaryButton);
        // isVisible reports the effective visibility of the item on screen, not only its own
        // property.
        QCOMPARE(s.w->item(u"composeToolbarButton"_s)->isVisible(), composeButton);
        // The first button waits for the load it starts.
        QVERIFY(s.w->item(u"primaryToolbarButton"_s)->property("enabled").toBool());
        // On the AI lens, the primary button starts a new AI conversation rather than a reload. It
        // is not expected to go through a disabled phase.
        if (lens != u"ai"_s) {
            QQuickItem *primary = s.w->item(u"primaryToolbarButton"_s);
            // The old-style SIGNAL macro connects to the item's enabledChanged by name.
            QSignalSpy enabling(primary, SIGNAL(enabledChanged()));
            s.w->click(u"primaryToolbarButton"_s);
            // Disabled while its load runs, enabled again after.
            QTRY_VERIFY_WITH_TIMEOUT(enabling.size() >= 2, 20'000);
            QTRY_VERIFY_WITH_TIMEOUT(primary->property("enabled").toBool(), 20'000);
        }
    }

    void composeButtonHoverHonoursReducedMotion_data()
    {
        QTest::addColumn<bool>("reduceMotion");
        QTest::newRow("animated") << false;
        QTest::newRow("reduced motion") << true;
    }
    void composeButtonHoverHonoursReducedMotion()
    {
        QFETCH(bool, reduceMotion);
        Session s = open();
        QQuickItem *button = s.w->item(u"sidebarComposeButton"_s);
        // The flag is set on the button itself, so one test run can compare both modes without
        // changing any system setting.
        button->setProperty("reduceMotion", reduceMotion);
        QObject *fill = s.w->find(u"composeButtonFill"_s);
        QSignalSpy changes(fill, SIGNAL(colorChanged()));
        const QColor resting = fill->property("color").value<QColor>();
        // Moving the pointer to the window's corner first makes the hover a real entry from
        // outside the button.
        QTest::mouseMove(s.w->window, QPoint(1, 1));
        s.w->hover(u"sidebarComposeButton"_s);
        QTRY_VERIFY(button->property("isHovering").toBool());
        // Waiting for any change of the fill confirms that the hover reached the colour before its
        // changes are counted.
        QTRY_VERIFY(fill->property("color").value<QColor>() != resting);
        // An animation passes through colours in between; without one the
        // fill changes once.
        if (reduceMotion) {
            // Leaving 400 ms gives a running animation time to emit further colour steps. With
            // reduced motion, exactly one change must remain.
            QTest::qWait(400);
            QCOMPARE(changes.size(), 1);
        } else {
            QTRY_VERIFY(changes.size() > 1);
        }

        // Hovering must not replace the button's function: a click still opens compose.
        s.w->click(u"sidebarComposeButton"_s);
        QTRY_VERIFY(s.h->model->composePresented());
    }

    // "zzqx" is simply a search expected to match no subject. A search with no match shows the
    // search empty state with the magnifying glass. An empty status list without a search shows
    // that status's own empty state, for example the clock symbol for waiting.
    void listEmptyStates_data()
    {
        QTest::addColumn<bool>("emptyMailbox");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("symbol");
        QTest::newRow("search without match")
            << false << u"inbox"_s << u"zzqx"_s << u"見つかりません"_s << u"magnifyingglass"_s;
        QTest::newRow("empty list") << true << u"waiting"_s << u""_s << u"ここは空です"_s << u"clock"_s;
        QTest::newRow("empty list, search")
            << true << u"done"_s << u"zzqx"_s << u"見つかりません"_s << u"magnifyingglass"_s;
    }
    void listEmptyStates()
    {
        QFETCH(bool, emptyMailbox);
        QFETCH(QString, status);
        QFETCH(QString, search);
        QFETCH(QString, title);
        QFETCH(QString, symbol);
        // The empty mailbox comes from open()'s second argument. The demo mailbox lists rows under
        // each status tested here.
        Session s = open(Harness::Codex::none, emptyMailbox);
        s.w->click(u"statusRow_"_s + status);
        QTRY_COMPARE_WITH_TIMEOUT(rawValue(s.h->model->selectedStatus()), status, 20'000);
        // Typing before the list has loaded would test the search against a list that is still
        // changing.
        QTRY_VERIFY_WITH_TIMEOUT(!s.h->model->isLoading(), 20'000);
        if (!search.isEmpty())
            s.w->type(u"searchField"_s, search);

        QTRY_VERIFY(s.w->shown(u"listEmptyState"_s));
        QQuickItem *empty = s.w->item(u"listEmptyState"_s);
        QCOMPARE(empty->property("title").toString(), title);
        QCOMPARE(empty->property("symbol").toString(), symbol);
        // The list's count label reads 0 for both a filtered-out list and an empty one.
        QCOMPARE(s.w->text(u"listCount"_s), u"0"_s);
        // The list header and the sidebar row take their label from the same status, so they must
        // agree.
        QCOMPARE(s.w->text(u"listTitle"_s), s.w->item(u"statusRow_"_s + status)->property("label").toString());

        // Clearing the search brings back the list, or the status's own empty state.
        if (!search.isEmpty()) {
            s.w->clear(u"searchField"_s);
            // Clearing the field must reach the model as an empty search, not only empty the text
            // field.
            QTRY_COMPARE(s.h->model->searchText(), QString());
            if (emptyMailbox)
                QTRY_COMPARE(empty->property("title").toString(), u"ここは空です"_s);
            else
                QTRY_VERIFY(!s.w->shown(u"listEmptyState"_s));
        }
    }

    // A status whose list has not answered yet is on its way, not empty.
    void listLoadsBeforeItIsEmpty()
    {
        // Every list in this mailbox is empty. The test therefore turns only on whether the done
        // list has answered yet.
        Scripted s({});
        Window &w = *s.w;
        // The hold keeps the done list's request from being answered until open() is called on the
        // gate.
        const std::shared_ptr<Gate> gate = s.service.hold("GET", stateTarget(ConversationStatus::done));
        w.click(u"statusRow_done"_s);
        // Waiting for the request to reach the service guarantees the model is really waiting on
        // it when the loading state is checked.
        QTRY_COMPARE(gate->arrived(), 1);
        QTRY_VERIFY(w.shown(u"listLoadingState"_s));
        // Window::findItem searches inside the given item, so these checks read the loading
        // state's own label and spinner.
        QCOMPARE(Window::findItem(w.item(u"listLoadingState"_s), u"loadingLabel"_s)->property("text").toString(),
            u"読み込み中…"_s);
        QVERIFY(Window::findItem(w.item(u"listLoadingState"_s), u"loadingSpinner"_s)->isVisible());
        QVERIFY(!w.shown(u"listEmptyState"_s));

        // Releasing the gate lets the empty answer arrive. Only then may the list call itself
        // empty.
        gate->open();
        QTRY_VERIFY_WITH_TIMEOUT(w.shown(u"listEmptyState"_s), 20'000);
        QCOMPARE(w.item(u"listEmptyState"_s)->property("title").toString(), u"ここは空です"_s);
        QVERIFY(!w.shown(u"listLoadingState"_s));
        // A reload of the answered list keeps saying it is empty. (The
        // toolbar's reload waits until the loading that followed is over.)
        QTRY_VERIFY_WITH_TIMEOUT(!s.h->model->isLoading(), 20'000);
        // A second hold on the same route catches the reload that the toolbar button starts.
        const std::shared_ptr<Gate> reload = s.service.hold("GET", stateTarget(ConversationStatus::done));
        w.click(u"primaryToolbarButton"_s);
        QTRY_COMPARE(reload->arrived(), 1);
        // The model is loading again, yet the list keeps its empty state. The loading state
        // belongs only to a list that has never answered.
        QVERIFY(s.h->model->isLoading());
        QVERIFY(w.shown(u"listEmptyState"_s));
        QVERIFY(!w.shown(u"listLoadingState"_s));
        // The held request must be released. Otherwise Scripted's destructor would wait on a model
        // that can never become idle.
        reload->open();
    }

    // The chosen row's conversation shows as on its way at once; the one
    // shown before is out of reach, so nothing typed or sent can go to it.
    // A failed load says so and can be tried again.
    void choosingAConversationShowsItOnItsWay()
    {
        // Conversations A and C use the helper's defaults for sender and address; B's sender name
        // is what the loading state shows.
        const ConversationListItem a = item(u"conv_a"_s, ConversationStatus::needsYou, u"最初の件名"_s);
        const ConversationListItem b
            = item(u"conv_b"_s, ConversationStatus::needsYou, u"次の件名"_s, u"Lee"_s, u"lee@example.com"_s);
        const ConversationListItem c = item(u"conv_c"_s, ConversationStatus::needsYou, u"三つ目の件名"_s);
        // B and C are neither among the first rows nor next to one opened
        // before them, so nothing fetched them ahead.
        QList<ConversationListItem> rows { a };
        // The rows are a, p, q, b, r, t, c. B sits at index 3 and C at index 6, both apart from A.
        for (const QString &id : { u"conv_p"_s, u"conv_q"_s })
            rows.append(item(id, ConversationStatus::needsYou));
        rows.append(b);
        rows.append(item(u"conv_r"_s, ConversationStatus::needsYou));
        rows.append(item(u"conv_t"_s, ConversationStatus::needsYou));
        rows.append(c);
        // All seven rows are listed under needs you, and each has its own detail route.
        Scripted s(rows);
        Window &w = *s.w;
        AppModel &model = *s.h->model;
        w.click(u"conversationRow_conv_a"_s);
        QTRY_COMPARE_WITH_TIMEOUT(w.text(u"detailSubject"_s), a.subject, 20'000);
        // A's draft is typed through the editor, so it reaches the model through the same path as
        // a user's typing.
        w.type(u"replyEditor"_s, u"Aへの返事"_s);
        QTRY_COMPARE(model.replyText(), u"Aへの返事"_s);

        // B's detail is held, so the window stays in the opening state long enough to inspect it.
        const std::shared_ptr<Gate> gate = s.service.hold("GET", "/api/conversations/conv_b");
        w.click(u"conversationRow_conv_b"_s);
        QTRY_VERIFY(w.shown(u"openingConversationState"_s));
        QQuickItem *opening = w.item(u"openingConversationState"_s);
        // The opening state takes its title and sender from the list row. Nothing of B's detail
        // has arrived yet.
        QCOMPARE(Window::findItem(opening, u"loadingTitle"_s)->property("text").toString(), b.subject);
        QCOMPARE(Window::findItem(opening, u"loadingDetail"_s)->property("text").toString(), u"Lee"_s);
        QVERIFY(Window::findItem(opening, u"loadingSpinner"_s)->isVisible());
        QVERIFY(!w.shown(u"detailSubject"_s));
        QVERIFY(!w.shown(u"replyEditor"_s));
        QVERIFY(!w.shown(u"sendButton"_s));
        // Ctrl+Return and a direct sendReply both run while B is still opening. Neither may send
        // A's draft.
        w.key(Qt::Key_Return, Qt::ControlModifier);
        run(model.sendReply());
        // Zero requests under A's path show that A's reply went nowhere.
        QCOMPARE(s.service.count("/api/conversations/conv_a/"), 0);

        gate->open();
        QTRY_COMPARE_WITH_TIMEOUT(w.text(u"detailSubject"_s), b.subject, 20'000);
        QVERIFY(!w.shown(u"openingConversationState"_s));
        // B's editor starts empty: A's draft is not carried over to B.
        QCOMPARE(w.text(u"replyEditor"_s), QString());

        // C's detail now fails with a server error. The opening state must turn into a retry
        // rather than spin forever.
        s.service.route("GET", "/api/conversations/conv_c", 500, R"({"error":"server_error"})");
        w.click(u"conversationRow_conv_c"_s);
        QTRY_VERIFY_WITH_TIMEOUT(Window::findItem(opening, u"loadingRetry"_s)->isVisible(), 20'000);
        QVERIFY(w.shown(u"openingConversationState"_s));
        QVERIFY(!Window::findItem(opening, u"loadingSpinner"_s)->isVisible());
        QVERIFY(!w.shown(u"detailSubject"_s));
        // The failure also raises the error alert. It is closed here so the retry click below is
        // not blocked.
        QTRY_VERIFY(w.shown(u"closeErrorButton"_s));
        w.click(u"closeErrorButton"_s);
        QTRY_VERIFY(!model.errorMessage());

        // Replacing the failing route with the real detail lets the next attempt succeed.
        s.service.route("GET", "/api/conversations/conv_c", detailOf(c));
        // The retry button is the one inside the same opening-state item checked before. The click
        // goes to that exact item.
        w.click(Window::findItem(opening, u"loadingRetry"_s));
        QTRY_COMPARE_WITH_TIMEOUT(w.text(u"detailSubject"_s), c.subject, 20'000);
        QVERIFY(!w.shown(u"openingConversationState"_s));
        QCOMPARE(w.text(u"replyEditor"_s), QString());
        // Back to A: its reply is where it was left.
        w.click(u"conversationRow_conv_a"_s);
        QTRY_COMPARE_WITH_TIMEOUT(w.text(u"detailSubject"_s), a.subject, 20'000);
        // A's draft, typed before B and C were opened, is still there when A comes back.
        QCOMPARE(w.text(u"replyEditor"_s), u"Aへの返事"_s);
    }

    void rowsShowUnreadTimeAndAI()
    {
        Session s = open();
        // The demo's newest needs-you mail came three hours before the seed.
        const QString id = idOf(*s.h->model, u"来週の打ち合わせ日程について"_s);
        // The row is found by the id looked up above. Its child items are then checked one by one.
        QQuickItem *row = s.w->item(u"conversationRow_"_s + id);
        QVERIFY(row);
        QVERIFY(Window::findItem(row, u"unreadDot"_s)->isVisible());
        QVERIFY(Window::findItem(row, u"aiBadge"_s)->isVisible());
        // The relative time is checked as English text. The locale set in initTestCase fixes it.
        QCOMPARE(Window::findItem(row, u"rowTime"_s)->property("text").toString(), u"3 hours ago"_s);
        QCOMPARE(Window::findItem(row, u"rowSummary"_s)->property("text").toString(),
            u"佐藤さんから来週の定例の候補日が3つ届いています。"_s);
        // The row's accessible name must include the sender, so a screen reader announces who
        // wrote it.
        QVERIFY(Window::accessibleName(row).contains(u"佐藤 健"_s));

        // Without a summary: the preview and no badge; read: no dot.
        openBySubject(s, u"waiting"_s, u"ランチどうする？"_s);
        // The row is located through the opened detail's id, since openBySubject only leaves the
        // detail behind.
        QQuickItem *chat = s.w->item(u"conversationRow_"_s + s.h->model->detail()->id);
        QVERIFY(!Window::findItem(chat, u"aiBadge"_s)->isVisible());
        QVERIFY(!Window::findItem(chat, u"unreadDot"_s)->isVisible());
        // With no AI summary, the summary line falls back to the conversation's preview.
        QCOMPARE(Window::findItem(chat, u"rowSummary"_s)->property("text").toString(), s.h->model->detail()->preview);
    }

    void selectingTheShownConversationDoesNotReloadIt()
    {
        Session s = open();
        // The conversation is opened first, so clicking its row again below selects the one
        // already shown.
        openBySubject(s, u"needs_you"_s, u"来週の打ち合わせ日程について"_s);
        const QString shown = s.h->model->detail()->id;
        // News in the shown conversation: a reload would bring it in.
        QVERIFY(s.service->deliver({ .from = u"ken.sato@example.co.jp"_s,
            .fromName = u"佐藤 健"_s,
            .subject = u"来週の打ち合わせ日程について"_s,
            .body = u"追伸"_s,
            .conversationId = shown }));
        // The spy starts after the new message was delivered. Clicking the shown row, then another
        // row, should give exactly one detailChanged. If re-selecting the shown conversation
        // reloaded it and brought in the new message, the count would be 2.
        QSignalSpy details(s.h->model.get(), &AppModel::detailChanged);
        s.w->click(u"conversationRow_"_s + shown);
        const QString other = idOf(*s.h->model, u"Q3ロードマップレビュー"_s);
        s.w->click(u"conversationRow_"_s + other);
        QTRY_VERIFY_WITH_TIMEOUT(s.h->model->detail()->id == other, 20'000);
        // Remaining events are processed, so a late extra detailChanged would still be counted
        // before the check.
        QCoreApplication::processEvents();
        QCOMPARE(details.size(), 1);
    }

    // Text the user is selecting in a message or in the AI summary stays
    // selected through the periodic reload, also one that brings a new
    // message: the rows that did not change are not built again.
    void selectionSurvivesTheReload()
    {
        // The item carries a body and an AI summary. Both the message body and the summary then
        // have text to select.
        const ConversationListItem a = item(u"conv_a"_s, ConversationStatus::needsYou, u"打ち合わせの候補日"_s,
            u"Kim"_s, u"kim@example.com"_s, u"来週の候補日を三つお送りします。ご都合をお知らせください。"_s,
            u"Kimさんから来週の候補日が三つ届いています。"_s);
        // The same loop as every 30 seconds, only sooner.
        Scripted s({ a }, std::chrono::milliseconds(300));
        AppModel &model = *s.h->model;
        s.w->click(u"conversationRow_conv_a"_s);
        QTRY_COMPARE_WITH_TIMEOUT(s.w->text(u"detailSubject"_s), a.subject, 20'000);
        const auto dragAcross = [&](QQuickItem *text) {
            // The lambda's QVERIFY returns only from the lambda, which is why the caller checks
            // currentTestFailed afterwards.
            QVERIFY(text && text->isVisible());
            // Positions are mapped only after polishing, so the drag uses the text item's final
            // layout.
            QVERIFY(QQuickTest::qWaitForPolish(s.w->window));
            // The drag starts 3 px inside the left edge and ends 3 px inside the right edge, both
            // 8 px down, on the first line of text.
            const QPoint from = text->mapToScene(QPointF(3, 8)).toPoint();
            const QPoint to = text->mapToScene(QPointF(text->width() - 3, 8)).toPoint();
            QTest::mousePress(s.w->window, Qt::LeftButton, {}, from);
            // Ten intermediate moves make the press-drag-release a real drag that extends the
            // selection.
            for (int step = 1; step <= 10; ++step)
                QTest::mouseMove(s.w->window, from + (to - from) * step / 10);
            QTest::mouseRelease(s.w->window, Qt::LeftButton, {}, to);
            QTRY_VERIFY(!text->property("selectedText").toString().isEmpty());
        };
        const auto reloaded = [&] {
            QSignalSpy loading(&model, &AppModel::isLoadingChanged);
            // A fresh spy waits for the next isLoadingChanged. If that raised isLoading, it waits
            // for a second change that lowers it. True means a whole reload was seen.
            return loading.wait(20'000) && (model.isLoading() ? loading.wait(20'000) : true);
        };

        // The subject can be on screen a moment before the messages below it.
        const auto shown = [&](const QString &name) {
            const QList<QQuickItem *> items = s.w->findAll(name);
            return !items.isEmpty() && items.constFirst()->isVisible();
        };
        QTRY_VERIFY_WITH_TIMEOUT(shown(u"messageBody"_s), 20'000);
        // A QPointer becomes null if the item is destroyed. A later null would mean the reload
        // rebuilt the message row.
        QPointer<QQuickItem> body = s.w->findAll(u"messageBody"_s).value(0);
        dragAcross(body);
        // A failed drag inside the lambda only recorded the failure. The test must return here
        // itself.
        if (QTest::currentTestFailed())
            return;
        const QString selected = body->property("selectedText").toString();
        // The next reload brings an answer to it.
        ConversationDetail answered = detailOf(a);
        // The new message copies the first one and gets its own id, body and a createdAt 60,000 ms
        // later. It sorts after the original.
        MessageView reply = answered.messages.constFirst();
        reply.id = u"conv_a_m2"_s;
        reply.bodyText = u"追伸: 会議室も押さえました。"_s;
        reply.createdAt += 60'000;
        answered.messages.append(reply);
        // The route now serves two messages. The next periodic reload brings the answer in without
        // anything done on screen.
        s.service.route("GET", "/api/conversations/conv_a", answered);
        // Two messages in the model prove the reload has brought the new message in.
        QTRY_VERIFY_WITH_TIMEOUT(model.detail() && model.detail()->messages.size() == 2, 20'000);
        QVERIFY(reloaded());
        // The body item survived the reload, and its selection below must be unchanged.
        QVERIFY(body);
        QCOMPARE(body->property("selectedText").toString(), selected);

        QTRY_VERIFY_WITH_TIMEOUT(shown(u"aiSummary"_s), 20'000);
        QPointer<QQuickItem> summary = s.w->item(u"aiSummary"_s);
        dragAcross(summary);
        if (QTest::currentTestFailed())
            return;
        const QString summarySelected = summary->property("selectedText").toString();
        // Two reloads are awaited, so the summary selection survives repeated reloads, not just
        // one.
        QVERIFY(reloaded());
        QVERIFY(reloaded());
        QVERIFY(summary);
        QCOMPARE(summary->property("selectedText").toString(), summarySelected);
    }

    // The list's selection is bound to the shown conversation: an arrow key
    // that selects a row opens it, as a click does.
    void listArrowsSelectAndOpen()
    {
        Session s = open();
        const QList<ConversationListItem> rows = s.h->model->filteredConversations();
        QVERIFY(rows.size() >= 2);
        // Focus starts in the search field, above the list.
        s.w->click(u"searchField"_s);
        // The first Down only moves focus into the list, which is why no detail is open yet.
        s.w->key(Qt::Key_Down); // into the rows
        QVERIFY(!s.h->model->detail());
        s.w->key(Qt::Key_Down);
        // The second Down selects the first row, and the selection alone opens it.
        QTRY_VERIFY_WITH_TIMEOUT(s.h->model->detail() && s.h->model->detail()->id == rows[0].id, 20'000);
        s.w->key(Qt::Key_Down);
        QTRY_VERIFY_WITH_TIMEOUT(s.h->model->detail() && s.h->model->detail()->id == rows[1].id, 20'000);
        // Exactly one row is marked selected, and it follows the arrow key.
        QVERIFY(s.w->item(u"conversationRow_"_s + rows[1].id)->property("selected").toBool());
        QVERIFY(!s.w->item(u"conversationRow_"_s + rows[0].id)->property("selected").toBool());
    }

    // Each row is a demo conversation and the AI block expected for it. The flags say whether the
    // block shows and whether it reports work in progress. The strings give the next-step text and
    // request line; "" means the line is absent. The last flag says whether a draft is offered.
    void aiThoughtShapes_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<bool>("shown");
        QTest::addColumn<bool>("working");
        QTest::addColumn<QString>("nextStep");
        QTest::addColumn<QString>("request");
        QTest::addColumn<bool>("draft");
        QTest::newRow("needs you, full insight")
            << u"needs_you"_s << u"来週の打ち合わせ日程について"_s << true << false << u"次にやること"_s
            << u"都合の良い日時を1つ選んで返信する · 金曜日まで"_s << true;
        QTest::newRow("AI working without summary")
            << u"ai_working"_s << u"請求書 #2024-118 の確認"_s << true << true << u""_s << u""_s << false;
        QTest::newRow("waiting, summary only") << u"waiting"_s << u"オフィス移転のお知らせ"_s << true << false
                                               << u"相手の返信を待っています"_s << u""_s << false;
        QTest::newRow("inbox without summary")
            << u"inbox"_s << u"写真を共有しました"_s << false << false << u""_s << u""_s << false;
    }
    void aiThoughtShapes()
    {
        QFETCH(QString, status);
        QFETCH(QString, subject);
        QFETCH(bool, shown);
        QFETCH(bool, working);
        QFETCH(QString, nextStep);
        QFETCH(QString, request);
        QFETCH(bool, draft);
        Session s = open();
        openBySubject(s, status, subject);
        QQuickItem *thought = s.w->item(u"aiThought"_s);
        // isVisible is compared directly, so an expected hidden block must also be hidden.
        QTRY_COMPARE(thought->isVisible(), shown);
        if (!shown) {
            // The hidden block must also take no height, leaving no empty gap above the messages.
            QCOMPARE(thought->height(), 0.0);
            return;
        }
        QCOMPARE(s.w->shown(u"aiWorkingText"_s), working);
        // The working text and the next step never show together.
        QCOMPARE(s.w->shown(u"nextStep"_s), !working);
        if (!working)
            QCOMPARE(s.w->text(u"nextStepText"_s), nextStep);
        QCOMPARE(s.w->shown(u"aiRequest"_s), !request.isEmpty());
        if (!request.isEmpty())
            QCOMPARE(s.w->text(u"aiRequest"_s), request);
        QCOMPARE(s.w->shown(u"useDraftButton"_s), draft);
        if (draft) {
            s.w->click(u"useDraftButton"_s);
            // Using the draft copies the detail's aiDraft into both the model's reply text and the
            // editor.
            QTRY_COMPARE(s.h->model->replyText(), *s.h->model->detail()->aiDraft);
            QTRY_COMPARE(s.w->text(u"replyEditor"_s), *s.h->model->detail()->aiDraft);
        }
    }

    // Sides and delivery labels are given per message, in timeline order. The lists must have as
    // many entries as the conversation has messages.
    void messagesSitOnTheirSenderSide_data()
    {
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QStringList>("sides"); // "own"/"other" per message
        QTest::addColumn<QStringList>("labels"); // delivery label per message
        QTest::newRow("incoming then own reply")
            << u"waiting"_s << u"オフィス移転のお知らせ"_s << QStringList { u"other"_s, u"own"_s }
            << QStringList { u"配送済み"_s, u"配送済み"_s };
        QTest::newRow("own, delivery failed") << u"waiting"_s << u"Conference badge pickup"_s
                                              << QStringList { u"own"_s } << QStringList { u"送信失敗"_s };
    }
    void messagesSitOnTheirSenderSide()
    {
        QFETCH(QString, status);
        QFETCH(QString, subject);
        QFETCH(QStringList, sides);
        QFETCH(QStringList, labels);
        Session s = open();
        openBySubject(s, status, subject);
        const QList<MessageView> messages = s.h->model->detail()->messages;
        QCOMPARE(messages.size(), sides.size());
        QQuickItem *timeline = s.w->item(u"timeline"_s);
        for (qsizetype i = 0; i < messages.size(); ++i) {
            QQuickItem *m = nullptr;
            // The timeline's delegates may appear a moment after the detail. The assignment inside
            // QTRY_VERIFY retries until the item exists.
            QTRY_VERIFY((m = Window::findItem(timeline, u"timelineMessage_"_s + messages[i].id)));
            QQuickItem *column = Window::findItem(m, u"messageColumn"_s);
            const bool own = sides[i] == u"own"_s;
            // Own: flush with the trailing edge, the inset on the leading side.
            QCOMPARE(column->x() > 0, own);
            if (own)
                QCOMPARE(column->x() + column->width(), m->width());
            // Either way, at least 72 px of the row is left outside the column.
            QVERIFY(m->width() - column->width() >= 72);
            QCOMPARE(Window::findItem(m, u"direction"_s)->property("text").toString(), own ? u"送信"_s : u"受信"_s);
            QQuickItem *label = Window::findItem(m, u"deliveryLabel"_s);
            QCOMPARE(label->isVisible(), !labels[i].isEmpty());
            QCOMPARE(label->property("text").toString(), labels[i]);
            if (labels[i] == u"送信失敗"_s) {
                const QColor colour = label->property("color").value<QColor>();
                // The failed label must be warm: red must exceed blue by more than 60. For
                // example, a colour with red 208 and blue 48 passes, since 208 > 108, while a grey
                // with equal channels fails.
                QVERIFY2(colour.red() > colour.blue() + 60, qPrintable(colour.name())); // warm
            }
        }
        // The end of the timeline is in view.
        QQuickItem *end = Window::findItem(timeline, u"conversation-timeline-end"_s);
        QVERIFY(end);
        // The end marker's top lying within the timeline's height means the timeline was scrolled
        // to its last message.
        QTRY_VERIFY(end->mapToItem(timeline, QPointF(0, 0)).y() <= timeline->height());
    }

    void replyNeedsTextAndSendsWithCtrlReturn()
    {
        Session s = open();
        openBySubject(s, u"needs_you"_s, u"来週の打ち合わせ日程について"_s);
        QQuickItem *send = s.w->item(u"sendButton"_s);
        // With an empty editor, the send button starts disabled.
        QVERIFY(!send->property("enabled").toBool());
        // Spaces, a newline and an ideographic space (U+3000) count as blank. The model holds the
        // text, but sending stays off.
        s.w->type(u"replyEditor"_s, u"  \n\u3000 "_s);
        QTRY_COMPARE(s.h->model->replyText(), u"  \n\u3000 "_s);
        QVERIFY(!send->property("enabled").toBool());
        // The channel line names the service's mail domain, so it follows the running service
        // rather than a fixed domain.
        QCOMPARE(s.w->text(u"replyChannel"_s), u"Email · "_s + s.service->mailDomain());

        s.w->type(u"replyEditor"_s, u"はい、火曜日で"_s);
        QTRY_VERIFY(send->property("enabled").toBool());
        QCOMPARE(send->property("text").toString(), u"送信"_s);
        QSignalSpy sending(s.h->model.get(), &AppModel::isSendingChanged);
        s.w->key(Qt::Key_Return, Qt::ControlModifier);
        // Two isSendingChanged emissions mean the send began and ended.
        QTRY_VERIFY_WITH_TIMEOUT(sending.size() >= 2, 20'000);
        // After the reply is sent, the model switches to the waiting list.
        QTRY_COMPARE_WITH_TIMEOUT(s.h->model->selectedStatus(), ConversationStatus::waiting, 20'000);
        // The reply text is cleared once it has been sent.
        QVERIFY(s.h->model->replyText().isEmpty());
    }

    // Two conversations, two drafts: what is typed under one never shows, and
    // is never sent, under the other; coming back finds it as it was left.
    // The service out of reach is a quiet banner, no alert; it goes by itself
    // once a reload gets through to the service, back where it was.
    void unreachableBannerGoesWhenAReloadGetsThrough()
    {
        Session s = open();
        // The port is pinned through the serve arguments. The restarted service then listens on
        // the same port, and the model's base URL still reaches it.
        const quint16 port = s.service->port();
        s.service->setServeArguments({ u"--port"_s, QString::number(port) });
        QVERIFY(!s.w->shown(u"unreachableBanner"_s));

        QVERIFY(s.service->stop());
        // The forced refresh meets the stopped service. That failure must show the banner, not the
        // error alert.
        run(s.h->model->refresh(true));
        QTRY_VERIFY(s.w->shown(u"unreachableBanner"_s));
        QVERIFY(s.w->text(u"unreachableBannerText"_s).startsWith(u"サービスに接続できません"_s));
        QVERIFY(!s.h->model->errorMessage());

        QVERIFY2(s.service->start(), qPrintable(s.service->errorString()));
        // Restarting on another port would leave the model pointing at nothing.
        QCOMPARE(s.service->port(), port);
        run(s.h->model->refresh(true));
        QTRY_VERIFY(!s.w->shown(u"unreachableBanner"_s));
        QVERIFY(!s.h->model->errorMessage());
    }

    // Started while the service cannot be reached, with nothing kept from
    // an earlier run: no count, no address and no "empty" list claim what
    // no answer said; the list says it could not be loaded, and trying
    // again once the service is back shows it.
    void listThatNeverAnsweredSaysSo()
    {
        ReferenceService service;
        // The service is started only to learn its port, then stopped again. The model's whole
        // start-up therefore meets an unreachable service.
        QVERIFY2(service.start(), qPrintable(service.errorString()));
        const quint16 port = service.port();
        service.setServeArguments({ u"--port"_s, QString::number(port) });
        QVERIFY(service.stop());
        Harness h(service.baseUrl());
        QVERIFY(h.saveToken(service.token()));
        // Bootstrap ends without any answer, and nothing is kept from a previous run.
        run(h.model->bootstrap());
        Window w(*h.model);
        QVERIFY2(w.window, qPrintable(UiWarnings::text()));

        QTRY_VERIFY(w.shown(u"unreachableBanner"_s));
        // With no answer, the counts are empty strings rather than "0", since zero would be a
        // claim no answer made.
        for (const QString &row : { u"statusRow_needs_you"_s, u"statusRow_inbox"_s, u"peopleRow"_s })
            QCOMPARE(w.count(row), QString());
        QCOMPARE(w.text(u"mailboxAddress"_s), QString());
        QVERIFY(!w.shown(u"listEmptyState"_s));
        QVERIFY(w.shown(u"listLoadingState"_s));
        QQuickItem *failure = Window::findItem(w.item(u"listLoadingState"_s), u"loadingFailure"_s);
        // The loading state shows its failure text, not the spinner or an empty list.
        QVERIFY(failure && failure->isVisible());
        QCOMPARE(failure->property("text").toString(), u"このリストを読み込めませんでした。"_s);

        QVERIFY2(service.start(), qPrintable(service.errorString()));
        QCOMPARE(service.port(), port);
        // The retry inside the loading state is what loads the list again once the service is
        // back.
        w.click(Window::findItem(w.item(u"listLoadingState"_s), u"loadingRetry"_s));
        QTRY_VERIFY_WITH_TIMEOUT(h.model->state(), 20'000);
        const MailState &state = *h.model->state();
        // After the retry, the sidebar count equals the state's needs_you count.
        QTRY_COMPARE(w.count(u"statusRow_needs_you"_s), QString::number(state.counts.value(u"needs_you"_s)));
        QCOMPARE(w.text(u"mailboxAddress"_s), state.mailbox->address);
        QTRY_VERIFY(!w.shown(u"listLoadingState"_s));
        QVERIFY(!w.shown(u"unreachableBanner"_s));
        waitUntilIdle(*h.model);
    }

    // Started with the state kept from the last run and the service slow to
    // answer: the kept rows and conversation show at once, marked with the
    // time they were answered, and sending and moving wait, saying why,
    // until the answer replaces them.
    void keptStateIsMarkedUntilTheAnswerReplacesIt()
    {
        const ConversationListItem kept = item(u"c1"_s, ConversationStatus::needsYou, u"前回の件名"_s);
        FakeService service;
        service.route(
            "GET", stateTarget(ConversationStatus::needsYou), mailState(ConversationStatus::needsYou, { kept }));
        service.route("GET", "/api/people", PeopleResponse {});
        service.route("GET", "/api/conversations/c1", detailOf(kept));
        // The held needs-you state keeps the answer back for as long as the kept state needs
        // checking.
        const std::shared_ptr<Gate> answering = service.hold("GET", stateTarget(ConversationStatus::needsYou));
        Harness h(service.baseUrl());
        const QString token = u"tok_mail_"_s + QString(43, u'k');
        QVERIFY(h.saveToken(token));
        // The savedAt is 3,600,000 ms, one hour, before the harness clock. The account key is
        // derived from the token, so the store should belong to the account signing in.
        StoredMailState stored;
        stored.savedAt = h.now - 3'600'000;
        stored.account = LastStateStore::accountKey(token);
        stored.state = mailState(ConversationStatus::needsYou, { kept });
        stored.detail = detailOf(kept);
        run(LastStateStore(h.dataDir() + u"/last-state.json"_s).save(stored));

        // Bootstrap is started but not run to its end. It goes on while the window is built, and
        // the held answer keeps it from completing.
        auto starting = h.model->bootstrap();
        Window w(*h.model);
        QVERIFY(w.window);
        // The stamp shows the save time as hours and minutes. A save at 14:30 local time, for
        // example, reads "最終更新 14:30".
        const QString time = QDateTime::fromMSecsSinceEpoch(stored.savedAt).toString(u"HH:mm"_s);
        QTRY_VERIFY(w.shown(u"listStoredAt"_s));
        QCOMPARE(w.text(u"listStoredAt"_s), u"最終更新 "_s + time);
        QTRY_COMPARE(w.text(u"detailSubject"_s), u"前回の件名"_s);
        // Typing already works on the kept conversation; only sending waits.
        w.type(u"replyEditor"_s, u"読み込み前に書いた返信"_s);
        QTRY_COMPARE(h.model->replyText(), u"読み込み前に書いた返信"_s);
        QVERIFY(!w.item(u"sendButton"_s)->property("enabled").toBool());
        QVERIFY(w.shown(u"replyWaitReason"_s));
        QCOMPARE(w.text(u"replyWaitReason"_s), u"最新の状態を読み込み中です"_s);
        // The fileDone command is checked in the command table, not on a button. Moving is refused
        // with the same reason as sending.
        ui::Command *file = w.table()->command(u"fileDone"_s);
        QVERIFY(!file->isEnabled());
        QCOMPARE(file->reason(), u"最新の状態を読み込み中です"_s);

        // Releasing the answer replaces the kept state. The stamp goes, and sending and moving
        // become possible.
        answering->open();
        QTRY_VERIFY_WITH_TIMEOUT(!w.shown(u"listStoredAt"_s), 20'000);
        QTRY_VERIFY(w.item(u"sendButton"_s)->property("enabled").toBool());
        QVERIFY(!w.shown(u"replyWaitReason"_s));
        QVERIFY(file->isEnabled());
        // The draft typed before the answer arrived survives the switch to live data.
        QCOMPARE(h.model->replyText(), u"読み込み前に書いた返信"_s);
        waitUntilIdle(*h.model);
    }

    void replyDraftsStayWithTheirConversation()
    {
        Session s = open();
        const QString subjectA = u"来週の打ち合わせ日程について"_s;
        const QString subjectB = u"Q3ロードマップレビュー"_s;
        openBySubject(s, u"needs_you"_s, subjectA);
        const QString a = s.h->model->detail()->id;
        s.w->type(u"replyEditor"_s, u"火曜日の午後でお願いします"_s);
        QTRY_COMPARE(s.h->model->replyText(), u"火曜日の午後でお願いします"_s);

        openBySubject(s, u"needs_you"_s, subjectB);
        const QString b = s.h->model->detail()->id;
        // B opens with an empty editor, and the model's reply text is empty too.
        QTRY_COMPARE(s.w->text(u"replyEditor"_s), QString());
        QVERIFY(s.h->model->replyText().isEmpty());
        QVERIFY(!s.w->item(u"sendButton"_s)->property("enabled").toBool());
        // Ctrl+Return under B has nothing of B's to send: nothing starts.
        QSignalSpy sending(s.h->model.get(), &AppModel::isSendingChanged);
        s.w->click(u"replyEditor"_s);
        // The editor is focused first, so Ctrl+Return goes to it. Nothing may start, since B has
        // no text.
        s.w->key(Qt::Key_Return, Qt::ControlModifier);
        QCOMPARE(sending.size(), 0);

        openBySubject(s, u"needs_you"_s, subjectA);
        QTRY_COMPARE(s.w->text(u"replyEditor"_s), u"火曜日の午後でお願いします"_s);
        QQuickItem *editor = s.w->item(u"replyEditor"_s);
        // Coming back places the cursor at the end of A's restored draft.
        QCOMPARE(editor->property("cursorPosition").toInt(), editor->property("length").toInt());

        // B's own reply goes to B with B's words only, and A's draft stays.
        openBySubject(s, u"needs_you"_s, subjectB);
        s.w->type(u"replyEditor"_s, u"資料を拝見しました"_s);
        QTRY_COMPARE(s.h->model->replyText(), u"資料を拝見しました"_s);
        s.w->key(Qt::Key_Return, Qt::ControlModifier);
        // The send under B starts and ends, raising and lowering isSending.
        QTRY_VERIFY_WITH_TIMEOUT(sending.size() >= 2, 20'000);
        QTRY_COMPARE_WITH_TIMEOUT(s.h->model->selectedStatus(), ConversationStatus::waiting, 20'000);
        QVERIFY2(!s.h->model->errorMessage(), qPrintable(s.h->model->errorMessage().value_or(QString())));
        // After B's reply is sent, its draft is gone from the drafts. A's draft is the only entry
        // left, keyed by A's id.
        QCOMPARE(s.h->model->replyDrafts(), (QHash<QString, QString> { { a, u"火曜日の午後でお願いします"_s } }));

        // A separate client asks the service directly. The checks then rest on what the service
        // holds, not on the model's view of it.
        APIClient client(s.service->baseUrl());
        const ConversationDetail sentTo = run(client.conversation(b, s.service->token()));
        QCOMPARE(sentTo.messages.constLast().bodyText, u"資料を拝見しました"_s);
        const ConversationDetail other = run(client.conversation(a, s.service->token()));
        // None of A's messages may contain A's draft, so nothing of it was sent.
        for (const MessageView &m : other.messages)
            QVERIFY(!m.bodyText.contains(u"火曜日の午後"_s));
    }

    void statusMenuOffersOnlyUserStatuses()
    {
        Session s = open();
        openBySubject(s, u"needs_you"_s, u"Q3ロードマップレビュー"_s);
        QCOMPARE(s.w->text(u"statusMenuButton"_s), u"Needs you"_s);
        s.w->click(u"statusMenuButton"_s);
        QObject *menu = s.w->find(u"statusMenu"_s);
        QTRY_VERIFY(menu->property("opened").toBool());
        QStringList offered;
        // Each status's menu item is found by name. A status counts as offered only if its item
        // exists and is visible.
        for (ConversationStatus c : allCases<ConversationStatus>()) {
            QQuickItem *item = s.w->item(u"statusMenuItem_"_s + rawValue(c));
            if (item && item->isVisible())
                offered.append(rawValue(c));
        }
        // Exactly four statuses are offered, in this order. ai_working is not among them.
        QCOMPARE(offered, (QStringList { u"needs_you"_s, u"waiting"_s, u"inbox"_s, u"done"_s }));
        // Only the conversation's own status is checked.
        for (const QString &status : std::as_const(offered)) {
            // The check mark is looked for inside each offered item.
            QQuickItem *mark = Window::findItem(s.w->item(u"statusMenuItem_"_s + status), u"statusMenuCheck"_s);
            QVERIFY(mark);
            QCOMPARE(mark->isVisible(), status == u"needs_you"_s);
        }
        const QString id = s.h->model->detail()->id;
        s.w->click(u"statusMenuItem_done"_s);
        QTRY_COMPARE_WITH_TIMEOUT(s.h->model->selectedStatus(), ConversationStatus::done, 20'000);
        QTRY_VERIFY_WITH_TIMEOUT(!idOf(*s.h->model, u"Q3ロードマップレビュー"_s).isEmpty(), 20'000);
        // Moving to done keeps the id, so the done list shows the very conversation that was
        // moved.
        QCOMPARE(idOf(*s.h->model, u"Q3ロードマップレビュー"_s), id);
    }

    void headerRunsTheAIAndOpensThePerson()
    {
        Session s = open(Harness::Codex::double_);
        s.h->home.setAnswer(insightJson(u"候補日の確認"_s, u"needs_you"_s));
        // The double's answer is delayed by 600 ms, so the progress indicator is on screen long
        // enough to be seen.
        s.h->home.setControl(u"delay_ms=600"_s);
        openBySubject(s, u"inbox"_s, u"写真を共有しました"_s);
        s.w->click(u"runAIButton"_s);
        QTRY_VERIFY(s.w->shown(u"runAIProgress"_s));
        QTRY_VERIFY_WITH_TIMEOUT(!s.h->model->isRunningAI(), 30'000);
        // The summary in the pane becomes the double's answer.
        QTRY_COMPARE(s.w->text(u"aiSummary"_s), u"候補日の確認"_s);
        QVERIFY(!s.w->shown(u"runAIProgress"_s));

        const QString address = s.h->model->detail()->participantAddress;
        s.w->click(u"personButton"_s);
        QTRY_COMPARE_WITH_TIMEOUT(s.h->model->lens(), MailLens::people, 20'000);
        // The person button moves to the people lens with the conversation's participant selected.
        QTRY_COMPARE_WITH_TIMEOUT(s.h->model->selectedPersonEmail(), std::optional<QString>(address), 20'000);
    }

    void orroSheet_data()
    {
        QTest::addColumn<QString>("button");
        QTest::addColumn<QString>("deadline"); // the AI's, "" for the demo's own
        QTest::addColumn<QString>("title");
        QTest::addColumn<bool>("dated");
        QTest::addColumn<QDateTime>("date"); // invalid: about an hour from now
        // An ISO date as deadline gives a dated task due at the start of that day. A weekday name
        // gives an undated task. An event is always dated, and an invalid expected date means
        // about an hour from now. A task takes the AI's request as its title; an event takes the
        // conversation's subject.
        QTest::newRow("task due on a day")
            << u"todoButton"_s << u"2026-12-24"_s << u"カードを送る"_s << true << QDate(2026, 12, 24).startOfDay();
        QTest::newRow("task with a weekday")
            << u"todoButton"_s << u"金曜日"_s << u"カードを送る"_s << false << QDateTime();
        QTest::newRow("event") << u"eventButton"_s << u"金曜日"_s << u"写真を共有しました"_s << true << QDateTime();
    }
    void orroSheet()
    {
        QFETCH(QString, button);
        QFETCH(QString, deadline);
        QFETCH(QString, title);
        QFETCH(bool, dated);
        QFETCH(QDateTime, date);
        Session s = open(Harness::Codex::double_);
        // The answer's request becomes a task's title and its summary the sheet's notes. The
        // deadline comes from the row.
        s.h->home.setAnswer(insightWithDeadline(u"写真のアルバム"_s, u"カードを送る"_s, deadline));
        openBySubject(s, u"inbox"_s, u"写真を共有しました"_s);
        s.w->click(u"runAIButton"_s);
        // The AI run and the load it triggers must both be over before the conversation is opened
        // again.
        QTRY_VERIFY_WITH_TIMEOUT(!s.h->model->isRunningAI() && !s.h->model->isLoading(), 30'000);
        // The triage moved it to its new list; it is opened there.
        openBySubject(s, u"needs_you"_s, u"写真を共有しました"_s);
        QTRY_COMPARE_WITH_TIMEOUT(s.w->text(u"aiSummary"_s), u"写真のアルバム"_s, 30'000);
        QTRY_VERIFY(s.w->shown(button));
        const QString id = s.h->model->detail()->id;

        // "閉じる" and Escape close without sending.
        QObject *sheet = s.w->find(u"orroActionSheet"_s);
        s.w->click(button);
        QTRY_VERIFY(sheet->property("opened").toBool());
        s.w->click(u"orroCloseButton"_s);
        QTRY_VERIFY(!sheet->property("visible").toBool());
        s.w->click(button);
        QTRY_VERIFY(sheet->property("opened").toBool());
        s.w->key(Qt::Key_Escape);
        QTRY_VERIFY(!sheet->property("visible").toBool());
        // The close button and Escape close the sheet without opening any URL.
        QVERIFY(s.h->opened.isEmpty());

        // The time is taken before the sheet opens, so "about an hour from now" is measured from
        // here.
        const QDateTime before = QDateTime::currentDateTime();
        s.w->click(button);
        QTRY_VERIFY(sheet->property("opened").toBool());
        const bool event = button == u"eventButton"_s;
        QCOMPARE(s.w->text(u"orroSheetTitle"_s), event ? u"Orroの予定に追加"_s : u"OrroのTodoに追加"_s);
        QCOMPARE(s.w->text(u"orroTitleField"_s), title);
        QCOMPARE(s.w->text(u"orroNotesEditor"_s), u"写真のアルバム"_s);
        // Only a task offers the date toggle. An event is always dated.
        QCOMPARE(s.w->shown(u"orroDateToggle"_s), !event);
        if (!event)
            QCOMPARE(s.w->item(u"orroDateToggle"_s)->property("checked").toBool(), dated);
        QCOMPARE(s.w->shown(u"orroDateSlot"_s), dated);
        const QDateTime shownDate = sheet->property("date").toDateTime();
        if (date.isValid())
            QCOMPARE(shownDate, date);
        else
            QVERIFY(qAbs(before.secsTo(shownDate) - 3600) <= 60);

        // A blank title cannot be added; surrounding blanks stay in what is sent.
        QQuickItem *add = s.w->item(u"orroAddButton"_s);
        s.w->clear(u"orroTitleField"_s);
        // Spaces around an ideographic space count as blank, so the title cannot be added.
        s.w->type(u"orroTitleField"_s, u" \u3000 "_s);
        QVERIFY(!add->property("enabled").toBool());
        // Two spaces are typed into the notes. The sent notes must then end with these two spaces.
        s.w->type(u"orroNotesEditor"_s, u"  "_s);
        s.w->clear(u"orroTitleField"_s);
        // A title with blanks around it can be added, and the blanks are kept when it is sent.
        s.w->type(u"orroTitleField"_s, u" 送る "_s);
        QVERIFY(add->property("enabled").toBool());

        // A refused hand-off keeps the sheet open with its contents, and
        // says why.
        s.h->urlsOpen = false;
        s.w->click(u"orroAddButton"_s);
        // One recorded attempt means the refused hand-off still went out once.
        QCOMPARE(s.h->opened.size(), 1);
        QTRY_COMPARE(s.w->text(u"orroResultMessage"_s), u"Orroを開けませんでした。"_s);
        QVERIFY(s.w->shown(u"orroResultMessage"_s));
        QVERIFY(sheet->property("opened").toBool());
        QCOMPARE(s.w->text(u"orroTitleField"_s), u" 送る "_s);

        s.h->urlsOpen = true;
        s.w->click(u"orroAddButton"_s);
        QTRY_VERIFY(!sheet->property("visible").toBool());
        QCOMPARE(s.h->opened.size(), 2);
        const QUrl url = s.h->opened.last();
        QCOMPARE(url.path(), event ? u"/event"_s : u"/task"_s);
        const QUrlQuery query(url);
        QCOMPARE(query.queryItemValue(u"sourceId"_s), id);
        // The notes are compared fully decoded, including the two trailing spaces typed above.
        QCOMPARE(query.queryItemValue(u"notes"_s, QUrl::FullyDecoded), u"写真のアルバム  "_s);
        const auto time = [&](const QString &name) {
            // Times in the URL are ISO strings, parsed so they compare as QDateTime values.
            return QDateTime::fromString(query.queryItemValue(name, QUrl::FullyDecoded), Qt::ISODate);
        };
        if (event) {
            QVERIFY(!query.hasQueryItem(u"dueAt"_s));
            // An event lasts exactly one hour and starts at the date the sheet showed, to the
            // second.
            QCOMPARE(time(u"startsAt"_s).secsTo(time(u"endsAt"_s)), 3600);
            QCOMPARE(time(u"startsAt"_s).toSecsSinceEpoch(), shownDate.toSecsSinceEpoch());
        } else {
            QVERIFY(!query.hasQueryItem(u"startsAt"_s) && !query.hasQueryItem(u"endsAt"_s));
            // A task carries dueAt only when it is dated, and never start or end times.
            QCOMPARE(query.hasQueryItem(u"dueAt"_s), dated);
            if (dated)
                QCOMPARE(time(u"dueAt"_s), date);
        }
    }

    void everyControlHasANameAndTabReachesThem()
    {
        // With the Codex CLI ready, so that "AIで整理" can be used.
        Session s = open(Harness::Codex::double_);
        openBySubject(s, u"needs_you"_s, u"来週の打ち合わせ日程について"_s);
        // Every button and field on screen has a name a screen reader reads.
        QStringList nameless;
        // The walk descends only into visible items, so controls hidden on this screen are not
        // required to have names.
        std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
            if (!item->isVisible())
                return;
            const QMetaObject *meta = item->metaObject();
            // Buttons are recognised by class name or QQuickAbstractButton inheritance. Text
            // fields and text areas count as controls too.
            const bool control = meta->inherits(&QQuickItem::staticMetaObject)
                && (QByteArray(meta->className()).contains("AbstractButton") || item->inherits("QQuickAbstractButton")
                    || item->inherits("QQuickTextField") || item->inherits("QQuickTextArea"));
            if (control && Window::accessibleName(item).isEmpty())
                nameless.append(QString::fromLatin1(meta->className()) + u' ' + item->objectName());
            for (QQuickItem *child : item->childItems())
                walk(child);
        };
        walk(s.w->window->contentItem());
        QVERIFY2(nameless.isEmpty(), qPrintable(nameless.join(u", "_s)));
        QCOMPARE(Window::accessibleName(s.w->item(u"statusRow_needs_you"_s)), u"Needs you"_s);
        QCOMPARE(Window::accessibleRole(s.w->item(u"statusRow_needs_you"_s)), QAccessible::Button);
        QCOMPARE(Window::accessibleName(s.w->item(u"searchField"_s)), u"検索"_s);

        // Tab walks from the sidebar through the list to the pane's controls.
        s.w->click(u"searchField"_s);
        QStringList reached;
        // At most 40 Tab presses are made. The loop stops as soon as the reply editor is reached.
        for (int i = 0; i < 40 && !reached.contains(u"replyEditor"_s); ++i) {
            s.w->key(Qt::Key_Tab);
            QQuickItem *focus = s.w->window->activeFocusItem();
            // The focused item itself may be unnamed, such as an inner part of a control. Each
            // step records its nearest ancestor with an objectName.
            for (QQuickItem *f = focus; f; f = f->parentItem()) {
                if (!f->objectName().isEmpty()) {
                    reached.append(f->objectName());
                    break;
                }
            }
        }
        for (const QString &name : { u"personButton"_s, u"todoButton"_s, u"eventButton"_s, u"statusMenuButton"_s,
                 u"runAIButton"_s, u"replyEditor"_s })
            QVERIFY2(reached.contains(name), qPrintable(reached.join(u", "_s)));
        // The header buttons come before the reply editor in the Tab order.
        QVERIFY2(
            reached.indexOf(u"todoButton"_s) < reached.indexOf(u"replyEditor"_s), qPrintable(reached.join(u", "_s)));
    }

private:
    UiWarnings m_warnings;
};

// QTEST_MAIN creates the application object and runs every private slot in order. The .moc include
// is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestWork)
#include "test_work.moc"
