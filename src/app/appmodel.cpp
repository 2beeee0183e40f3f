/*
 * Holds the window's view of the mail service: the mail state, the shown conversation, the people
 * list, a person's timeline, the AI conversations, the reply drafts and one error message. Setters
 * compare before they emit, so screens only hear of real changes. They then recompute the
 * dependent pieces: the filtered list models, the load states shown as placeholders, and whether
 * an address is needed. Adaptors turn optionals and structs into QVariant maps for QML. Failures
 * pass through present() and showError(), which keep a single message on screen and queue notices
 * behind it.
 */
#include "app/appmodel.h"

#include "account/devicecredentialstore.h"
#include "account/quarnaccountauthorization.h"
#include "ai/aiconversationstore.h"
#include "ai/codexrunner.h"
#include "api/apiclient.h"
#include "api/mailapierror.h"
#include "app/laststatestore.h"
#include "app/policies.h"
#include "core/error.h"
#include "core/text.h"
#include "platform/memory.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QThreadPool>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace quarn {

namespace {

// An empty optional becomes an invalid QVariant, which QML reads as undefined.
QVariant optionalValue(const std::optional<QString> &value)
{
    return value ? QVariant(*value) : QVariant();
}

// This is the reverse of optionalValue(). Both an invalid variant and a null one mean "none", so
// QML's undefined and null both clear the value.
std::optional<QString> optionalText(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return std::nullopt;
    return value.toString();
}

QVariantMap personMap(const PersonSummary &p)
{
    return {
        { u"email"_s, p.email },
        { u"displayName"_s, p.displayName },
        { u"conversationCount"_s, p.conversationCount },
        { u"messageCount"_s, p.messageCount },
        { u"lastMessageAt"_s, p.lastMessageAt },
        { u"needsYouCount"_s, p.needsYouCount },
        { u"waitingCount"_s, p.waitingCount },
    };
}

} // namespace

// Builds the text a search is matched against: the fields are joined by single spaces and lowered
// once, so matchingRows() can use a plain contains() with the query that searchQuery() already
// lowered. With no AI summary, the summary and its space are both left out.
QString conversationSearchText(const ConversationListItem &c)
{
    QString text;
    // The four extra characters are the separators, of which there are four only when a summary is
    // present.
    text.reserve(c.subject.size() + c.participantName.size() + c.participantAddress.size()
        + (c.aiSummary ? c.aiSummary->size() : 0) + c.preview.size() + 4);
    text += c.subject;
    text += u' ';
    text += c.participantName;
    text += u' ';
    text += c.participantAddress;
    text += u' ';
    if (c.aiSummary) {
        text += *c.aiSummary;
        text += u' ';
    }
    text += c.preview;
    return text.toLower();
}

// An empty query gives no list at all, and the list models receive that as "no filter". That is
// different from an empty list, which matches nothing. The haystacks are lowercase, so the query
// must be too. For example, haystacks {"alice bob", "carol"} with the query "bo" give {0}.
std::optional<QList<qsizetype>> matchingRows(const QStringList &haystacks, const QString &query)
{
    if (query.isEmpty())
        return std::nullopt;
    QList<qsizetype> rows;
    for (qsizetype i = 0; i < haystacks.size(); ++i) {
        if (haystacks.at(i).contains(query))
            rows.append(i);
    }
    return rows;
}

