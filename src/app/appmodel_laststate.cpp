// The last answered state on disk: shown at start-up before the service
// answers, kept after every reload, deleted with the account.

#include "app/appmodel.h"
#include "app/laststatestore.h"

#include <algorithm>

using namespace Qt::StringLiterals;

namespace quarn {

QString AppModel::serviceActionReason() const
{
    if (!m_storedStateSavedAt)
        return {};
    // What is shown may be out of date: a reply, a move or a triage waits
    // until the service has said how things stand.
    if (m_isServiceUnreachable)
        return u"サービスに接続できないため使えません（前回の状態を表示中）"_s;
    return u"最新の状態を読み込み中です"_s;
}

QVariant AppModel::storedStateSavedAtValue() const
{
    return m_storedStateSavedAt ? QVariant(*m_storedStateSavedAt) : QVariant();
}

void AppModel::setStoredStateSavedAt(std::optional<qint64> savedAt)
{
    if (m_storedStateSavedAt == savedAt)
        return;
    m_storedStateSavedAt = savedAt;
    Q_EMIT storedStateChanged();
    updateNeedsAddress();
}

QCoro::Task<void> AppModel::showLastState()
{
    if (!m_token)
        co_return;
    const QString token = *m_token;
    const quint64 applied = m_stateApplied;
    ++m_lastStateWrites;
    std::optional<StoredMailState> stored;
    std::exception_ptr failure;
    try {
        auto loading = m_lastStateStore->load();
        stored = co_await std::move(loading);
    } catch (...) {
        failure = std::current_exception();
    }
    --m_lastStateWrites;
    if (failure) {
        // The file was set aside (or is in the way): the service's answer
        // will do, but the user learns where the file went.
        present(failure, Failure::notice);
        co_return;
    }
    if (!stored || m_token != token)
        co_return;
    if (stored->account != LastStateStore::accountKey(token)) {
        // Another account's mail has no place on this one's screens.
        forgetLastState();
        co_return;
    }
    // Anything the service has answered meanwhile is newer than the file.
    if (m_stateApplied != applied || m_state)
        co_return;

    MailState state = std::move(stored->state);
    const bool sameList = state.status == m_selectedStatus;
    if (sameList) {
        m_listAnswered = true;
    } else {
        // The counts still hold; the rows are another status's.
        state.status = m_selectedStatus;
        state.conversations.clear();
    }
    m_lastLoadedAt = stored->savedAt;
    setStoredStateSavedAt(stored->savedAt);
    Q_EMIT serviceReachabilityChanged();
    const qsizetype rows = state.conversations.size();
    setState(std::move(state));
    releaseMemoryLater(rows);
    if (!m_peopleAnswered)
        setPeople(std::move(stored->people));
    if (sameList && stored->detail && !selectedConversationID()) {
        const QString id = stored->detail->id;
        const bool listed = std::any_of(m_state->conversations.cbegin(), m_state->conversations.cend(),
            [&](const ConversationListItem &c) { return c.id == id; });
        if (listed) {
            setSelectedConversationID(id);
            setDetail(std::move(stored->detail));
        }
    }
    updateLoadStates();
}

void AppModel::saveLastState()
{
    // Only a list the service answered for the status shown is the
    // answered state: after a status switch the rows shown are none until
    // the new list arrives, and a later start would read that as an empty
    // list.
    if (!m_token || !m_state || !m_listAnswered || m_state->status != m_selectedStatus)
        return;
    StoredMailState stored;
    stored.savedAt = m_lastLoadedAt.value_or(now());
    stored.account = LastStateStore::accountKey(*m_token);
    stored.state = *m_state;
    stored.people = m_people;
    if (detail() && selectedConversationID() == detail()->id)
        stored.detail = detail();
    (void)writeLastState(std::move(stored));
}

void AppModel::forgetLastState()
{
    setStoredStateSavedAt(std::nullopt);
    (void)writeLastState(std::nullopt);
}

QCoro::Task<void> AppModel::writeLastState(std::optional<StoredMailState> state)
{
    const qsizetype rows = state ? state->state.conversations.size() : 0;
    ++m_lastStateWrites;
    std::exception_ptr failure;
    std::optional<QString> notDurable;
    try {
        if (state) {
            auto saving = m_lastStateStore->save(std::move(*state));
            notDurable = co_await std::move(saving);
        } else {
            auto removing = m_lastStateStore->remove();
            co_await std::move(removing);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    --m_lastStateWrites;
    releaseMemoryLater(rows);
    if (failure) {
        // Said once: the next reloads would only repeat it.
        if (!m_lastStateFailureShown)
            present(failure, Failure::notice);
        m_lastStateFailureShown = true;
    } else {
        m_lastStateFailureShown = false;
        warnNotDurable(notDurable);
    }
    Q_EMIT lastStateWritten();
}

} // namespace quarn
