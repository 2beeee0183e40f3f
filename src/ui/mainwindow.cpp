#include "ui/mainwindow.h"

#include "app/appcommands.h"
#include "app/appmodel.h"
#include "app/composesession.h"
#include "app/mailsignaturesetting.h"
#include "app/notificationsetting.h"
#include "app/setuprules.h"
#include "platform/desktopappearance.h"
#include "platform/rendering.h"
#include "quarn/config.h"
#include "ui/colorscheme.h"
#include "ui/commandtable.h"
#include "ui/keyboardguard.h"
#include "ui/offlinenetwork.h"
#include "ui/screenrules.h"
#include "ui/symbols.h"

#include <QProcessEnvironment>
#include <QQmlApplicationEngine>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>
#include <QWindow>

#include <chrono>
#include <memory>
#include <utility>

using namespace Qt::StringLiterals;

// Generated with the Quarn.Ui module: registers its C++ types. A static
// library's registration is only linked in when something calls it.
void qml_register_types_Quarn_Ui();

namespace quarn::ui {

namespace {

/// How long a shown window that is not on screen (minimised, say) waits to
/// start the model, and how much longer one that is waits for its first
/// frame before starting it anyway.
constexpr std::chrono::milliseconds kUnexposedStart { 500 };
constexpr std::chrono::milliseconds kUndrawnStart { 4500 };

class FirstExposure : public QObject
{
public:
    FirstExposure(QWindow &window, std::function<void()> then)
        : QObject(&window)
        , m_then(std::move(then))
    {
        window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Expose && static_cast<QWindow *>(watched)->isExposed()) {
            watched->removeEventFilter(this);
            const std::function<void()> then = std::move(m_then);
            deleteLater();
            then();
        }
        return false;
    }

private:
    std::function<void()> m_then;
};

} // namespace

void whenFirstExposed(QWindow &window, std::function<void()> then)
{
    if (window.isExposed())
        then();
    else
        new FirstExposure(window, std::move(then));
}

bool prefersSoftwareRenderer(const QProcessEnvironment &environment, bool hasRenderNode)
{
    // An empty value chooses nothing, as Qt reads it.
    for (const char *choice : { "QT_QUICK_BACKEND", "QSG_RHI_BACKEND" }) {
        if (!environment.value(QString::fromLatin1(choice)).isEmpty())
            return false;
    }
    return !hasRenderNode;
}

void chooseRenderer()
{
    if (prefersSoftwareRenderer(QProcessEnvironment::systemEnvironment(), platform::hasHardwareRenderNode()))
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

void registerScreenTypes()
{
    static const bool registered = [] {
        qmlRegisterType<ComposeSession>("Quarn.Rules", 1, 0, "ComposeSession");
        // One signature per engine: the settings window and every compose
        // window of that engine share it, so an edit shows everywhere at once.
        qmlRegisterSingletonType<MailSignatureSetting>("Quarn.Rules", 1, 0, "MailSignature",
            [](QQmlEngine *, QJSEngine *) -> QObject * { return new MailSignatureSetting; });
        qmlRegisterSingletonType<NotificationSetting>("Quarn.Rules", 1, 0, "NotificationSetting",
            [](QQmlEngine *, QJSEngine *) -> QObject * { return new NotificationSetting; });
        qmlRegisterSingletonType<SetupRules>(
            "Quarn.Rules", 1, 0, "SetupRules", [](QQmlEngine *, QJSEngine *) -> QObject * { return new SetupRules; });
        qml_register_types_Quarn_Ui();
        return true;
    }();
    (void)registered;
}

QQuickWindow *loadMainWindow(QQmlApplicationEngine &engine, AppModel &model, AppCommands &commands)
{
    ensureIconTheme();
    registerScreenRules();
    // One look on every desktop, unless the user chose a style. The style
    // can only be chosen before the first window of the process loads.
    static const bool styleChosen = [] {
        if (qEnvironmentVariableIsEmpty("QT_QUICK_CONTROLS_STYLE"))
            QQuickStyle::setStyle(u"Fusion"_s);
        return true;
    }();
    (void)styleChosen;
    // The desktop's light or dark choice, followed while the program runs.
    followColorScheme(platform::desktopAppearance());
    registerScreenTypes();
    // Text from outside can hold markup that names remote images; should a
    // screen ever interpret it, nothing is fetched (a sender would learn when
    // and where the mail was read).
    if (!engine.networkAccessManagerFactory())
        installOfflineNetwork(engine);
    engine.addImportPath(u"qrc:/qt/qml"_s);
    engine.addImageProvider(u"symbol"_s, new SymbolImageProvider);
    // The window's commands: its menus, keys, palette and shortcut sheet.
    auto *table = new CommandTable(model, commands, &engine);
    engine.setInitialProperties({
        { u"appModel"_s, QVariant::fromValue<QObject *>(&model) },
        { u"commands"_s, QVariant::fromValue<QObject *>(&commands) },
        { u"commandTable"_s, QVariant::fromValue<QObject *>(table) },
        { u"mailDomain"_s, QString::fromUtf8(config::kMailDomain) },
    });
    engine.load(QUrl(u"qrc:/qt/qml/Quarn/Ui/Main.qml"_s));
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
    if (!window)
        return nullptr;
    new KeyboardGuard(*window, *table);
    // The model starts once the first frame is on screen: reading the token,
    // the kept state and the first answers on the main thread before that
    // frame would leave the mapped window black meanwhile.
    struct Start
    {
        bool done = false;
        QMetaObject::Connection onFrame;
    };
    const auto state = std::make_shared<Start>();
    const auto start = [&commands, state] {
        if (std::exchange(state->done, true))
            return;
        QObject::disconnect(state->onFrame);
        commands.windowShown();
    };
    state->onFrame = QObject::connect(window, &QQuickWindow::frameSwapped, &commands, start, Qt::QueuedConnection);
    QObject::connect(window, &QWindow::visibleChanged, &commands, [start, window](bool visible) {
        if (!visible)
            return;
        QTimer::singleShot(kUnexposedStart, window, [start, window] {
            if (window->isExposed())
                QTimer::singleShot(kUndrawnStart, window, start);
            else
                start();
        });
    });
    window->show();
    return window;
}

} // namespace quarn::ui