AppModel::AppModel(AppEnvironment environment, QObject *parent)
    : QObject(parent)
    , m_environment(std::move(environment))
    , m_filteredConversations(new ConversationListModel(this))
    , m_filteredPeople(new PersonListModel(this))
    , m_filteredPersonMessages(new PersonMessageListModel(this))
    , m_detailMessages(new MessageListModel(this))
    , m_selectedAIConversation(new AIChatMessageListModel(this))
    , m_peopleModel(new PersonListModel(this))
    , m_aiConversationsModel(new AIConversationListModel(this))
    , m_operations(new AppModelOperations(*this))
{
    // fillDefaults() fills only empty members, so an environment from production() passes through
    // unchanged. Every member read below is set once it returns.
    m_environment.fillDefaults();
    m_api = std::make_unique<APIClient>(m_environment.baseURL);
    m_stateMemo = std::make_shared<MailStateMemo>();
    m_credentialStore = std::make_unique<DeviceCredentialStore>(m_environment.credentialDirectory);
    m_accountAuthorization = m_environment.accountAuthorization
        ? std::make_unique<QuarnAccountAuthorization>(*m_environment.accountAuthorization)
        : std::make_unique<QuarnAccountAuthorization>();
    m_aiStore = std::make_unique<AIConversationStore>(m_environment.aiConversationFile);
    m_draftStore = std::make_unique<DraftStore>(m_environment.draftFile);
    m_lastStateStore = std::make_unique<LastStateStore>(m_environment.lastStateFile);
    // Why the service's actions wait depends on whether it can be reached.
    connect(this, &AppModel::serviceReachabilityChanged, this, &AppModel::storedStateChanged);
    // Every answer seen on this thread is reported here, and noteServiceAnswered() uses a
    // successful one to retry a reload that failed.
    connect(ServiceAnswers::ofThisThread(), &ServiceAnswers::answered, this, &AppModel::noteServiceAnswered);
    m_draftTimer.setSingleShot(true);
    m_draftTimer.setInterval(kDraftQuietMs);
    // The timer is single-shot and restarting it pushes it back, so the drafts are saved once,
    // kDraftQuietMs after the last start.
    connect(&m_draftTimer, &QTimer::timeout, this, [this] { (void)saveDrafts(); });
    m_memoryRelease.setSingleShot(true);
    m_memoryRelease.setInterval(std::chrono::seconds(1));
    // The release runs on a pool thread, one second after the last start. A burst of large reloads
    // therefore releases memory once.
    connect(&m_memoryRelease, &QTimer::timeout, this,
        [] { QThreadPool::globalInstance()->start([] { platform::releaseFreeMemory(); }); });
}

void AppModel::releaseMemoryLater(qsizetype conversations)
{
    // A big mailbox's list is megabytes, decoded, compared and written on
    // workers whose allocator pools would otherwise keep what they freed.
    constexpr qsizetype kWorthReleasing = 1000;
    // For example, a reload of 999 conversations schedules nothing, while one of 1000 starts the
    // one-second timer.
    if (conversations >= kWorthReleasing)
        m_memoryRelease.start();
}

