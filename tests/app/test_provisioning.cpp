/*
 * Runs the built executable as a child process with a private home and no display, feeds a token
 * on standard input with the provisioning switch, and checks the exit code, the error output, the
 * saved file and its mode. Each table-driven slot pairs a _data function with a test that fetches
 * one row at a time. runQuarnMail builds the child's environment, and contentOf and
 * defaultTokenPath read back what was stored. The folder-mode test must run as root so it can hand
 * folders to another user and start the program as that user through setpriv. The last test calls
 * the argument check in-process instead of starting the program.
 */
#include "app/provisioning.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Both tokens are 52 bytes: the 9-byte prefix and 43 more characters. Rows below cut kToken to 51
// bytes to get one that is one byte too short.
const QByteArray kToken = "tok_mail_0123456789abcdefghijklmnopqrstuvwxyzABCDEFG";
const QByteArray kOtherToken = "tok_mail_ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqponmlkj";
// Exact standard-error text expected for a rejected token or an unusable data folder.
const QByteArray kMessage = "Quarn Mail token provisioning failed.\n";
// Sentinel that contentOf returns when the file cannot be opened, so a missing file compares
// unequal to an empty one.
const QByteArray kNoFile = "<no file>";

// Outcome of one child run. exitCode stays -1 if the program never started or was killed after the
// timeout, and is -2 after a crash.
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

/// Starts the real quarn-mail with a private home and no display at all, so
/// that anything GUI-bound in the provisioning path would fail the run.
/// `asUser`: the program and arguments that start quarn-mail as another user
/// (setpriv and its options), or nothing.
Run runQuarnMail(const QStringList &arguments, const QByteArray &input, const QString &home,
    const std::optional<QString> &xdgDataHome = std::nullopt, const QStringList &asUser = {})
{
    // Starts from the caller's environment and drops the display variables, so a platform plugin
    // has nothing to connect to. XDG_DATA_HOME is dropped too, so only the row's own value, if
    // any, reaches the child.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString &name : { u"QT_QPA_PLATFORM"_s, u"DISPLAY"_s, u"WAYLAND_DISPLAY"_s, u"XDG_DATA_HOME"_s })
        env.remove(name);
    env.insert(u"HOME"_s, home);
    if (xdgDataHome)
        env.insert(u"XDG_DATA_HOME"_s, *xdgDataHome);

    QProcess process;
    process.setProcessEnvironment(env);
    if (asUser.isEmpty())
        process.start(QString::fromUtf8(QUARN_MAIL_EXECUTABLE), arguments);
    else
        process.start(
            asUser.first(), asUser.mid(1) + QStringList { QString::fromUtf8(QUARN_MAIL_EXECUTABLE) } + arguments);
    Run run;
    if (!process.waitForStarted(10000))
        return run;
    // Closing the write side gives the child end of input, which the rows without a final line end
    // and the empty-input row rely on. Without it, a child reading to end of input would wait
    // until the timeout.
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(20000)) {
        // A hung child is killed and reaped, and the run is returned with exitCode -1.
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

// Returns the whole file as bytes, or kNoFile if it is missing or cannot be opened.
QByteArray contentOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return kNoFile;
    return file.readAll();
}

// Default location used when XDG_DATA_HOME is unset or ignored: the program's folder under
// HOME/.local/share.
QString defaultTokenPath(const QString &home)
{
    return home + u"/.local/share/Quarn Mail/device-token"_s;
}

} // namespace

