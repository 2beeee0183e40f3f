#pragma once

#include <QObject>

class QQuickItem;
class QQuickWindow;

namespace quarn::ui {

class CommandTable;

/// Keeps the window's single keys from acting on what the user did not
/// mean, whatever part of the window has the focus: a key of a command that
/// cannot run now does nothing but say why (the table's hint).
///
/// Lives as long as the window (its child).
class KeyboardGuard : public QObject
{
    Q_OBJECT

public:
    KeyboardGuard(QQuickWindow &window, CommandTable &table);
    ~KeyboardGuard() override;

    /// Whether `item` takes typed text (an editable text field or area).
    [[nodiscard]] static bool isTextField(const QQuickItem *item);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    /// Whether `object` is this window or one of its items.
    [[nodiscard]] bool isInWindow(QObject *object) const;

    QQuickWindow &m_window;
    CommandTable &m_table;
};

} // namespace quarn::ui
