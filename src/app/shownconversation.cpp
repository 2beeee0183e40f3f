/*
 * Derives the on-screen phase from three stored values: the chosen id, the last detail that
 * arrived and the id whose load failed. The phase is never stored, so select, setDetail and
 * setFailed may come in any order; a failure mark only counts while its id is the chosen one.
 */
#include "app/shownconversation.h"

using namespace Qt::StringLiterals;

namespace quarn {

const QString ShownConversation::kNothingShown = u"Conversationが開かれていません"_s;
const QString ShownConversation::kLoading = u"Conversationを読み込んでいます"_s;
const QString ShownConversation::kFailed = u"Conversationを読み込めませんでした"_s;

ShownConversation::Phase ShownConversation::phase() const
{
    if (!m_selectedID)
        return Phase::none;
    if (m_detail && m_detail->id == *m_selectedID)
        return Phase::shown;
    // A failure recorded for an earlier choice does not match, so a newly chosen id reads as
    // loading.
    return m_failedID == m_selectedID ? Phase::failed : Phase::loading;
}

const ConversationDetail *ShownConversation::current() const
{
    return phase() == Phase::shown ? &*m_detail : nullptr;
}

bool ShownConversation::isCurrent(const QString &id) const
{
    const ConversationDetail *shown = current();
    return shown && shown->id == id;
}

QString ShownConversation::reason() const
{
    switch (phase()) {
    case Phase::none:
        return kNothingShown;
    case Phase::loading:
        return kLoading;
    case Phase::failed:
        return kFailed;
    case Phase::shown:
        break;
    }
    return {};
}

bool ShownConversation::needsOpening(const QString &id) const
{
    // Choosing the row already loading or shown needs nothing; a failed one is loaded again.
    return m_selectedID != id || phase() == Phase::failed;
}

void ShownConversation::select(std::optional<QString> id)
{
    m_selectedID = std::move(id);
}

void ShownConversation::setDetail(std::optional<ConversationDetail> detail)
{
    m_detail = std::move(detail);
}

void ShownConversation::setFailed(bool failed)
{
    if (failed)
        m_failedID = m_selectedID;
    else
        m_failedID.reset();
}

} // namespace quarn
