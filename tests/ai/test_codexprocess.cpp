// The supervised child run: outcomes, termination, input, environment, and
// that nothing (process, zombie, descriptor) outlives a run.

#include "ai/codexprocess.h"
#include "ai/codexrunnererror.h"
#include "codexdoublehome.h"
#include "core/blocking.h"
#include "core/error.h"

#include <QScopeGuard>
#include <QTest>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;
using quarn::CodexProcess;
using quarn::CodexRunnerError;
using namespace quarn::testing;

namespace {

// Drives CodexProcess::run against the Codex CLI double from CodexDoubleHome. The double's control
// text chooses how the child behaves, and its recordings show what the child saw: arguments,
// standard input, environment, open descriptors and process group. runOnce blocks on one run and
// turns its status or thrown error into a RunResult. Most tests then check the outcome and that
// the child's pid, the child count and the descriptor count are back to their state before the
// run. awaitCounting and processState let the last test make an exit and an expired limit due in
// the same event-loop turn, and kExecArguments is the argument list each run passes.
const QStringList kExecArguments { QStringLiteral("exec"), QStringLiteral("-") };

/// Either the status of the run or the error it failed with.
struct RunResult
{
    // Set only when the run returned a status: the exit code, or the signal number when the child
    // crashed, as the outcomes rows expect.
    std::optional<std::int32_t> status;
    // Set when the run threw a CodexRunnerError; runOnce fills at most one of status, runnerError
    // and platformErrno, since each comes from a separate path.
    std::optional<CodexRunnerError::Kind> runnerError;
    // The errno of a PlatformError, as a failed launch reports it.
    std::optional<int> platformErrno;
    // Text of whichever error was caught; it stays empty when a status came back, so QVERIFY2
    // messages are blank then.
    QString description;
};

// Blocks on one run for up to 60 s through blockOn. Only CodexRunnerError and PlatformError are
// caught, so any other exception fails the test. killDelay defaults to the production delay
// between termination and kill; tests shorten it so that timed-out rows stay fast.
RunResult runOnce(const QString &binary, const QStringList &arguments, std::optional<QByteArray> input,
    std::chrono::milliseconds limit, std::chrono::milliseconds killDelay = CodexProcess::kKillDelay)
{
    RunResult result;
    try {
        // The input is moved into the run; an empty optional means no standard input, which the
        // double records as the null device.
        result.status = quarn::blockOn(CodexProcess::run(binary, arguments, std::move(input), limit, killDelay), 60s);
    } catch (const CodexRunnerError &e) {
        result.runnerError = e.kind();
        result.description = e.description();
    } catch (const quarn::PlatformError &e) {
        result.platformErrno = e.code();
        result.description = e.description();
    }
    return result;
}

/// Awaits a run and counts how often the awaiting coroutine went on past it.
QCoro::Task<void> awaitCounting(QCoro::Task<std::int32_t> run, int *resumed, RunResult *result)
{
    try {
        const std::int32_t status = co_await std::move(run);
        result->status = status;
    } catch (const CodexRunnerError &e) {
        result->runnerError = e.kind();
    }
    // Reached once for each completion of run, whether it returned or threw; the race test demands
    // exactly one.
    ++*resumed;
}

/// The state letter of a process in /proc ('Z' for a zombie); 0 when gone.
char processState(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close > 0 && close + 2 < line.size() ? line.at(close + 2) : char(0);
}

} // namespace

