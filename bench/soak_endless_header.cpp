// Soak of the real application against a service that never finishes an
// answer: a stand-in on the local preset's origin (127.0.0.1:8787) answers
// every GET /api/state with a header line that never ends, sent as fast as
// the application takes it, and anything else with 404. The application runs
// with its background reload every few seconds (QUARN_REFRESH_INTERVAL_MS)
// for a few minutes, on the offscreen platform, in folders of its own.
//
// Reported for the application's process, once its start-up has settled and
// again at the end: threads, open descriptors, resident memory, and the CPU
// it used over the ten seconds before (in cores); then how long it takes to
// quit on SIGTERM.
//
//     build/local/bench/soak_endless_header [seconds = 180] [reload ms = 5000]
//
// The port must be free (no reference service running on it). Everything
// stays on loopback, and the run ends by itself.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <optional>

#include <csignal>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

constexpr quint16 kServicePort = 8787;
constexpr int kSettleSeconds = 10;
constexpr int kCpuWindowSeconds = 10;

[[noreturn]] void fail(const QString &what)
{
    std::fprintf(stderr, "soak_endless_header: %s\n", qPrintable(what));
    std::exit(1);
}

/// The stand-in service.
class EndlessHeaderService : public QObject
{
public:
    EndlessHeaderService()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                serve(socket);
        });
        if (!m_server.listen(QHostAddress::LocalHost, kServicePort))
            fail(u"port %1 is taken: %2"_s.arg(kServicePort).arg(m_server.errorString()));
    }

    [[nodiscard]] int stateRequests() const { return m_stateRequests; }

private:
    void serve(QTcpSocket *socket)
    {
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
            const QByteArray request = socket->readAll();
            if (socket->property("answered").toBool())
                return;
            socket->setProperty("answered", true);
            if (!request.startsWith("GET /api/state")) {
                socket->write("HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 21\r\n"
                              "Connection: close\r\n\r\n{\"error\":\"not_found\"}");
                socket->disconnectFromHost();
                return;
            }
            ++m_stateRequests;
            socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-Endless: ");
            static const QByteArray filler(64 * 1024, 'a');
            const auto flood = [socket] {
                // Never more queued than the client takes.
                while (socket->state() == QAbstractSocket::ConnectedState && socket->bytesToWrite() < (1 << 20))
                    socket->write(filler);
            };
            connect(socket, &QTcpSocket::bytesWritten, socket, flood);
            flood();
        });
    }

    QTcpServer m_server;
    int m_stateRequests = 0;
};

struct Sample
{
    int threads = 0;
    int descriptors = 0;
    double residentMiB = 0;
    double cpuSeconds = 0;
};

int entries(const QString &folder)
{
    return int(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System).size());
}

Sample sample(qint64 pid)
{
    Sample s;
    const QString proc = u"/proc/%1"_s.arg(pid);
    s.threads = entries(proc + u"/task"_s);
    s.descriptors = entries(proc + u"/fd"_s);
    QFile status(proc + u"/status"_s);
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                s.residentMiB = line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
        }
    }
    QFile stat(proc + u"/stat"_s);
    if (stat.open(QIODevice::ReadOnly)) {
        // Fields after the command name (which may hold spaces): state is
        // the 3rd, utime the 14th and stime the 15th of the whole line.
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        const double ticks = double(::sysconf(_SC_CLK_TCK));
        s.cpuSeconds = (fields.value(11).toDouble() + fields.value(12).toDouble()) / ticks;
    }
    return s;
}

/// Waits `seconds` with the event loop running (the stand-in serves meanwhile).
void pause(int seconds)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < seconds * 1000LL)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
}

/// A sample, with the CPU used over the window before it (in cores).
std::pair<Sample, double> measure(qint64 pid)
{
    const Sample before = sample(pid);
    pause(kCpuWindowSeconds);
    const Sample after = sample(pid);
    return { after, (after.cpuSeconds - before.cpuSeconds) / kCpuWindowSeconds };
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int seconds = args.size() > 1 ? args.at(1).toInt() : 180;
    const int reloadMs = args.size() > 2 ? args.at(2).toInt() : 5000;
    if (seconds < 2 * (kSettleSeconds + kCpuWindowSeconds) || reloadMs < 100)
        fail(u"usage: soak_endless_header [seconds >= 40] [reload ms >= 100]"_s);

    QTemporaryDir root;
    if (!root.isValid())
        fail(u"no temporary folder"_s);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &name : { u"data"_s, u"config"_s, u"cache"_s, u"runtime"_s })
        QDir(root.path()).mkpath(name);
    QFile::setPermissions(root.filePath(u"runtime"_s), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(u"HOME"_s, root.path());
    env.insert(u"XDG_DATA_HOME"_s, root.filePath(u"data"_s));
    env.insert(u"XDG_CONFIG_HOME"_s, root.filePath(u"config"_s));
    env.insert(u"XDG_CACHE_HOME"_s, root.filePath(u"cache"_s));
    env.insert(u"XDG_RUNTIME_DIR"_s, root.filePath(u"runtime"_s));
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    env.insert(u"QUARN_REFRESH_INTERVAL_MS"_s, QString::number(reloadMs));
    // Not the desktop's session bus: nothing is announced anywhere.
    env.insert(u"DBUS_SESSION_BUS_ADDRESS"_s, u"unix:path=%1/no-bus"_s.arg(root.path()));

    QProcess provision;
    provision.setProcessEnvironment(env);
    provision.start(QStringLiteral(QUARN_APP_BINARY), { u"--provision-token"_s });
    provision.write("tok_mail_" + QByteArray(43, 's') + '\n');
    provision.closeWriteChannel();
    if (!provision.waitForFinished(30'000) || provision.exitCode() != 0)
        fail(u"provisioning a token failed"_s);

    EndlessHeaderService service;
    QProcess client;
    client.setProcessEnvironment(env);
    client.setStandardOutputFile(QProcess::nullDevice());
    client.setStandardErrorFile(QProcess::nullDevice());
    client.start(QStringLiteral(QUARN_APP_BINARY), {});
    if (!client.waitForStarted(30'000))
        fail(u"the application did not start"_s);
    const qint64 pid = client.processId();

    pause(kSettleSeconds);
    const auto [start, startCpu] = measure(pid);
    pause(seconds - 2 * (kSettleSeconds + kCpuWindowSeconds));
    const auto [end, endCpu] = measure(pid);
    if (client.state() != QProcess::Running)
        fail(u"the application ended by itself"_s);

    QElapsedTimer quitting;
    quitting.start();
    ::kill(pid_t(pid), SIGTERM);
    bool quit = false;
    while (!quit && quitting.elapsed() < 60'000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        quit = client.waitForFinished(20);
    }
    const double quitSeconds = quitting.elapsed() / 1000.0;
    if (!quit)
        client.kill();

    std::printf("soak: %d s against an endless header line, reload every %d ms, %d state requests\n", seconds, reloadMs,
        service.stateRequests());
    std::printf("%-6s %8s %12s %14s %12s\n", "", "threads", "descriptors", "memory (MiB)", "CPU (cores)");
    std::printf(
        "%-6s %8d %12d %14.1f %12.2f\n", "start", start.threads, start.descriptors, start.residentMiB, startCpu);
    std::printf("%-6s %8d %12d %14.1f %12.2f\n", "end", end.threads, end.descriptors, end.residentMiB, endCpu);
    std::printf(quit ? "quit: %.2f s\n" : "quit: none within %.0f s (killed)\n", quitSeconds);
    return 0;
}
