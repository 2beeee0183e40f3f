/*
 * Builds the application's commands, each with an id, a name, a menu group, its shortcuts, an
 * enabling rule and an action, and answers the window's questions about them. A rule answers an
 * empty string when its command may run, or else the reason to show. Rules are asked again when
 * the model signals a change, when a command is triggered, and when the palette or a refused key
 * looks at them. Commands added through addScreenCommand only emit screenCommand(id) for the
 * window to act on. Filing and undo run as coroutines whose answers come back as a timed note,
 * which may carry one undo.
 */
#include "ui/commandtable.h"

#include "app/appcommands.h"
#include "app/appmodel.h"
#include "ui/keyboardguard.h"
#include "ui/presentation.h"

#include <algorithm>

#include <QCoroTask>
#include <QHash>
#include <QKeySequence>
#include <QPointer>
#include <QQuickItem>
#include <QVariantMap>

using namespace Qt::StringLiterals;

namespace quarn::ui {

namespace {

/// Lets a started operation run on by itself (the model's operations never throw).
void start(QCoro::Task<void> task)
{
    (void)task;
}

// Group names are both menu headings and shortcut-sheet sections; the sheet keeps groups in the
// order their first command was added, so kFile comes first. kLists is used only for the sheet's
// fixed section of list keys.
const QString kFile = u"ファイル"_s;
const QString kConversation = u"Conversation"_s;
const QString kGo = u"移動"_s;
const QString kLists = u"一覧の中で"_s;

/// Files a conversation, then tells the table so, unless the table is gone.
QCoro::Task<void> fileAndReport(
    AppModel &model, QPointer<CommandTable> table, ConversationStatus status, std::function<void(bool)> done)
{
    // The table may be destroyed while the filing is awaited, so the QPointer is checked after
    // co_await and done is called only while the table lives.
    const bool filed = co_await model.fileAndOpenNext(status);
    if (table)
        done(filed);
}

/// Puts a conversation back, then tells the table whether that worked.
QCoro::Task<void> restore(AppModel &model, QPointer<CommandTable> table, QString id, ConversationStatus status,
    std::function<void(bool)> done)
{
    // Same rule as fileAndReport: the answer is dropped when the table is gone by the time the
    // restore returns.
    const bool restored = co_await model.restoreStatus(std::move(id), status);
    if (table)
        done(restored);
}

} // namespace

// --- Command -------------------------------------------------------------------

Command::Command(QString id, QString name, QString group, QStringList shortcuts, Rule rule,
    std::function<void()> action, QObject *parent)
    : QObject(parent)
    , m_id(std::move(id))
    , m_name(std::move(name))
    , m_group(std::move(group))
    , m_shortcuts(std::move(shortcuts))
    , m_rule(std::move(rule))
    , m_action(std::move(action))
{
    // The object name is the id with "Command" appended, so "refresh" becomes "refreshCommand".
    // The reason is computed here so the command's state is right before the first update.
    setObjectName(m_id + u"Command"_s);
    if (m_rule)
        m_reason = m_rule();
}

QString Command::shortcutText() const
{
    // Each key string becomes platform text and the results are joined with " / ", so { "F5",
    // "Ctrl+R" } reads as "F5 / Ctrl+R".
    QStringList read;
    for (const QString &keys : m_shortcuts)
        read.append(QKeySequence(keys).toString(QKeySequence::NativeText));
    return read.join(u" / "_s);
}

void Command::trigger()
{
    // The rule is asked again first: the model may have changed since the last updateAll, and the
    // action must not run on a stale answer.
    update();
    if (isEnabled() && m_action)
        m_action();
}

void Command::update()
{
    // A command without a rule gets an empty reason. enabledChanged is emitted only when the
    // reason differs, so running updateAll over every command stays cheap for bindings.
    const QString reason = m_rule ? m_rule() : QString();
    if (reason == m_reason)
        return;
    m_reason = reason;
    Q_EMIT enabledChanged();
}

// --- CommandTable --------------------------------------------------------------

CommandTable::CommandTable(AppModel &model, AppCommands &commands, QObject *parent)
    : QObject(parent)
    , m_model(model)
    , m_appCommands(commands)
{
    // The note and any undo it carries go away after kNoteDuration; the refusal hint clears on its
    // own after kHintDuration.
    m_noteTimer.setSingleShot(true);
    m_noteTimer.setInterval(kNoteDuration);
    connect(&m_noteTimer, &QTimer::timeout, this, &CommandTable::dismissNote);
    m_hintTimer.setSingleShot(true);
    m_hintTimer.setInterval(kHintDuration);
    connect(&m_hintTimer, &QTimer::timeout, this, [this] {
        m_hint.clear();
        Q_EMIT hintChanged();
    });

    // Commands that need only a shown conversation share this rule.
    const auto noConversation = [this] { return conversationReason(); };

    // The file menu.
    add(u"newMessage"_s, u"新規メッセージ"_s, kFile, { u"Ctrl+N"_s }, {}, [this] { m_appCommands.newMessage(); });
    // Refresh is refused while the model is loading, with that as its reason.
    add(
        u"refresh"_s, u"更新"_s, kFile, { u"F5"_s, u"Ctrl+R"_s },
        [this] { return m_model.isLoading() ? u"読み込み中です"_s : QString(); }, [this] { m_appCommands.refresh(); });
    addScreenCommand(u"settings"_s, u"設定…"_s, kFile, { u"Ctrl+,"_s });
    addScreenCommand(u"palette"_s, u"コマンドパレット"_s, kFile, { u"Ctrl+K"_s });
    addScreenCommand(u"shortcuts"_s, u"ショートカット一覧"_s, kFile, { u"F1"_s, u"?"_s });
    addScreenCommand(u"quit"_s, u"終了"_s, kFile, { u"Ctrl+Q"_s });

    // The conversation menu: first the application's own commands, as they
    // have always been (the status items show that status's list), then the
    // keys for working through a list.
    add(
        u"runAI"_s, u"AIで整理"_s, kConversation, { u"Ctrl+Shift+K"_s, u"Shift+K"_s },
        [this] {
            // The checks run in order and the first non-empty reason wins. With no shown
            // conversation, that is reported rather than a service or Codex problem.
            if (const QString reason = conversationReason(); !reason.isEmpty())
                return reason;
            if (const QString reason = m_model.serviceActionReason(); !reason.isEmpty())
                return reason;
            if (m_model.isRunningAI())
                return u"AIが整理しています"_s;
            if (!m_model.isCodexReady())
                return presentation::codexNotReadyExplanation(m_model.isCheckingCodex(), m_model.codexProblem(),
                    m_model.codexRemedy(), m_model.codexFixCommand());
            // The automatic pass looks at the lists before it triages: a
            // triage started meanwhile would be turned away without a word.
            if (m_model.isAutoTriaging())
                return u"自動の整理が終わるまでお待ちください"_s;
            return QString();
        },
        [this] { m_appCommands.runAI(); });
    // Moving a conversation needs the service's word on where it is now.
    const auto movableReason = [this] {
        const QString reason = conversationReason();
        return reason.isEmpty() ? m_model.serviceActionReason() : reason;
    };
    add(u"needsYou"_s, u"Needs you"_s, kConversation, {}, movableReason,
        [this] { m_appCommands.setStatus(u"needs_you"_s); });
    add(u"waiting"_s, u"Waiting"_s, kConversation, {}, movableReason,
        [this] { m_appCommands.setStatus(u"waiting"_s); });
    add(u"done"_s, u"Done"_s, kConversation, {}, movableReason, [this] { m_appCommands.setStatus(u"done"_s); });
    // Each row becomes one command: its id, the status it files to and its single key, so fileDone
    // moves the shown conversation to done on E.
    const struct
    {
        const char16_t *id;
        ConversationStatus status;
        const char16_t *key;
    } filings[] = {
        { u"fileNeedsYou", ConversationStatus::needsYou, u"N" },
        { u"fileWaiting", ConversationStatus::waiting, u"W" },
        { u"fileInbox", ConversationStatus::inbox, u"I" },
        { u"fileDone", ConversationStatus::done, u"E" },
    };
    for (const auto &filing : filings) {
        // The status is copied so each command's lambda keeps its own value after the loop.
        const ConversationStatus status = filing.status;
        add(QString::fromUtf16(filing.id), presentation::statusWording(status) + u"に移して次へ"_s, kConversation,
            { QString::fromUtf16(filing.key) }, movableReason, [this, status] { file(status); });
    }
    // Undo is enabled only while the current note carries an Undo. noteChanged drives updateAll,
    // so this follows every new or dismissed note.
    add(
        u"undo"_s, u"元に戻す"_s, kConversation, { u"Ctrl+Z"_s },
        [this] { return m_undo ? QString() : u"元に戻せる操作がありません"_s; }, [this] { undo(); });
    addScreenCommand(u"reply"_s, u"返信"_s, kConversation, { u"R"_s }, noConversation);
    add(
        u"useDraft"_s, u"返信案を使う"_s, kConversation, { u"U"_s },
        [this] {
            const QString reason = conversationReason();
            if (!reason.isEmpty())
                return reason;
            // The draft is looked at only once conversationReason has nothing against the shown
            // conversation.
            return m_model.shownConversation().current()->aiDraft ? QString() : u"返信案がありません"_s;
        },
        [this] { m_model.useDraft(); });
    // In the AI lens the Orro commands need a selected AI conversation; in other lenses they
    // follow the shown conversation's rule.
    const auto orroReason = [this] {
        if (m_model.lens() == MailLens::ai)
            return m_model.selectedAIConversation() ? QString() : u"AI Conversationが選ばれていません"_s;
        return conversationReason();
    };
    addScreenCommand(u"todo"_s, u"OrroのTodoに追加"_s, kConversation, { u"T"_s }, orroReason);
    addScreenCommand(u"event"_s, u"Orroの予定に追加"_s, kConversation, { u"S"_s }, orroReason);
    // These commands need the AI lens with an AI conversation selected, and are refused while the
    // AI conversations are being read.
    const auto aiConversationReason = [this] {
        if (m_model.lens() != MailLens::ai || !m_model.selectedAIConversation())
            return u"AI Conversationが選ばれていません"_s;
        if (m_model.isReadingAIConversations())
            return u"AI Conversationを読み込んでいます"_s;
        return QString();
    };
    addScreenCommand(
        u"renameAIConversation"_s, u"AI Conversationの名前を変更…"_s, kConversation, { u"F2"_s }, aiConversationReason);
    addScreenCommand(
        u"deleteAIConversation"_s, u"AI Conversationを削除…"_s, kConversation, { u"Delete"_s }, aiConversationReason);

    // Going places: the six status lists, People and AI, the rows, the search.
    int number = 1;
    // Number keys run on from 1 across allCases, so People and AI take the two numbers after the
    // last status.
    for (ConversationStatus status : allCases<ConversationStatus>()) {
        add(u"show_"_s + rawValue(status), presentation::statusWording(status) + u"の一覧"_s, kGo,
            { QString::number(number++) }, {}, [this, status] { start(m_model.selectStatus(status)); });
    }
    add(u"showPeople"_s, u"People"_s, kGo, { QString::number(number++) }, {},
        [this] { start(m_model.selectPeople()); });
    add(u"showAI"_s, u"AI"_s, kGo, { QString::number(number++) }, {}, [this] { start(m_model.selectAI()); });
    add(u"next"_s, u"次へ"_s, kGo, { u"J"_s }, {}, [this] { moveSelection(1); });
    add(u"previous"_s, u"前へ"_s, kGo, { u"K"_s }, {}, [this] { moveSelection(-1); });
    addScreenCommand(u"search"_s, u"検索"_s, kGo, { u"Ctrl+F"_s, u"/"_s },
        [this] { return m_model.lens() == MailLens::ai ? u"AIの一覧には検索がありません"_s : QString(); });

    // Whatever an enabling rule reads.
    for (auto signal : { &AppModel::detailChanged, &AppModel::selectedConversationIDChanged,
             &AppModel::loadStatesChanged, &AppModel::isRunningAIChanged, &AppModel::isCodexReadyChanged,
             &AppModel::codexReadinessChanged, &AppModel::isAutoTriagingChanged, &AppModel::isLoadingChanged,
             &AppModel::lensChanged, &AppModel::selectedAIConversationIDChanged, &AppModel::aiConversationsChanged,
             &AppModel::isReadingAIConversationsChanged, &AppModel::storedStateChanged })
        connect(&m_model, signal, this, &CommandTable::updateAll);
    connect(this, &CommandTable::noteChanged, this, &CommandTable::updateAll);
    // A conversation that leaves the screen on its own gets an explanatory note with no undo.
    connect(&m_model, &AppModel::shownConversationLeft, this,
        [this](const QString &subject, const QString &status, bool byAutomaticPass, bool keepsDraft) {
            showNote(presentation::shownConversationLeft(subject, status, byAutomaticPass, keepsDraft), std::nullopt);
        });
}

CommandTable::~CommandTable() = default;

// The table owns each command as a QObject child. The order of add calls is the order of the
// palette and the shortcut sheet.
Command *CommandTable::add(const QString &id, const QString &name, const QString &group, const QStringList &shortcuts,
    Command::Rule rule, std::function<void()> action)
{
    auto *command = new Command(id, name, group, shortcuts, std::move(rule), std::move(action), this);
    m_commands.append(command);
    return command;
}

void CommandTable::addScreenCommand(
    const QString &id, const QString &name, const QString &group, const QStringList &shortcuts, Command::Rule rule)
{
    // The id is captured by value so the emitted id outlives the caller's string.
    add(id, name, group, shortcuts, std::move(rule), [this, id] { Q_EMIT screenCommand(id); });
}

QList<QObject *> CommandTable::commandObjects() const
{
    QList<QObject *> objects;
    objects.reserve(m_commands.size());
    for (Command *command : m_commands)
        objects.append(command);
    return objects;
}

void CommandTable::updateAll()
{
    // std::as_const keeps the range-for from detaching the list.
    for (Command *command : std::as_const(m_commands))
        command->update();
}

QString CommandTable::conversationReason() const
{
    // Outside the work lens no conversation is shown, so conversation commands are refused with
    // kNothingShown.
    if (m_model.lens() != MailLens::work)
        return ShownConversation::kNothingShown;
    return m_model.shownConversation().reason();
}

// Finds a disabled command bound to the pressed keys so the window can explain why nothing
// happened. Each command is updated first. Enabled commands are skipped, and the first match in
// add order wins.
Command *CommandTable::refusedCommand(const QKeySequence &keys) const
{
    for (Command *command : m_commands) {
        command->update();
        if (command->isEnabled())
            continue;
        for (const QString &sequence : command->shortcuts()) {
            if (QKeySequence(sequence) == keys)
                return command;
        }
    }
    return nullptr;
}

bool CommandTable::mayTakeFocusFrom(QObject *item) const
{
    // Items that are not text fields always give up focus. A text field does so only while the
    // guard is handling input, and never when there is no guard.
    if (!KeyboardGuard::isTextField(qobject_cast<QQuickItem *>(item)))
        return true;
    return m_guard && m_guard->isHandlingInput();
}

void CommandTable::explainRefusal(const Command &command)
{
    // Each refusal replaces the hint and restarts its timer, so the latest reason shows for the
    // full kHintDuration.
    m_hint = command.reason();
    m_hintTimer.start();
    Q_EMIT hintChanged();
}

Command *CommandTable::command(const QString &id) const
{
    for (Command *command : m_commands) {
        if (command->id() == id)
            return command;
    }
    return nullptr;
}

void CommandTable::trigger(const QString &id)
{
    // Palette rows for records carry prefixed ids: "person:" is 7 characters and "conversation:"
    // is 13, which mid() strips to leave the email or id.
    if (id.startsWith(u"person:"_s)) {
        start(m_model.openPerson(id.mid(7)));
        return;
    }
    if (id.startsWith(u"conversation:"_s)) {
        const QString conversation = id.mid(13);
        // The loaded list is the one of the selected status: shown in the
        // work lens it opens in place, from elsewhere the work lens comes back.
        if (m_model.lens() == MailLens::work)
            start(m_model.openConversation(conversation));
        else
            start(m_model.openTimelineConversation(conversation));
        return;
    }
    // Any other id is looked up among the commands; an unknown id does nothing.
    if (Command *found = command(id))
        found->trigger();
}

QVariantList CommandTable::paletteEntries(const QString &filter) const
{
    // The filter is trimmed, and an empty one matches everything. A command matches on its name or
    // on "group name", so "ファイル 更新" finds refresh.
    const QString wanted = filter.trimmed();
    const auto matches
        = [&wanted](const QString &text) { return wanted.isEmpty() || text.contains(wanted, Qt::CaseInsensitive); };
    QVariantList rows;
    for (Command *command : m_commands) {
        // Each command is updated so its enabled flag and reason in the row are current.
        command->update();
        if (!matches(command->name()) && !matches(command->group() + u' ' + command->name()))
            continue;
        rows.append(QVariantMap {
            { u"id"_s, command->id() },
            { u"name"_s, command->name() },
            { u"group"_s, command->group() },
            { u"shortcut"_s, command->shortcutText() },
            { u"enabled"_s, command->isEnabled() },
            { u"reason"_s, command->reason() },
        });
    }
    // People and conversations are each capped at kPaletteRecordLimit matching rows; the counter
    // is reset between the two.
    int records = 0;
    for (const PersonSummary &person : m_model.people()) {
        if (records >= kPaletteRecordLimit)
            break;
        if (!matches(person.displayName) && !matches(person.email))
            continue;
        ++records;
        rows.append(QVariantMap {
            { u"id"_s, QString(u"person:"_s + person.email) },
            { u"name"_s, person.displayName },
            { u"group"_s, u"People"_s },
            { u"shortcut"_s, person.email },
            { u"enabled"_s, true },
            { u"reason"_s, QString() },
        });
    }
    // Conversations are offered only once a state is loaded. Their group is the wording of that
    // state's status, and the participant shows in the shortcut column.
    if (m_model.state()) {
        records = 0;
        for (const ConversationListItem &conversation : m_model.state()->conversations) {
            if (records >= kPaletteRecordLimit)
                break;
            if (!matches(conversation.subject))
                continue;
            ++records;
            rows.append(QVariantMap {
                { u"id"_s, QString(u"conversation:"_s + conversation.id) },
                { u"name"_s, conversation.subject },
                { u"group"_s, presentation::statusWording(m_model.state()->status) },
                { u"shortcut"_s, conversation.participantName },
                { u"enabled"_s, true },
                { u"reason"_s, QString() },
            });
        }
    }
    return rows;
}

QString CommandTable::singleKeyRule()
{
    return u"1文字のキー（e、u、j、1など）は、一覧や会話にキーボードがあるときだけ働きます。"
           u"文字の入力欄、シートやパレットにあるときは文字の入力です。"
           u"入力欄が閉じたり隠れたりした直後の約1秒間は、何もしません。"
           u"Conversationに働くキーは、選んだConversationが表示されてから働きます。"
           u"それまでは理由だけを表示します。"_s;
}

QVariantList CommandTable::shortcutSheet() const
{
    QVariantList groups;
    QStringList order;
    QHash<QString, QVariantList> byGroup;
    // Commands without shortcuts are left out. Rows gather per group in the order the group was
    // first met.
    for (Command *command : m_commands) {
        if (command->shortcuts().isEmpty())
            continue;
        if (!order.contains(command->group()))
            order.append(command->group());
        byGroup[command->group()].append(QVariantMap {
            { u"id"_s, command->id() },
            { u"name"_s, command->name() },
            { u"keys"_s, command->shortcutText() },
        });
    }
    for (const QString &group : std::as_const(order))
        groups.append(QVariantMap { { u"group"_s, group }, { u"rows"_s, byGroup.value(group) } });

    // The keys the lists and the reply box take while they have the focus.
    const auto row = [](const QString &name, const QString &keys) {
        return QVariantMap { { u"id"_s, QString() }, { u"name"_s, name }, { u"keys"_s, keys } };
    };
    // Fixed rows for keys handled by the lists and reply box rather than by commands; their empty
    // id marks them as such.
    const QVariantList listKeys {
        row(u"前へ / 次へ（開きます）"_s, u"↑ / ↓"_s),
        row(u"最初へ / 最後へ"_s, u"Home / End"_s),
        row(u"1ページ前へ / 次へ"_s, u"Page Up / Page Down"_s),
        row(u"表示中の会話を読み進める / 戻る"_s, u"Space / Shift+Space"_s),
        row(u"返信を書く"_s, u"Enter"_s),
        row(u"空の返信から一覧へ戻る・検索を消す"_s, u"Esc"_s),
        row(u"送信"_s, QKeySequence(u"Ctrl+Return"_s).toString(QKeySequence::NativeText)),
    };
    groups.append(QVariantMap { { u"group"_s, kLists }, { u"rows"_s, listKeys } });
    return groups;
}

QStringList CommandTable::rowKeys() const
{
    QStringList keys;
    // Row keys per lens are conversation ids, person emails or AI conversation ids, matching what
    // selectedKey and openRow expect.
    switch (m_model.lens()) {
    case MailLens::work:
        for (const ConversationListItem &c : m_model.filteredConversations())
            keys.append(c.id);
        break;
    case MailLens::people:
        for (const PersonSummary &p : m_model.filteredPeople())
            keys.append(p.email);
        break;
    case MailLens::ai:
        for (const AIConversation &c : m_model.aiConversations())
            keys.append(c.id);
        break;
    }
    return keys;
}

std::optional<QString> CommandTable::selectedKey() const
{
    switch (m_model.lens()) {
    case MailLens::work:
        return m_model.selectedConversationID();
    case MailLens::people:
        return m_model.selectedPersonEmail();
    case MailLens::ai:
        return m_model.selectedAIConversationID();
    }
    // Reached only for a lens value outside the three cases.
    return std::nullopt;
}

void CommandTable::openRow(const QString &key)
{
    // As a click on the row: nothing is loaded again for the row on screen.
    switch (m_model.lens()) {
    case MailLens::work:
        // In the work lens the conversation is opened only when needsOpening says so.
        if (m_model.shownConversation().needsOpening(key))
            start(m_model.openConversation(key));
        break;
    case MailLens::people:
        // A person is opened again unless the timeline on screen is already that email's and that
        // email is selected.
        if (!m_model.personTimeline() || m_model.personTimeline()->person.email != key
            || m_model.selectedPersonEmail() != key)
            start(m_model.openPerson(key));
        break;
    case MailLens::ai:
        m_model.setSelectedAIConversationID(key);
        break;
    }
}

void CommandTable::moveSelection(int step)
{
    const QStringList keys = rowKeys();
    if (keys.isEmpty() || step == 0)
        return;
    const std::optional<QString> selected = selectedKey();
    // With no selection, or one not in the list, a positive step goes to the first row and a
    // negative one to the last. Otherwise the row is clamped: with 5 rows, at 4 plus 1 stays at 4,
    // and openRow then loads nothing again.
    const qsizetype at = selected ? keys.indexOf(*selected) : -1;
    qsizetype row = 0;
    if (at < 0)
        row = step > 0 ? 0 : keys.size() - 1;
    else
        row = std::clamp<qsizetype>(at + step, 0, keys.size() - 1);
    openRow(keys.at(row));
}

void CommandTable::selectRow(int row)
{
    const QStringList keys = rowKeys();
    if (keys.isEmpty())
        return;
    // Out-of-range rows are clamped: row 10 of 3 opens row 2 and row -1 opens row 0.
    openRow(keys.at(std::clamp<qsizetype>(row, 0, keys.size() - 1)));
}

void CommandTable::file(ConversationStatus status)
{
    const ConversationDetail *shown = m_model.shownConversation().current();
    // Filing acts only in the work lens on a shown conversation. Id, subject and previous status
    // are copied now because the shown conversation changes once the filing opens the next one.
    if (!shown || m_model.lens() != MailLens::work)
        return;
    const QString id = shown->id;
    const QString subject = shown->subject;
    const ConversationStatus previous = shown->status;
    const QPointer<CommandTable> self(this);
    // Each filing gets a rising number. If filings 1 and 2 are started and 2 answers first, its
    // note shows; 1's later answer is then dropped since 1 < 2.
    const quint64 filing = ++m_filings;
    auto report = [self, id, subject, previous, status, filing](bool filed) {
        // An earlier filing answered late says nothing over a later one's note.
        if (!filed || filing < self->m_filingShown)
            return;
        self->m_filingShown = filing;
        // A status the user may not choose (AI working, scheduled) cannot be
        // put back by hand: the note then only tells.
        std::optional<Undo> undo;
        // Undo is offered only when the previous status can be chosen by hand and actually differs
        // from the new one.
        if (isUserSelectable(previous) && previous != status)
            undo = Undo { id, subject, previous };
        self->showNote(presentation::statusWording(status) + u"に移動しました"_s, undo);
    };
    auto task = fileAndReport(m_model, self, status, std::move(report));
    start(std::move(task));
}

void CommandTable::showNote(const QString &text, std::optional<Undo> undo)
{
    // A new note replaces the old one along with its undo, and restarts the timer.
    m_note = text;
    m_undo = std::move(undo);
    m_noteTimer.start();
    Q_EMIT noteChanged();
}

void CommandTable::undo()
{
    if (!m_undo)
        return;
    // The undo is copied before dismissNote resets m_undo.
    const Undo undo = *m_undo;
    dismissNote();
    // The undo names what it brought back (or could not): the list may
    // have changed under it since.
    const QPointer<CommandTable> self(this);
    // Called only through restore, which checks that the table still exists. The subject is
    // wrapped by isolatedText inside 「」.
    auto report = [self, undo](bool restored) {
        const QString subject = u"「"_s + presentation::isolatedText(undo.subject) + u"」"_s;
        self->showNote(restored ? subject + u"を"_s + presentation::statusWording(undo.status) + u"に戻しました"_s
                                : subject + u"を元に戻せませんでした"_s,
            std::nullopt);
    };
    start(restore(m_model, self, undo.id, undo.status, std::move(report)));
}

void CommandTable::dismissNote()
{
    m_noteTimer.stop();
    // Nothing is emitted when no note or undo was showing, which spares updateAll a needless pass.
    if (m_note.isEmpty() && !m_undo)
        return;
    m_note.clear();
    m_undo.reset();
    Q_EMIT noteChanged();
}

} // namespace quarn::ui
