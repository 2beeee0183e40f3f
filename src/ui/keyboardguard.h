#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <chrono>

class QKeyEvent;
class QQuickItem;
class QQuickWindow;

namespace quarn::ui {

class CommandTable;

/// Keeps the window's single keys from acting on what the user did not
/// mean, whatever part of the window has the focus:
///
/// - a key of a command that cannot run now does nothing but say why (the
///   table's hint);
/// - when the item with the focus is hidden or disabled (its conversation
///   left the list, a pane was replaced), the table asks the screens to put
///   the focus on the visible list (`CommandTable::focusStranded`);
/// - for a moment after the focus left a text field by anything but the
///   user's own key or click (a hidden reply box, a finished request), keys
///   without Ctrl or Alt are swallowed: letters typed on into a field that
///   went away never turn into commands.
///
/// Lives as long as the window (its child).
class KeyboardGuard : public QObject
{
    Q_OBJECT

public:
    /// How long keys are swallowed after the focus left a text field by itself.
    static constexpr std::chrono::milliseconds kQuietTime = std::chrono::milliseconds(1000);

    KeyboardGuard(QQuickWindow &window, CommandTable &table);
    ~KeyboardGuard() override;

    /// Whether `item` takes typed text (an editable text field or area).
    [[nodiscard]] static bool isTextField(const QQuickItem *item);
    /// Whether keys are being swallowed now.
    [[nodiscard]] bool isQuiet() const;
    /// Whether a key or a click of the user is being handled right now (in
    /// this turn of the event loop): what changes now is the user's doing.
    [[nodiscard]] bool isHandlingInput() const { return m_handlingInput; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void focusChanged();
    void checkStranded();
    /// Asks the screens, a turn later, to put the focus somewhere visible
    /// unless it is there by then.
    void reportStranded();
    [[nodiscard]] bool isUsable(const QQuickItem *item) const;
    /// Whether `object` is this window or one of its items.
    [[nodiscard]] bool isInWindow(QObject *object) const;
    [[nodiscard]] bool isUserInputNow() const;
    void noteInput();

    QQuickWindow &m_window;
    CommandTable &m_table;
    QPointer<QQuickItem> m_focus;
    bool m_focusWasText = false;
    bool m_handlingInput = false;
    QElapsedTimer m_sinceInput;
    QElapsedTimer m_quietSince;
    bool m_quiet = false;
    /// The stranded focus was reported and the screens have not moved it yet.
    bool m_strandedReported = false;
    /// The window is being destroyed (its items go after it).
    bool m_windowGone = false;
};

} // namespace quarn::ui