class TestProvisioning : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void provisionsFromStandardInput_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("err");
        QTest::addColumn<QByteArray>("saved");

        // Each accepted row must save exactly the 52 token bytes. One LF or CR LF line end is
        // stripped, and only the first line is read.
        const QStringList plain { u"--provision-token"_s };
        QTest::newRow("token and LF") << plain << kToken + '\n' << 0 << QByteArray() << kToken;
        QTest::newRow("token and CR LF") << plain << kToken + "\r\n" << 0 << QByteArray() << kToken;
        QTest::newRow("last line without line end") << plain << kToken << 0 << QByteArray() << kToken;
        QTest::newRow("only the first of several lines") << plain << kToken + '\n' + kOtherToken + '\n'
                                                         << 0 << QByteArray() << kToken;
        QTest::newRow("switch after other arguments")
            << QStringList { u"--verbose"_s, u"quarn-mail://auth"_s, u"--provision-token"_s } << kToken + '\n'
            << 0 << QByteArray() << kToken;
        // A token-shaped argument is ignored because only standard input is read, so kToken is
        // saved, not kOtherToken.
        QTest::newRow("arguments carry no token")
            << QStringList { u"--provision-token"_s, QString::fromLatin1(kOtherToken) } << kToken + '\n'
            << 0 << QByteArray() << kToken;

        // Empty input exits 1 with nothing on standard error, unlike every other rejected row.
        QTest::newRow("empty input") << plain << QByteArray() << 1 << QByteArray() << kNoFile;
        QTest::newRow("empty first line") << plain << "\n" + kToken + '\n' << 1 << kMessage << kNoFile;
        QTest::newRow("CR LF only") << plain << QByteArray("\r\n") << 1 << kMessage << kNoFile;
        // Blanks and a lone CR are not trimmed, so the line no longer matches the token and
        // nothing is saved.
        QTest::newRow("trailing blank is kept") << plain << kToken + " \n" << 1 << kMessage << kNoFile;
        QTest::newRow("leading blank is kept") << plain << ' ' + kToken + '\n' << 1 << kMessage << kNoFile;
        QTest::newRow("CR without LF is kept") << plain << kToken + '\r' << 1 << kMessage << kNoFile;
        // 51 bytes is one short of the 52-byte token.
        QTest::newRow("51 characters") << plain << kToken.left(51) + '\n' << 1 << kMessage << kNoFile;
        // 51 token bytes plus 0xFF makes the right length of 52 bytes, but the input is not valid
        // UTF-8.
        QTest::newRow("not UTF-8") << plain << kToken.left(51) + "\xff\n" << 1 << kMessage << kNoFile;
        // 1 << 20 = 1048576 bytes with no line end must be refused with the message rather than
        // saved.
        QTest::newRow("one long line") << plain << QByteArray(1 << 20, 'a') << 1 << kMessage << kNoFile;
    }

    void provisionsFromStandardInput()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, err);
        QFETCH(QByteArray, saved);

        QTemporaryDir home;
        QVERIFY(home.isValid());
        const Run run = runQuarnMail(arguments, input, home.path());
        QCOMPARE(run.exitCode, exitCode);
        QCOMPARE(run.err, err);
        // Standard output must stay empty in every row.
        QCOMPARE(run.out, QByteArray());
        QCOMPARE(contentOf(defaultTokenPath(home.path())), saved);
        // The mode is checked only when a file is expected. Masking with 07777 drops the file-type
        // bits of st_mode.
        if (saved != kNoFile) {
            struct stat st
            {
            };
            QCOMPARE(::stat(QFile::encodeName(defaultTokenPath(home.path())).constData(), &st), 0);
            QCOMPARE(st.st_mode & 07777, mode_t(0600));
        }
    }

    void storesInTheDataFolderOfTheEnvironment_data()
    {
        QTest::addColumn<std::optional<QString>>("xdgDataHome");
        QTest::addColumn<QString>("folder"); // relative to the temporary home
        QTest::newRow("XDG_DATA_HOME unset") << std::optional<QString>() << u".local/share/Quarn Mail"_s;
        // <home> is a placeholder that the test replaces with the temporary path, which the _data
        // function does not know.
        QTest::newRow("XDG_DATA_HOME absolute") << std::optional<QString>(u"<home>/xdg"_s) << u"xdg/Quarn Mail"_s;
        // Relative and empty values are ignored and the default under HOME applies, as the XDG
        // base directory rules require.
        QTest::newRow("XDG_DATA_HOME relative") << std::optional<QString>(u"xdg"_s) << u".local/share/Quarn Mail"_s;
        QTest::newRow("XDG_DATA_HOME empty") << std::optional<QString>(QString()) << u".local/share/Quarn Mail"_s;
    }

    void storesInTheDataFolderOfTheEnvironment()
    {
        QFETCH(std::optional<QString>, xdgDataHome);
        QFETCH(QString, folder);
        QTemporaryDir home;
        QVERIFY(home.isValid());
        if (xdgDataHome)
            xdgDataHome->replace(u"<home>"_s, home.path());

        const Run run = runQuarnMail({ u"--provision-token"_s }, kToken + '\n', home.path(), xdgDataHome);
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(contentOf(home.path() + u'/' + folder + u"/device-token"_s), kToken);
    }

    void unsafeFolderFailsWithTheMessage()
    {
        QTemporaryDir home;
        QVERIFY(home.isValid());
        const QString elsewhere = home.path() + u"/elsewhere"_s;
        QVERIFY(QDir().mkpath(elsewhere));
        QVERIFY(QDir().mkpath(home.path() + u"/.local/share"_s));
        // The data folder is a symlink to another directory. The run must refuse it and write
        // nothing through the link.
        QVERIFY(QFile::link(elsewhere, home.path() + u"/.local/share/Quarn Mail"_s));

        const Run run = runQuarnMail({ u"--provision-token"_s }, kToken + '\n', home.path());
        QCOMPARE(run.exitCode, 1);
        QCOMPARE(run.err, kMessage);
        QCOMPARE(contentOf(elsewhere + u"/device-token"_s), kNoFile);
    }

    void dataFolderWithAChangedModeIsRepaired_data()
    {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("ownFolder");
        QTest::newRow("0300") << 0300 << true;
        QTest::newRow("0100") << 0100 << true;
        QTest::newRow("0000") << 0000 << true;
        QTest::newRow("another user's folder, 0300") << 0300 << false;
    }

    void dataFolderWithAChangedModeIsRepaired()
    {
        // The data folder is the program's own: a mode changed by hand is put
        // right, as a start of the application does, but never on a folder of
        // another user's. Only an ordinary user is stopped by the mode.
        QFETCH(int, mode);
        QFETCH(bool, ownFolder);
        if (::geteuid() != 0)
            QSKIP("needs root to hand the folders to an unprivileged user and run as that user");
        const passwd *nobody = ::getpwnam("nobody");
        const group *nogroup = ::getgrnam("nogroup");
        if (!nobody || !nogroup || QStandardPaths::findExecutable(u"setpriv"_s).isEmpty())
            QSKIP("needs the user nobody, the group nogroup and setpriv");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // Opens the temporary directory to others so the unprivileged user can reach home inside
        // it.
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        const QString home = dir.filePath(u"home"_s);
        const QString data = home + u"/.local/share/Quarn Mail"_s;
        QVERIFY(QDir().mkpath(data));
        // Every folder on the way is handed to nobody:nogroup. In the other-user row, the data
        // folder instead goes to uid 54321, an owner the child is not.
        for (const QString &folder : { home, home + u"/.local"_s, home + u"/.local/share"_s, data }) {
            const uid_t owner = folder == data && !ownFolder ? 54321 : nobody->pw_uid;
            QVERIFY(::chown(QFile::encodeName(folder).constData(), owner, nogroup->gr_gid) == 0);
        }
        // The mode is set after chown. Mode 0000 leaves even the owner without access, yet the
        // owner can still chmod the folder.
        QVERIFY(::chmod(QFile::encodeName(data).constData(), mode_t(mode)) == 0);

        // setpriv switches the real and effective uid and gid and drops supplementary groups, then
        // runs the program named after the -- separator.
        const Run run = runQuarnMail({ u"--provision-token"_s }, kToken + '\n', home, std::nullopt,
            { u"setpriv"_s, u"--reuid=%1"_s.arg(nobody->pw_uid), u"--regid=%1"_s.arg(nogroup->gr_gid),
                u"--clear-groups"_s, u"--"_s });

        struct stat st
        {
        };
        QCOMPARE(::stat(QFile::encodeName(data).constData(), &st), 0);
        // A folder owned by someone else must keep its mode and receive no token, and the run
        // fails with the message.
        if (!ownFolder) {
            QCOMPARE(run.exitCode, 1);
            QCOMPARE(run.err, kMessage);
            QCOMPARE(st.st_mode & 07777, mode_t(mode));
            QCOMPARE(contentOf(defaultTokenPath(home)), kNoFile);
            return;
        }
        QVERIFY2(run.exitCode == 0, run.err.constData());
        // The program's own folder must be back at 0700, whatever mode the row set.
        QCOMPARE(st.st_mode & 07777, mode_t(0700));
        QCOMPARE(contentOf(defaultTokenPath(home)), kToken);
    }

    void switchMustBeAWholeArgument_data()
    {
        QTest::addColumn<QList<QByteArray>>("arguments");
        QTest::addColumn<bool>("requested");
        QTest::newRow("alone") << QList<QByteArray> { "quarn-mail", "--provision-token" } << true;
        QTest::newRow("after others") << QList<QByteArray> { "quarn-mail", "-x", "y", "--provision-token" } << true;
        // Expects argv[0] to be examined too, so the switch alone in the program-path slot still
        // counts.
        QTest::newRow("as the program path") << QList<QByteArray> { "--provision-token" } << true;
        QTest::newRow("with a value") << QList<QByteArray> { "quarn-mail", "--provision-token=tok_mail_x" } << false;
        QTest::newRow("single dash") << QList<QByteArray> { "quarn-mail", "-provision-token" } << false;
        QTest::newRow("with a blank") << QList<QByteArray> { "quarn-mail", "--provision-token " } << false;
        QTest::newRow("absent") << QList<QByteArray> { "quarn-mail", "quarn-mail://auth" } << false;
    }

    void switchMustBeAWholeArgument()
    {
        QFETCH(QList<QByteArray>, arguments);
        QFETCH(bool, requested);
        // Builds argv the way main receives it: argument pointers followed by a null, with argc
        // counting only the arguments. The QByteArrays in arguments keep the pointers valid
        // through the call.
        std::vector<const char *> argv;
        for (const QByteArray &argument : arguments)
            argv.push_back(argument.constData());
        argv.push_back(nullptr);
        QCOMPARE(quarn::provisioning::isRequested(int(arguments.size()), argv.data()), requested);
    }
};

QTEST_GUILESS_MAIN(TestProvisioning)
#include "test_provisioning.moc"
