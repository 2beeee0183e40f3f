#include "ui/keyboardguard.h"

#include "ui/commandtable.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

namespace quarn::ui {

namespace {

/// A key event counts as the user's own input this long after it came: the
/// screens move the focus for a key a turn of the event loop later.
constexpr qint64 kInputEchoMs = 150;

/// Keys that act without Ctrl, Alt or Meta (letters, digits, the arrows,
/// Enter, Space...); Tab, Escape and the modifiers themselves are not among
/// them.
bool isSingleKey(const QKeyEvent &event)
{
    if (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return false;
    switch (event.key()) {
    case Qt::Key_Tab:
    case Qt::Key_Backtab:
    case Qt::Key_Escape:
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
    case Qt::Key_AltGr:
    case Qt::Key_CapsLock:
    case Qt::Key_unknown:
        return false;
    default:
        return true;
    }
}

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
    m_table.setKeyboardGuard(this);
    connect(&m_window, &QQuickWindow::activeFocusItemChanged, this, &KeyboardGuard::focusChanged);
    // The window's items go after the window has stopped being a window: the
    // focus changes of its teardown are nobody's to report.
    connect(&m_window, &QObject::destroyed, this, [this] {
        m_windowGone = true;
        if (m_focus)
            disconnect(m_focus, nullptr, this, nullptr);
        m_focus = nullptr;
    });
    focusChanged();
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

bool KeyboardGuard::isQuiet() const
{
    return m_quiet && m_quietSince.isValid() && m_quietSince.elapsed() < kQuietTime.count();
}

bool KeyboardGuard::isInWindow(QObject *object) const
{
    if (object == &m_window)
        return true;
    const auto *item = qobject_cast<QQuickItem *>(object);
    return item && item->window() == &m_window;
}

void KeyboardGuard::noteInput()
{
    m_sinceInput.start();
    if (m_handlingInput)
        return;
    m_handlingInput = true;
    // Posted now, it runs once the event that is being handled is done.
    QTimer::singleShot(0, this, [this] { m_handlingInput = false; });
}

bool KeyboardGuard::isUserInputNow() const
{
    return m_sinceInput.isValid() && m_sinceInput.elapsed() < kInputEchoMs;
}

void KeyboardGuard::focusChanged()
{
    if (m_windowGone)
        return;
    QQuickItem *now = m_window.activeFocusItem();
    // The item that had the focus went away under it (hidden, disabled or
    // gone), which is never the user's doing.
    const bool lost = m_focusWasText && (!m_focus || !m_focus->isVisible() || !m_focus->isEnabled());
    if (m_focusWasText && !isTextField(now) && (lost || !isUserInputNow())) {
        m_quiet = true;
        m_quietSince.start();
    }
    if (m_focus)
        disconnect(m_focus, nullptr, this, nullptr);
    m_focus = now;
    m_focusWasText = isTextField(now);
    m_strandedReported = false;
    if (now) {
        connect(now, &QQuickItem::visibleChanged, this, &KeyboardGuard::checkStranded);
        connect(now, &QQuickItem::enabledChanged, this, &KeyboardGuard::checkStranded);
        connect(now, &QObject::destroyed, this, &KeyboardGuard::checkStranded);
    }
    // (No item at all is also what a window that lost the keyboard to another
    // one has: that is not stranded.)
    if (lost || (now && !isUsable(now)))
        reportStranded();
}

bool KeyboardGuard::isUsable(const QQuickItem *item) const
{
    return item && item != m_window.contentItem() && item->isVisible() && item->isEnabled();
}

void KeyboardGuard::checkStranded()
{
    if (m_windowGone || m_strandedReported || isUsable(m_focus))
        return;
    if (m_focusWasText) {
        m_quiet = true;
        m_quietSince.start();
    }
    reportStranded();
}

void KeyboardGuard::reportStranded()
{
    m_strandedReported = true;
    // A turn later: the screens finish the change that hid the item first,
    // and a focus they placed themselves meanwhile stays.
    QTimer::singleShot(0, this, [this] {
        if (!m_windowGone && !isUsable(m_window.activeFocusItem()))
            Q_EMIT m_table.focusStranded();
    });
}

bool KeyboardGuard::eventFilter(QObject *watched, QEvent *event)
{
    if (m_windowGone)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::TouchBegin:
        if (watched == &m_window)
            noteInput();
        return false;
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
        break;
    default:
        return false;
    }
    if (!isInWindow(watched))
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    QQuickItem *focus = m_window.activeFocusItem();
    const bool atWindow = watched == &m_window;
    // A shortcut runs within its ShortcutOverride, before any KeyPress.
    if (atWindow || event->type() == QEvent::ShortcutOverride)
        noteInput();
    // Text is text; sheets and menus keep their own keys.
    if (isTextField(focus) || isInPopup(focus))
        return false;
    if (isQuiet() && isSingleKey(*key)) {
        event->accept();
        return true;
    }
    // A command that cannot run now: its key says why instead of falling
    // through to whatever has the focus.
    Command *refused = m_table.refusedCommand(sequenceOf(*key));
    if (!refused)
        return false;
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    if (!atWindow)
        return false;
    m_table.explainRefusal(*refused);
    return true;
}

} // namespace quarn::ui
