// Start-up of the real application: from starting its process to the first
// frame that shows conversations, against the reference service with its
// demo mailbox on loopback and an AI conversation file of 100 conversations;
// then again with 10,000 more conversations in the list shown at start. The
// baseline, measured in the same iteration, is the start of an empty Qt Quick
// window to its first frame. Both run on the offscreen platform, and again on
// the X server of DISPLAY when there is one (such as Xvfb); there with the
// renderer the application chooses itself and (demo mailbox) with OpenGL
// forced (on a machine without a GPU, a software rasterizer).
//
// Cold: every start gets a new, empty cache folder (XDG_CACHE_HOME), so that
// neither Mesa's nor Qt's shader cache helps, and no state kept from an
// earlier start, as on a new user's first start. Warm: the same cache folder,
// filled by one start before the timed ones, and the state the start before
// kept.
//
// Beside start -> list: each program's time from its window's first exposure
// (the window is mapped) to its first frame (what is black until then), and
// the resident memory when the list is shown; with the large mailbox, how much
// more than with the demo one.
//
// The application learns nothing from the benchmark but QUARN_TRACE_STARTUP,
// which makes it say on standard error when its window is mapped, when its
// first frame and when its first list are on screen; it reaches the service at
// the origin it was built for (http://127.0.0.1:8787 in the local preset), so
// that port must be free.
#include "ai/aiconversationstore.h"
#include "core/blocking.h"
#include "seeding.h"
#include "support/referenceservice.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>

using namespace Qt::StringLiterals;
using namespace quarn;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kServicePort = 8787;
constexpr auto kPatience = std::chrono::seconds(30);
constexpr int kLargeMailbox = 10'000;
/// How long after its start-up's loading the application's memory is read:
/// what that work let go is given back to the system a second after it rests.
constexpr unsigned long kSettling = 2000;

[[noreturn]] void fail(const QString &what)
{
    std::fprintf(stderr, "bench_startup: %s\n", qPrintable(what));
    std::abort();
}

double milliseconds(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

/// Waits until `process` has written `marker` to standard error; answers
/// when that was seen, or nothing if it ended or took longer than kPatience.
/// What it wrote until then is added to `seen` (which may hold it already).
std::optional<Clock::time_point> awaitMarker(QProcess &process, const QByteArray &marker, QByteArray &seen)
{
    const auto deadline = Clock::now() + kPatience;
    if (seen.contains(marker))
        return Clock::now();
    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!process.waitForReadyRead(int(std::max<qint64>(left.count(), 1)))) {
            if (process.state() != QProcess::Running)
                return std::nullopt;
            continue;
        }
        seen += process.readAllStandardError();
        if (seen.contains(marker))
            return Clock::now();
    }
    return std::nullopt;
}

/// The milliseconds a program said with "startup <event> <ms>" in `said`.
std::optional<double> toldAt(const QByteArray &said, const QByteArray &event)
{
    const QByteArray key = "startup " + event + ' ';
    for (const QByteArray &line : said.split('\n')) {
        const qsizetype at = line.indexOf(key);
        if (at < 0)
            continue;
        bool ok = false;
        const double ms = line.mid(at + key.size()).trimmed().toDouble(&ok);
        if (ok)
            return ms;
    }
    return std::nullopt;
}

