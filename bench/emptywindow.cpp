// The baseline of the start-up benchmark: the QML engine and an empty window
// of the application's size, drawn by the renderer the application would
// choose here, which says on standard error when it is first exposed
// ("startup mapped <ms>") and when its first frame is on screen ("startup
// first-frame <ms>"), in milliseconds since the application object was made.
#include "ui/mainwindow.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <cstdio>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QElapsedTimer clock;
    clock.start();
    const auto tell = [&clock](const char *event) {
        std::fprintf(stderr, "startup %s %lld\n", event, static_cast<long long>(clock.elapsed()));
        std::fflush(stderr);
    };
    quarn::ui::chooseRenderer();
    QQmlApplicationEngine engine;
    engine.loadData("import QtQuick\nWindow { width: 1240; height: 780; visible: true }\n");
    auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
    if (!window)
        return 1;
    quarn::ui::whenFirstExposed(*window, [tell] { tell("mapped"); });
    bool told = false;
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [&told, tell] {
            if (told)
                return;
            told = true;
            tell("first-frame");
        },
        Qt::QueuedConnection);
    return QGuiApplication::exec();
}
