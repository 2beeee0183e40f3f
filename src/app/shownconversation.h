#pragma once

#include "model/records.h"

#include <QString>

#include <optional>

namespace quarn {

/// The conversation on screen, as one value: the id the user chose and the
/// detail that has arrived for it. The two differ while a newly chosen
/// conversation loads and after its load failed; the detail in memory is then
/// the one the user left, and nothing may act on it.
///
/// Every command on "this conversation" (filing, the status menu, reply,
/// taking over the AI draft, a triage, Todo and event) asks `current()` or
/// `reason()` here: the model's workflows, the window's command table and
/// the conversation pane read the same rule.
class ShownConversation
{
public:
    enum class Phase {
        /// Nothing is chosen.
        none,
        /// The chosen conversation's detail is on its way.
        loading,
        /// The chosen conversation's detail is on screen.
        shown,
        /// The chosen conversation's last load failed.
        failed,
    };

    /// The conversation the user chose (its row is selected), or none.
    [[nodiscard]] const std::optional<QString> &selectedID() const { return m_selectedID; }
    /// The last detail that arrived: while another conversation loads, the
    /// one the user has left. Commands use `current()`.
    [[nodiscard]] const std::optional<ConversationDetail> &detail() const { return m_detail; }
    [[nodiscard]] Phase phase() const;
    /// The chosen conversation's detail while it is on screen, else nullptr.
    [[nodiscard]] const ConversationDetail *current() const;
    /// Whether conversation `id` is the one on screen.
    [[nodiscard]] bool isCurrent(const QString &id) const;
    /// Why a command on the shown conversation cannot act now; empty when
    /// it can.
    [[nodiscard]] QString reason() const;
    /// Whether choosing `id` (a click on its row, a key) has to load it: not
    /// when it is the chosen one and is shown or on its way.
    [[nodiscard]] bool needsOpening(const QString &id) const;

    /// Chooses `id`, or nothing. The detail in memory stays until another
    /// one arrives (see `detail()`).
    void select(std::optional<QString> id);
    void setDetail(std::optional<ConversationDetail> detail);
    /// The load of the chosen conversation failed (or, with false, runs again).
    void setFailed(bool failed);

    /// Why nothing can act while nothing is chosen.
    static const QString kNothingShown;
    static const QString kLoading;
    static const QString kFailed;

private:
    std::optional<QString> m_selectedID;
    std::optional<ConversationDetail> m_detail;
    /// The conversation whose last load failed while it was chosen.
    std::optional<QString> m_failedID;
};

} // namespace quarn