void stop(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

struct Fixture
{
    // The demo mailbox, at the origin the application was built for.
    test::ReferenceService service { test::ReferenceService::Data::Demo };
    QTemporaryDir root;
    QString dataHome;
    int runs = 0;
    bool largeMailbox = false;
    /// The application's resident memory with the demo mailbox, by renderer
    /// and cache (for the large mailbox's runs to compare with).
    QHash<QString, double> demoResidentMiB;

    Fixture()
    {
        service.setServeArguments({ u"--port"_s, QString::number(kServicePort) });
        if (!service.start())
            fail(service.errorString() + u" (is port %1 taken?)"_s.arg(kServicePort));

        dataHome = root.filePath(u"data"_s);
        QDir().mkpath(dataHome);
        QProcess provision;
        provision.setProcessEnvironment(environment(u"provision"_s, u"offscreen"_s, u"cache-provision"_s));
        provision.start(QStringLiteral(QUARN_APP_BINARY), { u"--provision-token"_s });
        provision.write(service.token().toUtf8() + '\n');
        provision.closeWriteChannel();
        if (!provision.waitForFinished(30'000) || provision.exitCode() != 0)
            fail(u"provisioning the demo token failed: "_s + QString::fromUtf8(provision.readAllStandardError()));

        QList<AIConversation> conversations;
        for (int c = 0; c < 100; ++c) {
            AIConversation conversation;
            conversation.id = u"ai_%1"_s.arg(c);
            conversation.title = u"相談 %1"_s.arg(c);
            conversation.createdAt = 1'700'000'000'000 + c;
            conversation.updatedAt = conversation.createdAt;
            for (int m = 0; m < 20; ++m) {
                conversation.messages.append(
                    { u"m_%1_%2"_s.arg(c).arg(m), m % 2 ? AIChatRole::assistant : AIChatRole::user,
                        u"来週の打ち合わせの資料について、要点を三つにまとめてください。 (%1)"_s.arg(m),
                        conversation.createdAt + m });
            }
            conversations.append(conversation);
        }
        const QString supportFolder = QDir(dataHome).canonicalPath() + u"/Quarn Mail"_s;
        QDir().mkpath(supportFolder);
        AIConversationStore store(supportFolder + u"/ai-conversations.json"_s);
        blockOn(store.save(conversations), kPatience);
    }

    /// Adds 10,000 needs-you conversations (the list shown at start) to
    /// the demo mailbox, once.
    void addLargeMailbox()
    {
        if (largeMailbox)
            return;
        const std::string error = bench::seedConversations(
            QFile::encodeName(service.databasePath()).toStdString(), "needs_you", kLargeMailbox);
        if (!error.empty())
            fail(QString::fromStdString(error));
        largeMailbox = true;
    }

    [[nodiscard]] QString lastStateFile() const { return dataHome + u"/Quarn Mail/last-state.json"_s; }

    /// Removes what the application kept of its last state.
    void forgetLastState()
    {
        if (QFile::exists(lastStateFile()) && !QFile::remove(lastStateFile()))
            fail(u"cannot remove "_s + lastStateFile());
    }

    /// Waits until the application has kept its last state (it writes the
    /// file off the main thread once the first list has answered).
    [[nodiscard]] bool awaitLastState() const
    {
        const auto deadline = Clock::now() + kPatience;
        while (!QFile::exists(lastStateFile())) {
            if (Clock::now() > deadline)
                return false;
            QThread::msleep(20);
        }
        return true;
    }

    /// The application's environment: its own data and runtime folders and
    /// home (so no installed Codex CLI is found), the platform, and the cache
    /// folder `cache` (under the fixture's root).
    QProcessEnvironment environment(const QString &run, const QString &platform, const QString &cache)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString runtime = root.filePath(u"runtime-"_s + run);
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        env.insert(u"XDG_DATA_HOME"_s, dataHome);
        env.insert(u"XDG_RUNTIME_DIR"_s, runtime);
        env.insert(u"HOME"_s, root.path());
        env.insert(u"QT_QPA_PLATFORM"_s, platform);
        env.insert(u"XDG_CACHE_HOME"_s, root.filePath(cache));
        // The renderer is the application's own choice unless a run forces it.
        env.remove(u"QT_QUICK_BACKEND"_s);
        env.remove(u"QSG_RHI_BACKEND"_s);
        return env;
    }
};

Fixture &fixture()
{
    static Fixture f;
    return f;
}

/// Resident memory of the process `pid` in MiB (0 when it cannot be read).
double residentMiB(qint64 pid)
{
    QFile status(u"/proc/%1/status"_s.arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

struct Start
{
    double ms = 0;
    /// When the marker was seen, or once the program said `settled` (and a
    /// moment after) when it is given.
    double residentMiB = 0;
    double mapToPaintMs = 0; ///< from the window's first exposure to its first frame
};

/// Starts `program` and answers how long until it wrote `marker`; calls
/// `thenWhileRunning`, when given, before the program is stopped.
Start timeToMarker(const QString &program, const QStringList &arguments, const QProcessEnvironment &env,
    const QByteArray &marker, benchmark::State &state, const QByteArray &settled = {},
    const std::function<void()> &thenWhileRunning = {})
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setReadChannel(QProcess::StandardError);
    const auto started = Clock::now();
    process.start(program, arguments);
    QByteArray said;
    const std::optional<Clock::time_point> seen = awaitMarker(process, marker, said);
    // Memory is measured once the work of the start (and what it wrote
    // behind) is over, not at a peak on the way.
    const bool settledToo = seen && (settled.isEmpty() || awaitMarker(process, settled, said));
    if (!settled.isEmpty() && settledToo)
        QThread::msleep(kSettling);
    const double resident = settledToo ? residentMiB(process.processId()) : 0;
    if (seen && thenWhileRunning)
        thenWhileRunning();
    stop(process);
    const std::optional<double> mapped = toldAt(said, "mapped");
    const std::optional<double> painted = toldAt(said, "first-frame");
    if (!seen || !settledToo || !mapped || !painted) {
        state.SkipWithError(qPrintable(u"%1 never said \"%2\" (with when it was mapped and first painted)"_s.arg(
            program, QString::fromUtf8(marker))));
        return {};
    }
    return { milliseconds(*seen - started), resident, *painted - *mapped };
}

/// The platform of the run: the offscreen one (0), or the X server of
/// DISPLAY (1), where the scene graph draws with OpenGL.
QString platformOf(const benchmark::State &state)
{
    return state.range(0) == 0 ? u"offscreen"_s : u"xcb"_s;
}

void BM_StartUpToFirstList(benchmark::State &state)
{
    const QString platform = platformOf(state);
    const bool warm = state.range(1) == 1;
    const bool openGL = state.range(2) == 1;
    const bool large = state.range(3) == 1;
    if (platform == u"xcb"_s && qEnvironmentVariableIsEmpty("DISPLAY")) {
        state.SkipWithError("no DISPLAY: start an X server (such as Xvfb) for the xcb run");
        return;
    }
    Fixture &f = fixture();
    if (large)
        f.addLargeMailbox();
    else if (f.largeMailbox)
        fail(u"the demo mailbox's runs must come before the large mailbox's"_s);
    const QString renderer = u"%1-%2"_s.arg(platform).arg(state.range(2));
    const QString series = u"%1-%2-%3"_s.arg(renderer).arg(state.range(1)).arg(state.range(3));
    const auto environmentOf = [&](const QString &who, const QString &run) {
        // Warm: one cache folder per program for the whole series.
        const QString cache = warm ? u"cache-%1-%2"_s.arg(series, who) : u"cache-%1-%2-%3"_s.arg(series, who, run);
        QProcessEnvironment env = f.environment(who + u'-' + series + u'-' + run, platform, cache);
        if (openGL)
            env.insert(u"QSG_RHI_BACKEND"_s, u"opengl"_s);
        if (who == u"app"_s)
            env.insert(u"QUARN_TRACE_STARTUP"_s, u"1"_s);
        return env;
    };
    const QString window = QStringLiteral(QUARN_EMPTY_WINDOW_BINARY);
    const QString app = QStringLiteral(QUARN_APP_BINARY);
    const QByteArray windowMarker = "startup first-frame";
    const QByteArray appMarker = "quarn-mail: startup first-list";
    const QByteArray appLoaded = "quarn-mail: startup loaded";
    // Cold: nothing kept from an earlier start. Warm: the state the last
    // start kept, and filled caches.
    f.forgetLastState();
    if (warm) {
        (void)timeToMarker(window, {}, environmentOf(u"window"_s, u"prime"_s), windowMarker, state);
        (void)timeToMarker(app, {}, environmentOf(u"app"_s, u"prime"_s), appMarker, state, {}, [&] {
            if (!f.awaitLastState())
                state.SkipWithError("the application kept no state for the next start");
        });
    }
    double appTotal = 0;
    double windowTotal = 0;
    double appResident = 0;
    double windowResident = 0;
    double appPaint = 0;
    double windowPaint = 0;
    for (auto _ : state) {
        const QString run = QString::number(++f.runs);
        if (!warm)
            f.forgetLastState();
        else if (!QFile::exists(f.lastStateFile()))
            state.SkipWithError("the state kept for the next start is gone");
        const Start w = timeToMarker(window, {}, environmentOf(u"window"_s, run), windowMarker, state);
        const Start a = timeToMarker(app, {}, environmentOf(u"app"_s, run), appMarker, state, appLoaded);
        windowTotal += w.ms;
        appTotal += a.ms;
        windowResident += w.residentMiB;
        appResident += a.residentMiB;
        windowPaint += w.mapToPaintMs;
        appPaint += a.mapToPaintMs;
        state.SetIterationTime(a.ms / 1e3);
    }
    const auto n = double(state.iterations());
    state.counters["app_ms"] = appTotal / n;
    state.counters["empty_window_ms"] = windowTotal / n;
    state.counters["ratio"] = appTotal / windowTotal;
    state.counters["app_paint_ms"] = appPaint / n;
    state.counters["window_paint_ms"] = windowPaint / n;
    state.counters["paint_ratio"] = windowPaint > 0 ? appPaint / windowPaint : 0;
    state.counters["app_rss_mib"] = appResident / n;
    state.counters["window_rss_mib"] = windowResident / n;
    // The large mailbox against the demo one, same renderer and cache.
    const QString demoSeries = u"%1-%2-0"_s.arg(renderer).arg(state.range(1));
    if (!large)
        f.demoResidentMiB[demoSeries] = appResident / n;
    else if (f.demoResidentMiB.contains(demoSeries))
        state.counters["rss_over_demo_mib"] = appResident / n - f.demoResidentMiB.value(demoSeries);
}

} // namespace

// The demo mailbox's runs first: the large mailbox is added to it.
BENCHMARK(BM_StartUpToFirstList)
    ->ArgNames({ "xcb", "warm", "opengl", "large" })
    ->Args({ 0, 0, 0, 0 })
    ->Args({ 0, 1, 0, 0 })
    ->Args({ 1, 0, 0, 0 })
    ->Args({ 1, 1, 0, 0 })
    ->Args({ 1, 0, 1, 0 })
    ->Args({ 1, 1, 1, 0 })
    ->Args({ 0, 0, 0, 1 })
    ->Args({ 0, 1, 0, 1 })
    ->Args({ 1, 0, 0, 1 })
    ->Args({ 1, 1, 0, 1 })
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
