#include "ui/keyboardguard.h"

#include "ui/commandtable.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>

namespace quarn::ui {

namespace {

/// Whether `item` lies in a popup (a sheet, the palette, a menu): those
/// handle their own keys.
bool isInPopup(const QQuickItem *item)
{
    for (const QQuickItem *p = item; p; p = p->parentItem()) {
        if (p->inherits("QQuickPopupItem") || p->inherits("QQuickOverlay"))
            return true;
    }
    return false;
}

QKeySequence sequenceOf(const QKeyEvent &event)
{
    const Qt::KeyboardModifiers modifiers = event.modifiers() & ~Qt::KeypadModifier;
    return QKeySequence(QKeyCombination(modifiers, Qt::Key(event.key())));
}

} // namespace

KeyboardGuard::KeyboardGuard(QQuickWindow &window, CommandTable &table)
    : QObject(&window)
    , m_window(window)
    , m_table(table)
{
    QCoreApplication::instance()->installEventFilter(this);
}

KeyboardGuard::~KeyboardGuard()
{
    if (QCoreApplication *application = QCoreApplication::instance())
        application->removeEventFilter(this);
}

bool KeyboardGuard::isTextField(const QQuickItem *item)
{
    if (!item || !(item->inherits("QQuickTextInput") || item->inherits("QQuickTextEdit")))
        return false;
    return !item->property("readOnly").toBool();
}

bool KeyboardGuard::isInWindow(QObject *object) const
{
    if (object == &m_window)
        return true;
    const auto *item = qobject_cast<QQuickItem *>(object);
    return item && item->window() == &m_window;
}

bool KeyboardGuard::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress && event->type() != QEvent::ShortcutOverride)
        return false;
    if (!isInWindow(watched))
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    QQuickItem *focus = m_window.activeFocusItem();
    // Text is text; sheets and menus keep their own keys.
    if (isTextField(focus) || isInPopup(focus))
        return false;
    // A command that cannot run now: its key says why instead of falling
    // through to whatever has the focus.
    Command *refused = m_table.refusedCommand(sequenceOf(*key));
    if (!refused)
        return false;
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    if (watched != &m_window)
        return false;
    m_table.explainRefusal(*refused);
    return true;
}

} // namespace quarn::ui