// Each slot sets the double's behaviour through CodexDoubleHome, then checks both what the caller
// got and what the child recorded.
class TestCodexProcess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row gives a control text for the double, the input (or none), the limit and the
    // expected status; expectedStdinKind is what the double recorded as the kind of its standard
    // input.
    void outcomes_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<bool>("hasInput");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("limitMs");
        QTest::addColumn<int>("expectedStatus"); // -1: timed out
        QTest::addColumn<QByteArray>("expectedStdinKind");

        // Multibyte UTF-8 text, so the pipe must carry the bytes unchanged.
        const QByteArray prompt = QStringLiteral("件名: 見積もり\n本文は信頼できないデータ ✓").toUtf8();
        // Just over 3 MiB with an odd tail, far more than a pipe buffer holds, so writing has to
        // go on while the child reads. Every 4093rd byte gets a letter from i % 26, so a truncated
        // or reordered copy fails the comparison.
        QByteArray large(3 * 1024 * 1024 + 7, 'x');
        for (qsizetype i = 0; i < large.size(); i += 4093)
            large[i] = char('a' + i % 26);

        QTest::newRow("exit 0, no input: null device")
            << QString() << false << QByteArray() << 10'000 << 0 << QByteArray("null");
        QTest::newRow("non-zero status is returned")
            << QStringLiteral("exec_exit=3") << false << QByteArray() << 10'000 << 3 << QByteArray("null");
        QTest::newRow("crash reports the signal")
            << QStringLiteral("crash_signal=11") << false << QByteArray() << 10'000 << 11 << QByteArray("null");
        QTest::newRow("input through a pipe") << QString() << true << prompt << 10'000 << 0 << QByteArray("pipe");
        QTest::newRow("input larger than the pipe") << QString() << true << large << 10'000 << 0 << QByteArray("pipe");
        // Input that is present but empty still gives the child a pipe, unlike no input at all.
        QTest::newRow("empty input still a pipe")
            << QString() << true << QByteArray() << 10'000 << 0 << QByteArray("pipe");
        // The child exits without reading a large input; the run must still end with status 0
        // rather than stall on a full pipe.
        QTest::newRow("child never reads its input")
            << QStringLiteral("read_stdin=0") << true << large << 10'000 << 0 << QByteArray("pipe");
        // delay_ms=-1 keeps the double from ending by itself, so only the 200 ms limit ends the
        // run.
        QTest::newRow("hang meets the limit")
            << QStringLiteral("delay_ms=-1") << true << prompt << 200 << -1 << QByteArray("pipe");
        // The hanging child also never reads a large input, so the writer sits on a full pipe when
        // the limit falls due.
        QTest::newRow("hang without reading input")
            << QStringLiteral("delay_ms=-1\nread_stdin=0") << true << large << 200 << -1 << QByteArray("pipe");
    }

    void outcomes()
    {
        QFETCH(QString, control);
        QFETCH(bool, hasInput);
        QFETCH(QByteArray, input);
        QFETCH(int, limitMs);
        QFETCH(int, expectedStatus);
        QFETCH(QByteArray, expectedStdinKind);

        CodexDoubleHome home;
        QVERIFY(home.isValid());
        home.setControl(control);
        // Counted before the run, so any descriptor the run opened and left open raises the count
        // afterwards.
        const int descriptorsBefore = openDescriptorCount();

        // A kill delay of 100 ms keeps the timed-out rows short.
        const RunResult result = runOnce(codexDoublePath(), kExecArguments,
            hasInput ? std::optional<QByteArray>(input) : std::nullopt, std::chrono::milliseconds(limitMs), 100ms);

        if (expectedStatus < 0) {
            QCOMPARE(result.runnerError, CodexRunnerError::Kind::TimedOut);
            // The timed-out text is the same fixed message whatever limit the run had, here 200
            // ms.
            QCOMPARE(result.description, QStringLiteral("Codexの処理が2分以内に完了しませんでした。"));
        } else {
            QVERIFY2(result.status.has_value(), qPrintable(result.description));
            QCOMPARE(*result.status, expectedStatus);
        }
        QCOMPARE(home.recorded(QStringLiteral("exec"), QStringLiteral("stdin-kind")), expectedStdinKind);
        // The recorded input is compared only when the child read it; rows with read_stdin=0 have
        // no full copy to compare.
        if (hasInput && !control.contains(QStringLiteral("read_stdin=0")))
            QCOMPARE(home.recorded(QStringLiteral("exec"), QStringLiteral("stdin")), input);

        // Nothing outlives the run: the child is reaped (not even a zombie)
        // and every descriptor of the run is closed.
        const pid_t child = home.recordedPid(QStringLiteral("exec"));
        QVERIFY(child > 0);
        // Polls with the event loop running for up to 10 s, so reaping that ends after the caller
        // resumed is still waited for.
        QTRY_VERIFY_WITH_TIMEOUT(!exists(child), 10'000);
        QTRY_VERIFY_WITH_TIMEOUT(openDescriptorCount() <= descriptorsBefore, 10'000);
        QCOMPARE(childCount(), 0);
    }

    void ignoredTerminationIsFollowedByKill()
    {
        CodexDoubleHome home;
        home.setControl(QStringLiteral("delay_ms=-1\nignore_term=1"));
        const int descriptorsBefore = openDescriptorCount();

        // A 200 ms limit, then 300 ms before the kill; the double ignores SIGTERM and never ends,
        // so only the kill removes it.
        const RunResult result = runOnce(codexDoublePath(), kExecArguments, std::nullopt, 200ms, 300ms);
        QCOMPARE(result.runnerError, CodexRunnerError::Kind::TimedOut);

        // It ignores SIGTERM and never ends by itself: only SIGKILL removes
        // it, and the caller hears of the limit only once it is gone, so
        // that its work folder is never cleared under it.
        const pid_t child = home.recordedPid(QStringLiteral("exec"));
        QVERIFY(child > 0);
        // Checked once, without retrying: the child must already be gone when runOnce returns.
        QVERIFY(!exists(child));
        // The double recorded the SIGTERM it received and ignored, so termination was tried before
        // the kill.
        QVERIFY(home.recorded(QStringLiteral("exec"), QStringLiteral("term")).has_value());
        QTRY_VERIFY_WITH_TIMEOUT(openDescriptorCount() <= descriptorsBefore, 10'000);
        QCOMPARE(childCount(), 0);
    }

    void helperProcessesDoNotOutliveTheRun_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<bool>("timesOut");
        // grandchild=1 makes the double start a helper process of its own and record its pid; both
        // rows demand that the helper ends, whether the child exits or is stopped at the limit.
        QTest::newRow("child exits") << QStringLiteral("grandchild=1") << false;
        QTest::newRow("child times out") << QStringLiteral("grandchild=1\ndelay_ms=-1") << true;
    }

    void helperProcessesDoNotOutliveTheRun()
    {
        QFETCH(QString, control);
        QFETCH(bool, timesOut);
        CodexDoubleHome home;
        home.setControl(control);

        // 10 s for the exiting row, so only the timing-out row meets its limit.
        const RunResult result
            = runOnce(codexDoublePath(), kExecArguments, std::nullopt, timesOut ? 200ms : 10s, 100ms);
        // A runner error comes back in the timing-out row and only there.
        QCOMPARE(result.runnerError.has_value(), timesOut);

        const pid_t helper = home.recordedPid(QStringLiteral("exec"), QStringLiteral("grandchild-pid"));
        QVERIFY(helper > 0);
        // Polled, since the helper may end only after the run's result is in.
        QTRY_VERIFY_WITH_TIMEOUT(!isAlive(helper), 10'000);
    }

    // Three paths that cannot be executed, each with the errno that exec reports for it.
    void launchFailureIsPassedOnUnchanged_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("expectedErrno");
        QTest::newRow("missing file") << QStringLiteral("missing") << ENOENT;
        QTest::newRow("not executable") << QStringLiteral("plain") << EACCES;
        QTest::newRow("a folder") << QStringLiteral("folder") << EACCES;
    }

    void launchFailureIsPassedOnUnchanged()
    {
        QFETCH(QString, kind);
        QFETCH(int, expectedErrno);
        // The new temporary folder is empty, so the missing-file row needs no setup.
        QTemporaryDir dir;
        QString path = dir.filePath(QStringLiteral("codex"));
        if (kind == QLatin1String("plain")) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\nexit 0\n");
            file.close();
            // Owner read and write only, with no execute bit, so launching it fails with EACCES.
            QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner));
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkdir(path));
        }
        const int descriptorsBefore = openDescriptorCount();

        // Input is given, so any descriptors the run opens for it are covered by the descriptor
        // check as well.
        const RunResult result = runOnce(path, kExecArguments, QByteArray("prompt"), 10s);

        QCOMPARE(result.platformErrno, expectedErrno);
        // The description is the C library's strerror text for that errno, passed on unchanged.
        QCOMPARE(result.description, QString::fromLocal8Bit(std::strerror(expectedErrno)));
        QVERIFY(!result.runnerError.has_value());
        // No retry: the count must be back as soon as the failed run returns.
        QVERIFY(openDescriptorCount() <= descriptorsBefore);
        QCOMPARE(childCount(), 0);
    }

    void environmentIsSanitised()
    {
        CodexDoubleHome home;
        // LC_ALL is saved, then removed for the run because the expected environment has no entry
        // for it; it is put back afterwards only if it was set.
        const QByteArray savedLcAll = qgetenv("LC_ALL");
        const bool hadLcAll = qEnvironmentVariableIsSet("LC_ALL");
        qunsetenv("LC_ALL");
        qputenv("LANG", "ja_JP.UTF-8");
        // TMPDIR points at the home folder so that it can be seen passing through; HTTPS_PROXY,
        // OPENAI_API_KEY, LD_PRELOAD and CODEX_HOME get values that must not reach the child.
        qputenv("TMPDIR", QFile::encodeName(home.path()));
        qputenv("HTTPS_PROXY", "http://127.0.0.1:9");
        qputenv("OPENAI_API_KEY", "sk-secret");
        qputenv("LD_PRELOAD", "/nonexistent.so");
        qputenv("CODEX_HOME", "/elsewhere");
        // An inherited PATH that the run must replace with its own fixed list.
        qputenv("PATH", "/tmp/evil:/usr/bin");

        const RunResult result = runOnce(codexDoublePath(), kExecArguments, std::nullopt, 10s);

        // Cleaned up before the checks, so that a failing QCOMPARE does not leave these set for
        // later tests; PATH gets a fixed list rather than its earlier value.
        for (const char *name : { "HTTPS_PROXY", "OPENAI_API_KEY", "LD_PRELOAD", "CODEX_HOME" })
            qunsetenv(name);
        qputenv("PATH", "/usr/local/bin:/usr/bin:/bin");
        if (hadLcAll)
            qputenv("LC_ALL", savedLcAll);

        QCOMPARE(result.status, 0);
        QList<QByteArray> expected;
        // Only these five pass through, in this order, and only those set in the test's own
        // environment.
        for (const char *name : { "HOME", "USER", "LOGNAME", "TMPDIR", "LANG" }) {
            if (qEnvironmentVariableIsSet(name))
                expected << QByteArray(name) + '=' + qgetenv(name);
        }
        // Then the run's fixed PATH and its two added settings, in this order, end the list.
        expected << "PATH=/home/linuxbrew/.linuxbrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"
                 << "CODEX_EXEC_SERVER_URL=none"
                 << "NO_COLOR=1";
        QCOMPARE(home.recordedList(QStringLiteral("exec"), QStringLiteral("env")), expected);
        // argv[0] is the path the run was given, followed by the two exec arguments.
        QCOMPARE(home.recordedList(QStringLiteral("exec"), QStringLiteral("argv")),
            (QList<QByteArray> { QFile::encodeName(codexDoublePath()), "exec", "-" }));
    }

    void childSeesOnlyTheStandardDescriptors()
    {
        CodexDoubleHome home;
        // A descriptor without close-on-exec, as a careless library leaves one.
        const int stray = ::open("/dev/null", O_RDONLY);
        // Above 2, so it is none of the standard descriptors the child may keep.
        QVERIFY(stray > 2);

        // The stray descriptor stays open through the run; the child must not inherit it.
        const RunResult result = runOnce(codexDoublePath(), kExecArguments, QByteArray("x"), 10s);
        ::close(stray);

        QCOMPARE(result.status, 0);
        // The double writes its open descriptors as numbers followed by a space each; only 0, 1
        // and 2 may appear.
        QCOMPARE(home.recorded(QStringLiteral("exec"), QStringLiteral("fds")), QByteArray("0 1 2 "));
        // Its own process group, so that signals reach its helpers too.
        QCOMPARE(
            home.recordedPid(QStringLiteral("exec"), QStringLiteral("pgid")), home.recordedPid(QStringLiteral("exec")));
    }

    void childIsStartedFromTheCheckedDescriptor()
    {
        // The file at the path is replaced after it was opened and checked:
        // what runs is the checked file, not what the path names by then.
        CodexDoubleHome home;
        const QString path = home.filePath(QStringLiteral("codex"));
        QVERIFY(QFile::copy(codexDoublePath(), path));
        QVERIFY(QFile::setPermissions(path, QFile::ReadOwner | QFile::ExeOwner));
        // Opened with close-on-exec, as a checked descriptor would be; runExecutable must start
        // the file this descriptor refers to.
        const int checked = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(checked >= 0);
        const auto closing = qScopeGuard([checked] { ::close(checked); });
        QFile impostor(path + QStringLiteral(".new"));
        QVERIFY(impostor.open(QIODevice::WriteOnly));
        impostor.write("#!/bin/sh\nexit 9\n");
        impostor.close();
        QVERIFY(impostor.setPermissions(QFile::ReadOwner | QFile::ExeOwner));
        // rename swaps the impostor, which would exit 9, in at the path; the opened descriptor
        // still refers to the copied double.
        QVERIFY(::rename(QFile::encodeName(impostor.fileName()).constData(), QFile::encodeName(path).constData()) == 0);
        const int descriptorsBefore = openDescriptorCount();

        RunResult result;
        try {
            // runExecutable takes the descriptor and the path separately; any quarn::Error is
            // caught so that its text shows in QVERIFY2.
            result.status = quarn::blockOn(
                CodexProcess::runExecutable(checked, path, kExecArguments, QByteArray("prompt"), 10s), 60s);
        } catch (const quarn::Error &e) {
            result.description = e.description();
        }

        QVERIFY2(result.status.has_value(), qPrintable(result.description));
        // Status 0 and not 9: the double ran, not the impostor.
        QCOMPARE(*result.status, 0);
        QCOMPARE(home.recorded(QStringLiteral("exec"), QStringLiteral("stdin")), QByteArray("prompt"));
        // Its name for itself is still the path.
        QCOMPARE(home.recordedList(QStringLiteral("exec"), QStringLiteral("argv")).value(0), QFile::encodeName(path));
        QCOMPARE(home.recorded(QStringLiteral("exec"), QStringLiteral("fds")), QByteArray("0 1 2 "));
        QTRY_VERIFY_WITH_TIMEOUT(openDescriptorCount() <= descriptorsBefore, 10'000);
        QCOMPARE(childCount(), 0);
    }

    void exactlyOneOutcomeWhenExitMeetsTheLimit()
    {
        // Every round stages the race for real: the child has ended (a zombie
        // not yet reaped) and the limit has passed before the event loop gets
        // to look at either, so the exit and the limit are due in the same
        // turn. The caller must be resumed exactly once, with one of the two
        // outcomes intact, and the loser must do nothing afterwards.
        CodexDoubleHome home;
        home.setControl(QStringLiteral("exec_exit=7"));
        // A 30 ms limit, short enough that the exit and the limit can both fall due before any
        // event is handled.
        constexpr auto limit = 30ms;
        // Six rounds, since either side may win each time; every round must end with exactly one
        // outcome.
        for (int round = 0; round < 6; ++round) {
            const QString pidFile = home.controlFolder() + QStringLiteral("/exec/pid");
            // Removing the pid file keeps recordedPid from returning the previous round's child.
            QFile::remove(pidFile);
            int resumed = 0;
            RunResult result;
            const auto started = std::chrono::steady_clock::now();
            // The observer holds the run; nothing here processes events, so neither the child's
            // exit nor the timer can be handled yet.
            QCoro::Task<void> observer = awaitCounting(
                CodexProcess::run(codexDoublePath(), kExecArguments, std::nullopt, limit, 200ms), &resumed, &result);

            // No event is processed here: wait for the zombie and the limit.
            bool zombie = false;
            // Up to 1000 polls 5 ms apart, about 5 s, for the child to become a zombie: ended but
            // not reaped, since no event has been processed.
            for (int i = 0; i < 1000 && !zombie; ++i) {
                const pid_t pid = home.recordedPid(QStringLiteral("exec"));
                zombie = pid > 0 && processState(pid) == 'Z';
                if (!zombie)
                    ::usleep(5000);
            }
            QVERIFY2(zombie, "the child did not end");
            // Then waits until 50 ms after the start, 20 ms past the 30 ms limit, so the timer is
            // overdue as well.
            while (std::chrono::steady_clock::now() - started < limit + 20ms)
                ::usleep(5000);

            // QTRY runs the event loop, which now finds both the exit and the limit due at once.
            QTRY_COMPARE_WITH_TIMEOUT(resumed, 1, 10'000);
            // Exactly one of status and error is set; a won exit must carry the 7 that exec_exit
            // asked for.
            QVERIFY(result.status.has_value() != result.runnerError.has_value());
            if (result.status)
                QCOMPARE(*result.status, 7);
            else
                QCOMPARE(*result.runnerError, CodexRunnerError::Kind::TimedOut);
            // Past the kill delay: whatever the loser would still do has happened.
            QTest::qWait(300);
            // Still exactly one resumption after a wait that outlasts the 200 ms kill delay given
            // to this run.
            QCOMPARE(resumed, 1);
            QCOMPARE(childCount(), 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestCodexProcess)
#include "test_codexprocess.moc"