AppModel::~AppModel()
{
    // A write of the drafts still on its way would resume into a destroyed
    // model: it ends first, and what is unwritten is written with it.
    // So would a read or a save of the AI conversations or of the last
    // state; they end first too.
    finishWritesBeforeQuit();
    // A detail fetched ahead is worth a moment at most.
    QDeadlineTimer prefetchBound(2'000);
    // Events are processed in 20 ms slices so that running prefetches can complete and empty
    // m_prefetching. Once two seconds have passed, the model is destroyed regardless.
    while (!m_prefetching.isEmpty() && !prefetchBound.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

void AppModel::finishWritesBeforeQuit(int boundMs)
{
    // Bounded: a disk that does not answer does not hold the quit.
    QDeadlineTimer bound(boundMs);
    // The drafts get first use of the bound. What remains is clamped so that it never goes below
    // zero.
    saveDraftsNow(int(std::max<qint64>(bound.remainingTime(), 0)));
    const auto writing = [this] {
        // Draft saves are not waited on here; they are left to saveDraftsNow() and only counted
        // for the warning below.
        return m_aiLoadsRunning > 0 || m_aiSavesRunning > 0 || m_aiSavesWaitingForRead > 0 || m_lastStateWrites > 0;
    };
    while (writing() && !bound.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (writing() || m_draftSavesRunning > 0)
        qWarning("Quitting before the private files were written (%d ms): the last changes may be missing from them",
            boundMs);
}

// --- QML adaptors ------------------------------------------------------------

QString AppModel::lensName() const
{
    return rawValue(m_lens);
}

QString AppModel::selectedStatusName() const
{
    return rawValue(m_selectedStatus);
}

QVariant AppModel::stateValue() const
{
    // With no state the result is an invalid variant. The mailbox entry stays invalid when the
    // state has no mailbox.
    if (!m_state)
        return {};
    QVariantMap counts;
    for (auto it = m_state->counts.cbegin(); it != m_state->counts.cend(); ++it)
        counts.insert(it.key(), it.value());
    QVariant mailbox;
    if (m_state->mailbox)
        mailbox = QVariantMap { { u"address"_s, m_state->mailbox->address },
            { u"displayName"_s, m_state->mailbox->displayName } };
    return QVariantMap {
        { u"mailbox"_s, mailbox },
        { u"viewer"_s,
            QVariantMap { { u"id"_s, m_state->viewer.id }, { u"name"_s, m_state->viewer.name },
                { u"email"_s, m_state->viewer.email } } },
        { u"status"_s, rawValue(m_state->status) },
        { u"counts"_s, counts },
    };
}

QVariant AppModel::selectedConversationIDValue() const
{
    return optionalValue(m_shown.selectedID());
}

QVariant AppModel::detailValue() const
{
    // With no detail loaded the result is an invalid variant. This includes the moment a selected
    // conversation is still on its way.
    if (!m_shown.detail())
        return {};
    const ConversationDetail &d = *m_shown.detail();
    QVariantList messages;
    for (const MessageView &m : d.messages)
        messages.append(messageValue(m));
    return QVariantMap {
        { u"id"_s, d.id },
        { u"subject"_s, d.subject },
        { u"status"_s, rawValue(d.status) },
        { u"transport"_s, rawValue(d.transport) },
        { u"participantName"_s, d.participantName },
        { u"participantAddress"_s, d.participantAddress },
        { u"preview"_s, d.preview },
        { u"lastMessageAt"_s, d.lastMessageAt },
        { u"unread"_s, d.unread },
        { u"aiSummary"_s, optionalValue(d.aiSummary) },
        { u"aiRequest"_s, optionalValue(d.aiRequest) },
        { u"aiDeadline"_s, optionalValue(d.aiDeadline) },
        { u"aiDraft"_s, optionalValue(d.aiDraft) },
        { u"aiRisk"_s, optionalValue(d.aiRisk) },
        { u"messages"_s, messages },
    };
}

QVariant AppModel::errorMessageValue() const
{
    return optionalValue(m_errorMessage);
}

void AppModel::setErrorMessageValue(const QVariant &value)
{
    setErrorMessage(optionalText(value));
}

QVariant AppModel::lastLoadedAtValue() const
{
    return m_lastLoadedAt ? QVariant(*m_lastLoadedAt) : QVariant();
}

QVariant AppModel::selectedPersonEmailValue() const
{
    return optionalValue(m_selectedPersonEmail);
}

QVariant AppModel::personTimelineValue() const
{
    // canLoadOlder is computed by PersonTimelinePolicy, so QML does not derive it from hasMore and
    // nextBefore itself.
    if (!m_personTimeline)
        return {};
    return QVariantMap {
        { u"person"_s, personMap(m_personTimeline->person) },
        { u"hasMore"_s, m_personTimeline->hasMore },
        { u"nextBefore"_s, m_personTimeline->nextBefore ? QVariant(*m_personTimeline->nextBefore) : QVariant() },
        { u"canLoadOlder"_s, PersonTimelinePolicy::canLoadOlder(*m_personTimeline) },
    };
}

QVariant AppModel::selectedAIConversationIDValue() const
{
    return optionalValue(m_selectedAIConversationID);
}

void AppModel::setSelectedAIConversationIDValue(const QVariant &value)
{
    setSelectedAIConversationID(optionalText(value));
}

QVariant AppModel::sendingAIConversationIDValue() const
{
    return optionalValue(m_sendingAIConversationID);
}

// --- setters -----------------------------------------------------------------

#define QUARN_SET(member, value, signal)                                                                               \
    do {                                                                                                               \
        if (member == value)                                                                                           \
            return;                                                                                                    \
        member = value;                                                                                                \
        Q_EMIT signal();                                                                                               \
    } while (false)

void AppModel::setSearchText(const QString &text)
{
    if (m_searchText == text)
        return;
    // The query before the change is kept so it can be compared with the new one. Typing "Bob "
    // after "Bob", or "bob" after "Bob", changes the raw text and its signal but not the filtered
    // lists.
    const QString before = searchQuery();
    m_searchText = text;
    Q_EMIT searchTextChanged();
    // Blanks typed around the query do not change what is shown.
    if (searchQuery() != before) {
        updateFilteredConversations();
        updateFilteredPeople();
    }
}

QString AppModel::replyText() const
{
    const ConversationDetail *shown = m_shown.current();
    // Drafts are kept per conversation ID. With no current conversation the editor is empty.
    return shown ? m_replyDrafts.value(shown->id) : QString();
}

void AppModel::setReplyText(const QString &text)
{
    // With no conversation shown there is nobody the text could be for; the
    // one left while another loads is no longer the user's.
    if (const ConversationDetail *shown = m_shown.current())
        setReplyDraft(shown->id, text);
}

void AppModel::setReplyDraft(const QString &id, const QString &text)
{
    // Empty text removes the entry instead of storing it. value() returns an empty string for a
    // missing ID, so a cleared draft and a missing draft compare equal here.
    if (m_replyDrafts.value(id) == text)
        return;
    if (text.isEmpty())
        m_replyDrafts.remove(id);
    else
        m_replyDrafts.insert(id, text);
    // Only the draft of the conversation on screen reaches the editor, but every change goes to
    // draftsChanged().
    if (m_shown.isCurrent(id))
        Q_EMIT replyTextChanged();
    draftsChanged();
}

namespace {

/// Between notices shown together.
const QString kNoticeSeparator = QStringLiteral("\n\n");

} // namespace

void AppModel::setErrorMessage(std::optional<QString> message)
{
    // Dismissing a message does not always leave the alert empty: queued notices take its place,
    // joined by blank lines and marked as a notice.
    if (!message && !m_unreadNotices.isEmpty()) {
        // Notices that waited behind another message come back once it goes.
        message = m_unreadNotices.join(kNoticeSeparator);
        m_unreadNotices.clear();
        m_errorOperation = Failure::notice;
    }
    QUARN_SET(m_errorMessage, message, errorMessageChanged);
}

void AppModel::setComposePresented(bool presented)
{
    if (presented && !m_composePresented) {
        // This counts openings and moves only when the sheet goes from closed to open. Each
        // opening takes at most one unsent compose; the others stay queued for later openings.
        ++m_composePresentation;
        // Before the sheet reads the draft: a message whose send failed
        // while another draft held the sheet opens once that place is free.
        if (!m_composeDraft && !m_unsentComposes.isEmpty()) {
            m_composeDraft = m_unsentComposes.takeFirst();
            Q_EMIT composeDraftChanged();
            draftsChanged();
        }
    }
    QUARN_SET(m_composePresented, presented, composePresentedChanged);
}

void AppModel::setIncludeGroupMessages(bool include)
{
    if (m_includeGroupMessages == include)
        return;
    m_includeGroupMessages = include;
    Q_EMIT includeGroupMessagesChanged();
    updateFilteredPersonMessages();
}

void AppModel::setSelectedAIConversationID(std::optional<QString> id)
{
    if (m_selectedAIConversationID == id)
        return;
    m_selectedAIConversationID = std::move(id);
    Q_EMIT selectedAIConversationIDChanged();
    updateSelectedAIConversation();
}

void AppModel::setAiInput(const QString &text)
{
    QUARN_SET(m_aiInput, text, aiInputChanged);
}

void AppModel::setLens(MailLens lens)
{
    QUARN_SET(m_lens, lens, lensChanged);
}

void AppModel::setSelectedStatus(ConversationStatus status)
{
    QUARN_SET(m_selectedStatus, status, selectedStatusChanged);
}

void AppModel::setState(std::optional<MailState> state)
{
    const bool presenceChanged = m_state.has_value() != state.has_value();
    // state-> is reached only when both states exist: if only one exists, presenceChanged is true
    // and the rest is skipped. A change of presence counts as both a conversations change and a
    // mailbox change.
    const bool conversationsChanged = presenceChanged || (m_state && m_state->conversations != state->conversations);
    const bool mailboxChanged = presenceChanged || (m_state && m_state->mailbox != state->mailbox);
    // A state that differs only in viewer, status or counts still passes this test. It is then
    // stored and announced, with no list to recompute.
    if (!presenceChanged && !conversationsChanged && !mailboxChanged
        && (!m_state
            || (m_state->viewer == state->viewer && m_state->status == state->status
                && m_state->counts == state->counts)))
        return;
    m_state = std::move(state);
    if (conversationsChanged) {
        // The search texts follow the conversations row by row. They are dropped here and rebuilt
        // only when a query needs them.
        m_conversationHaystacks.clear();
        m_conversationHaystacksValid = false;
    }
    Q_EMIT stateChanged();
    if (conversationsChanged)
        updateFilteredConversations();
    // Whether a person's message is direct depends on the mailbox address, so a new mailbox
    // filters the timeline again.
    if (mailboxChanged)
        updateFilteredPersonMessages();
    updateNeedsAddress();
    updateLoadStates();
}

namespace {

std::optional<QString> currentID(const ShownConversation &shown)
{
    const ConversationDetail *current = shown.current();
    return current ? std::optional(current->id) : std::nullopt;
}

} // namespace

void AppModel::setSelectedConversationID(std::optional<QString> id)
{
    if (m_shown.selectedID() == id)
        return;
    // The draft in the editor belongs to the current conversation, so the editor is told only if
    // selecting changed which conversation counts as current.
    const std::optional<QString> before = currentID(m_shown);
    m_shown.select(std::move(id));
    // The editor holds the shown conversation's draft: none while the chosen
    // one is on its way.
    if (before != currentID(m_shown))
        Q_EMIT replyTextChanged();
    Q_EMIT selectedConversationIDChanged();
    updateLoadStates();
}

void AppModel::setDetail(std::optional<ConversationDetail> detail)
{
    // A reload that brings the shown conversation back as it was changes
    // nothing on screen.
    if (m_shown.detail() == detail) {
        updateLoadStates();
        return;
    }
    const std::optional<QString> before = currentID(m_shown);
    m_shown.setDetail(std::move(detail));
    // Once the detail is gone, the messages list is emptied rather than left showing the previous
    // conversation.
    m_detailMessages->show(m_shown.detail() ? m_shown.detail()->messages : QList<MessageView>());
    // The editor shows the new conversation's own draft before the screens
    // learn of the new detail, so that they find it there.
    if (before != currentID(m_shown))
        Q_EMIT replyTextChanged();
    Q_EMIT detailChanged();
    updateLoadStates();
}

void AppModel::clearConversationSelection()
{
    ++m_conversationGeneration;
    setSelectedConversationID(std::nullopt);
    if (m_shown.detail())
        setDetail(std::nullopt);
}

void AppModel::selectPerson(std::optional<QString> email)
{
    ++m_personGeneration;
    setSelectedPersonEmail(std::move(email));
}

bool AppModel::isStateAnswerWanted(quint64 request, ConversationStatus status, const QString &token) const
{
    // The answer must be newer than the last one applied, be for the status still selected, and
    // have been fetched with the token still held. For example, answer 5 arriving after 7 was
    // applied is dropped, and so is one for another status after the user switched, or one fetched
    // before a sign-out.
    return request > m_stateApplied && status == m_selectedStatus && m_token == token;
}

void AppModel::applyState(quint64 request, MailState state)
{
    m_stateApplied = request;
    m_listAnswered = true;
    m_listLoadFailed = false;
    // The saved-at time is cleared before setState(), which calls updateNeedsAddress(). That way a
    // live state without a mailbox is judged without the stored-state exception.
    setStoredStateSavedAt(std::nullopt);
    setState(std::move(state));
    updateLoadStates();
}

// Each scope counts one running load for its whole lifetime, so nested or overlapping loads keep
// isLoading true until the last one ends.
AppModel::LoadingScope::LoadingScope(AppModel &model)
    : m_model(model)
{
    ++m_model.m_loadsRunning;
    m_model.updateIsLoading();
}

AppModel::LoadingScope::~LoadingScope()
{
    --m_model.m_loadsRunning;
    m_model.updateIsLoading();
}

void AppModel::updateIsLoading()
{
    const bool loading = m_loadsRunning > 0;
    if (loading != m_isLoading) {
        m_isLoading = loading;
        Q_EMIT isLoadingChanged();
    }
    updateNeedsAddress();
    updateLoadStates();
}

void AppModel::updateLoadStates()
{
    LoadStates next;
    // Once the list has answered, later reloads never bring its loading placeholder back. A
    // failure shows only after loading has stopped, so a retry in progress hides it.
    next.list = m_isLoading && !m_listAnswered;
    next.listFailed = !m_isLoading && !m_listAnswered && m_listLoadFailed;
    next.people = m_isLoading && !m_peopleAnswered;
    next.conversationReason = m_shown.reason();
    // A conversation that is selected but not yet current gets a placeholder. Its subject and
    // participant come from the list row when the state has one, and are empty otherwise.
    if (m_shown.selectedID() && !m_shown.current()) {
        const QString &id = *m_shown.selectedID();
        QString subject;
        QString participant;
        if (m_state) {
            const auto it = std::find_if(m_state->conversations.cbegin(), m_state->conversations.cend(),
                [&](const ConversationListItem &c) { return c.id == id; });
            if (it != m_state->conversations.cend()) {
                subject = it->subject;
                participant = it->participantName;
            }
        }
        next.conversation = QVariantMap {
            { u"id"_s, id },
            { u"subject"_s, subject },
            { u"participantName"_s, participant },
            { u"failed"_s, m_shown.phase() == ShownConversation::Phase::failed },
        };
    }
    // The person placeholder stays while there is no timeline or the timeline is for another
    // address. failed is true only when the last failed load was for this exact address.
    if (m_selectedPersonEmail && (!m_personTimeline || m_timelineEmail != m_selectedPersonEmail)) {
        const QString &email = *m_selectedPersonEmail;
        // A person opened from a conversation need not be in the list yet:
        // the address stands for the name then.
        QString name = email;
        // The name is looked up ignoring case, so "Ann@x" finds the entry stored as "ann@x".
        const auto it = std::find_if(m_people.cbegin(), m_people.cend(),
            [&](const PersonSummary &p) { return p.email.compare(email, Qt::CaseInsensitive) == 0; });
        if (it != m_people.cend() && !it->displayName.isEmpty())
            name = it->displayName;
        next.person = QVariantMap {
            { u"email"_s, email },
            { u"displayName"_s, name },
            { u"failed"_s, m_personLoadFailed == email },
        };
    }
    // Screens are told only when some part of the load states differs from the last value.
    if (next == m_loadStates)
        return;
    m_loadStates = std::move(next);
    Q_EMIT loadStatesChanged();
}

void AppModel::updateNeedsAddress()
{
    // Only an answer of the service can say that the mailbox is missing; no
    // answer yet, or a failed one, is not such an answer.
    const bool needs = m_isConfigured && m_state && !m_state->mailbox && !m_isLoading && !m_storedStateSavedAt;
    QUARN_SET(m_needsAddress, needs, needsAddressChanged);
}

void AppModel::setIsSending(bool value)
{
    QUARN_SET(m_isSending, value, isSendingChanged);
}

void AppModel::setIsRunningAI(bool value)
{
    QUARN_SET(m_isRunningAI, value, isRunningAIChanged);
}

void AppModel::setIsCodexReady(bool value)
{
    QUARN_SET(m_isCodexReady, value, isCodexReadyChanged);
}

void AppModel::setIsAutoTriaging(bool value)
{
    QUARN_SET(m_isAutoTriaging, value, isAutoTriagingChanged);
}

void AppModel::setIsConfigured(bool value)
{
    QUARN_SET(m_isConfigured, value, isConfiguredChanged);
    // QUARN_SET returns early when the value is unchanged, so this runs only on a real change.
    updateNeedsAddress();
}

void AppModel::setIsSigningIn(bool value)
{
    QUARN_SET(m_isSigningIn, value, isSigningInChanged);
}

void AppModel::setIsClaimingAddress(bool value)
{
    QUARN_SET(m_isClaimingAddress, value, isClaimingAddressChanged);
}

void AppModel::setPeople(QList<PersonSummary> people)
{
    // The flag is set before the equality check. An unchanged list still counts as an answer and
    // ends the people placeholder.
    m_peopleAnswered = true;
    updateLoadStates();
    if (m_people == people)
        return;
    m_people = std::move(people);
    m_peopleHaystacks.clear();
    m_peopleHaystacks.reserve(m_people.size());
    for (const PersonSummary &p : m_people)
        m_peopleHaystacks.append((p.displayName + u' ' + p.email).toLower());
    m_peopleModel->show(m_people, std::nullopt);
    Q_EMIT peopleChanged();
    updateFilteredPeople();
    updateLoadStates();
}

void AppModel::setSelectedPersonEmail(std::optional<QString> email)
{
    if (m_selectedPersonEmail == email)
        return;
    m_selectedPersonEmail = std::move(email);
    Q_EMIT selectedPersonEmailChanged();
    updateLoadStates();
}

void AppModel::setPersonTimeline(std::optional<PersonTimeline> timeline)
{
    if (!timeline)
        m_timelineEmail.reset();
    // An equal timeline still recomputes the load states, which also depend on m_timelineEmail.
    if (m_personTimeline == timeline) {
        updateLoadStates();
        return;
    }
    m_personTimeline = std::move(timeline);
    Q_EMIT personTimelineChanged();
    updateFilteredPersonMessages();
    updateLoadStates();
}

void AppModel::setIsLoadingOlderMessages(bool value)
{
    QUARN_SET(m_isLoadingOlderMessages, value, isLoadingOlderMessagesChanged);
}

void AppModel::setAIConversations(QList<AIConversation> conversations)
{
    if (m_aiConversations == conversations)
        return;
    // The revision moves only when the list really changed.
    ++m_aiConversationsRevision;
    m_aiConversations = std::move(conversations);
    m_aiConversationsModel->show(m_aiConversations);
    Q_EMIT aiConversationsChanged();
    updateSelectedAIConversation();
}

void AppModel::setSendingAIConversation(std::optional<QString> id)
{
    if (m_sendingAIConversationID == id)
        return;
    // The flag and the ID are set together, and one signal covers both.
    m_isSendingAIChat = id.has_value();
    m_sendingAIConversationID = std::move(id);
    Q_EMIT isSendingAIChatChanged();
}

#undef QUARN_SET

// --- derived lists -----------------------------------------------------------

QString AppModel::searchQuery() const
{
    // For example, "  Bob " gives "bob".
    return text::trimmed(m_searchText).toLower();
}

void AppModel::updateFilteredConversations()
{
    if (!m_state) {
        m_filteredConversations->show({}, std::nullopt);
        return;
    }
    const QString query = searchQuery();
    // Most reloads happen with an empty search field: the search texts are
    // made when a query first needs them.
    if (!query.isEmpty() && !m_conversationHaystacksValid) {
        m_conversationHaystacks.reserve(m_state->conversations.size());
        for (const ConversationListItem &c : m_state->conversations)
            m_conversationHaystacks.append(conversationSearchText(c));
        m_conversationHaystacksValid = true;
    }
    m_filteredConversations->show(m_state->conversations, matchingRows(m_conversationHaystacks, query));
}

void AppModel::updateFilteredPeople()
{
    m_filteredPeople->show(m_people, matchingRows(m_peopleHaystacks, searchQuery()));
}

void AppModel::updateFilteredPersonMessages()
{
    if (!m_personTimeline) {
        m_filteredPersonMessages->show({}, std::nullopt);
        return;
    }
    const QList<PersonTimelineMessage> &messages = m_personTimeline->messages;
    // Without a known mailbox address, direct messages cannot be told from group messages, so all
    // messages are shown.
    if (m_includeGroupMessages || !m_state || !m_state->mailbox) {
        m_filteredPersonMessages->show(messages, std::nullopt);
        return;
    }
    QList<qsizetype> rows;
    for (qsizetype i = 0; i < messages.size(); ++i) {
        // A message is kept when PersonTimelinePolicy counts it as direct between the mailbox and
        // this person. The row indexes refer to the full list passed alongside them.
        if (PersonTimelinePolicy::isDirect(messages.at(i), m_state->mailbox->address, m_personTimeline->person.email))
            rows.append(i);
    }
    m_filteredPersonMessages->show(messages, std::move(rows));
}

void AppModel::updateSelectedAIConversation()
{
    m_selectedAIConversation->show(selectedAIConversation());
}

QList<ConversationListItem> AppModel::filteredConversations() const
{
    return m_filteredConversations->items();
}

QList<PersonSummary> AppModel::filteredPeople() const
{
    return m_filteredPeople->items();
}

QList<PersonTimelineMessage> AppModel::filteredPersonMessages() const
{
    return m_filteredPersonMessages->items();
}

std::optional<AIConversation> AppModel::selectedAIConversation() const
{
    // A missing ID and an ID no longer in the list both give -1, and so no selected conversation.
    const qsizetype index = m_selectedAIConversationID ? aiConversationIndex(*m_selectedAIConversationID) : -1;
    if (index < 0)
        return std::nullopt;
    return m_aiConversations.at(index);
}

// --- failures ----------------------------------------------------------------

void AppModel::present(std::exception_ptr error, Failure operation)
{
    QString message = describe(error);
    // A service may answer an empty message; an alert with no text tells the
    // user nothing, so the generic description stands in for it.
    if (message.isEmpty())
        message = describe(std::make_exception_ptr(std::exception()));
    showError(message, operation);
}

void AppModel::showError(const QString &message, Failure operation)
{
    // A notice is said once and nothing clears it but the user: no other
    // message may take its place unread. Notices list one below another;
    // behind another operation's failure they wait for it to go.
    if (operation == Failure::notice && m_errorMessage) {
        // When the message on screen is a notice, a new notice is added below it, and text already
        // among its parts is dropped. When another operation's failure is on screen, the notice
        // waits in the queue, also without duplicates.
        if (m_errorOperation == Failure::notice) {
            if (!m_errorMessage->split(kNoticeSeparator).contains(message))
                setErrorMessage(*m_errorMessage + kNoticeSeparator + message);
        } else if (!m_unreadNotices.contains(message)) {
            m_unreadNotices.append(message);
        }
        return;
    }
    // A failure of another operation pushes the notices on screen back to the front of the queue,
    // in their order. For example, with notices A and B shown and a send failure arriving, the
    // queue becomes {A, B, ...} and the failure is shown. Dismissing it brings back "A\n\nB".
    if (m_errorMessage && m_errorOperation == Failure::notice && operation != Failure::notice)
        m_unreadNotices = m_errorMessage->split(kNoticeSeparator) + m_unreadNotices;
    m_errorOperation = operation;
    setErrorMessage(message);
}

void AppModel::warnNotDurable(const std::optional<QString> &warning)
{
    // Said once per file and cause: every later save would only repeat it.
    if (!warning || m_notDurableWarnings.contains(*warning))
        return;
    m_notDurableWarnings.append(*warning);
    showError(*warning, Failure::notice);
}

void AppModel::clearError(Failure operation)
{
    // A success clears only its own operation's message. A reload that works does not remove an
    // unread send failure or a notice.
    if (m_errorMessage && m_errorOperation == operation)
        setErrorMessage(std::nullopt);
}

void AppModel::noteReloadSucceeded()
{
    // The retry set up by the last failure is no longer needed. Reachability is announced on every
    // success, even when it was already reachable.
    m_reloadOnNextAnswer = false;
    clearError(Failure::reload);
    m_lastLoadedAt = m_environment.now();
    m_isServiceUnreachable = false;
    Q_EMIT serviceReachabilityChanged();
}

void AppModel::noteServiceAnswered(const QUrl &url, int status)
{
    // Only a 2xx answer counts, only after a failed reload, and only while signed in. The answer
    // must also come from the service's own scheme, host and port; any request to it qualifies,
    // not just a reload.
    if (!m_reloadOnNextAnswer || status < 200 || status > 299 || !m_token)
        return;
    const QUrl &service = m_environment.baseURL;
    if (url.scheme() != service.scheme() || url.host() != service.host() || url.port() != service.port())
        return;
    // Once per failure: should the reload fail again, the next success
    // tries once more. A reload that runs already brings the list anyway.
    m_reloadOnNextAnswer = false;
    if (isReloading())
        return;
    // Not from inside the answer being delivered.
    QTimer::singleShot(0, this, [this] {
        // By the time this runs, a sign-out or another reload may have happened, so both are
        // checked again.
        if (m_token && !isReloading())
            (void)refresh(true);
    });
}

bool AppModel::isUnauthorized(std::exception_ptr error)
{
    // The exception is rethrown only to look at its type. Any exception other than a MailAPIError
    // counts as not unauthorized.
    try {
        std::rethrow_exception(error);
    } catch (const MailAPIError &e) {
        return e.kind() == MailAPIError::Kind::unauthorized;
    } catch (...) {
        return false;
    }
}

void AppModel::presentListFailure(std::exception_ptr error)
{
    // This is set before the cases are told apart, so every failure, including an unreachable
    // service, arms one retry on the service's next successful answer.
    m_reloadOnNextAnswer = true;
    try {
        std::rethrow_exception(error);
    } catch (const MailAPIError &e) {
        if (e.kind() == MailAPIError::Kind::unauthorized) {
            // Signed out in memory only: the token file stays and is replaced
            // by the next token saved after a sign-in.
            setIsConfigured(false);
            m_token.reset();
            m_stateMemo = std::make_shared<MailStateMemo>();
            forgetPrefetched();
            forgetLastState();
            present(error, Failure::reload);
            return;
        }
    } catch (const PlatformError &) {
        // No answer at all: the service is out of reach, which the banner
        // says for as long as it lasts; an alert every 30 s would take the
        // focus from whatever the user is doing.
        if (!m_isServiceUnreachable) {
            m_isServiceUnreachable = true;
            Q_EMIT serviceReachabilityChanged();
        }
        return;
    } catch (...) { }
    // Another operation's failure may not have been read yet.
    if (!m_errorMessage || m_errorOperation == Failure::reload)
        present(error, Failure::reload);
}

} // namespace quarn
