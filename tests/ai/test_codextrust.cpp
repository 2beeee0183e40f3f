// Discovery, the trust check and staging of the Codex CLI, on fixtures built
// from the double: links, foreign owners, foreign formats, modified copies.

#include "ai/codexrunner.h"
#include "codexdoublehome.h"
#include "core/blocking.h"
#include "core/error.h"
#include "platform/executabletrust.h"
#include "platform/filesecurity.h"
#include "platform/paths.h"
#include "support/scopedenvironment.h"

#include <QProcess>
#include <QTest>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>

#include <elf.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;
using quarn::CodexRunner;
using quarn::CodexRunnerError;
using namespace quarn::testing;

namespace {

// Owner given to fixtures that must belong to someone else; lchown to it only succeeds with
// privilege, so every caller turns a failure into a skip rather than a test failure.
constexpr uid_t kOtherUser = 65534;

#if defined(__x86_64__)
// The platform package name and the vendored executable path inside it follow the build's
// architecture, so discovery rows expect the executable this machine can run.
const QString kPlatformPackage = QStringLiteral("codex-linux-x64");
const QString kPlatformExecutable = QStringLiteral("vendor/x86_64-unknown-linux-musl/bin/codex");
// The other of the two supported machines, written into a copied ELF header to make an image that
// is well formed but not native.
constexpr Elf64_Half kForeignMachine = EM_AARCH64;
#else
// Any build that is not x86_64 takes the arm64 names and uses x86_64 as the foreign machine.
const QString kPlatformPackage = QStringLiteral("codex-linux-arm64");
const QString kPlatformExecutable = QStringLiteral("vendor/aarch64-unknown-linux-musl/bin/codex");
constexpr Elf64_Half kForeignMachine = EM_X86_64;
#endif

// Creates missing parent folders, then writes the whole array; a failed open or a short write
// returns false. The result of mkpath is not checked here, since a missing parent already makes
// the open fail.
bool writeFile(const QString &path, const QByteArray &bytes, QFile::Permissions permissions = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        return false;
    file.close();
    // An empty permission set means "keep what the file was created with", so only an explicit set
    // is applied, and a failed setPermissions also returns false.
    return permissions == QFile::Permissions() || file.setPermissions(permissions);
}

// The same bits as mode 0755: the owner reads, writes and runs; group and others read and run.
const QFile::Permissions kExecutable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
    | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

// Empty when the double cannot be opened, which placeDouble treats as failure; an empty double
// could not be told apart from a missing one.
QByteArray doubleBytes()
{
    QFile file(codexDoublePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/// A copy of the double at `path`, optionally with bytes patched.
bool placeDouble(const QString &path, const std::function<void(QByteArray &)> &patch = {})
{
    // The patch works on this in-memory copy, so the double itself is never altered and every row
    // starts from the same bytes.
    QByteArray bytes = doubleBytes();
    if (bytes.isEmpty())
        return false;
    if (patch)
        patch(bytes);
    // Every placed copy is executable (0755), so a refusal in the trust rows never comes from a
    // missing execute bit.
    return writeFile(path, bytes, kExecutable);
}

bool chownToOtherUser(const QString &path)
{
    // lchown changes the link itself when the path is a link, never its target; group and user are
    // both set to the same number.
    return ::lchown(QFile::encodeName(path).constData(), kOtherUser, kOtherUser) == 0;
}

// lstat does not follow links, so a link reports its own inode. Returns 0 when the path cannot be
// examined; the staging tests compare the value before and after a second preparation to show the
// same file is still in place.
ino_t inodeOf(const QString &path)
{
    struct stat st
    {
    };
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

mode_t modeOf(const QString &path)
{
    struct stat st
    {
    };
    // The 07777 mask drops the file-type bits and keeps the permission, setuid, setgid and sticky
    // bits, so a regular file with rw-r--r-- reads as 0644 and compares equal to mode_t(0644).
    // Returns 0 when lstat fails.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

/// What a preparation ended with.
struct Prepared
{
    // Set only when prepare() returned a path; after a thrown error it stays empty, which the
    // failure tests check.
    QString path;
    // Filled when the runner itself refused; exceptions of any other type than the two caught here
    // propagate out of prepareWith.
    std::optional<CodexRunnerError::Kind> runnerError;
    // Filled from a PlatformError, so a test can tell a refusal by the runner from a failed system
    // call and compare the errno.
    std::optional<int> platformErrno;
};

Prepared prepareWith(CodexRunner &runner)
{
    Prepared result;
    try {
        // Waits at most 60 seconds for the asynchronous preparation; the two catch clauses
        // separate runner refusals from platform failures.
        result.path = quarn::blockOn(runner.prepare(), 60s);
    } catch (const CodexRunnerError &e) {
        result.runnerError = e.kind();
    } catch (const quarn::PlatformError &e) {
        result.platformErrno = e.code();
    }
    return result;
}

/// An installation and a data folder in a temporary folder.
struct Installation
{
    // Declared first because the path members below are initialised from it, and members are
    // initialised in declaration order.
    QTemporaryDir dir;
    // The real executable, like a package's file; nothing in setUp links to it except the
    // candidate.
    QString installed = dir.filePath(QStringLiteral("opt/codex/codex"));
    // A link to the installed file, standing for a bin entry on the search path; discovery must
    // follow it to the installed file.
    QString candidate = dir.filePath(QStringLiteral("bin/codex"));
    QString runtime = dir.filePath(QStringLiteral("data/Quarn Mail/runtime"));
    // The name the tests expect preparation to give the private copy inside the runtime folder.
    QString staged = runtime + QStringLiteral("/reviewed-codex-0.147.0");
    // Stays empty until setUp succeeds, so configuration() must only be used after setUp.
    QString digest;

    // Places the double, makes the bin folder, records the double's digest and links the
    // candidate; false at the first step that fails.
    bool setUp()
    {
        if (!dir.isValid() || !placeDouble(installed) || !QDir().mkpath(dir.filePath(QStringLiteral("bin"))))
            return false;
        digest = fileDigest(installed);
        return QFile::link(installed, candidate);
    }

    [[nodiscard]] CodexRunner::Configuration configuration() const
    {
        CodexRunner::Configuration configuration;
        configuration.pinnedDigest = digest;
        // The second candidate is never created by setUp, so discovery can only settle on the
        // first one.
        configuration.installCandidates = { candidate, dir.filePath(QStringLiteral("home/.local/bin/codex")) };
        configuration.runtimeDirectory = runtime;
        return configuration;
    }
};

/// An ordinary user for the cases that root cannot stand for: root reads and
/// enters any folder, and its own files are always "the user's".
constexpr uid_t kOrdinaryUser = 65534;
// A second unprivileged owner, so "another user's" file differs both from root and from the user
// the probe runs as.
constexpr uid_t kAnotherOrdinaryUser = 65533;

/// Runs the stage probe (tests/ai/codexstageprobe.cpp) as kOrdinaryUser and
/// answers the line it printed; empty when it could not run.
QByteArray probeAsOrdinaryUser(const QString &probe, const QStringList &arguments)
{
    // Runs the probe as a separate process so the identity change below cannot affect the test
    // process.
    QProcess process;
    // Runs in the child after fork and before exec. Supplementary groups and the group are dropped
    // before the user, because once the uid is no longer root the process may no longer change
    // them; any failure ends the child with 126 and the caller sees an empty answer.
    process.setChildProcessModifier([] {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) != 0
            || ::setresuid(kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) != 0)
            ::_exit(126);
    });
    // Run as another user, LeakSanitizer's stop-the-world at exit cannot
    // always attach to the probe's threads and ends it with code 1 and no
    // word; leaks are checked where the same code runs in this process.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Keeps whatever options the environment already sets and appends detect_leaks=0; with
    // "abort_on_error=1" already set the value becomes "abort_on_error=1:detect_leaks=0", and with
    // none set it is just "detect_leaks=0".
    const QString sanitizer = environment.value(QStringLiteral("ASAN_OPTIONS"));
    environment.insert(QStringLiteral("ASAN_OPTIONS"),
        sanitizer + QLatin1String(sanitizer.isEmpty() ? "" : ":") + QStringLiteral("detect_leaks=0"));
    process.setProcessEnvironment(environment);
    process.start(probe, arguments);
    // A 60 second limit; a timeout, a crash or a nonzero exit code all yield an empty answer,
    // which never matches an expected line, so the comparison fails with this warning as the clue.
    if (!process.waitForFinished(60'000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        // Whatever the probe said about its end is the only clue when it fails.
        qWarning("probe %s ended with status %d, code %d: %s", qPrintable(arguments.join(u' ')),
            int(process.exitStatus()), process.exitCode(), process.readAllStandardError().constData());
        return {};
    }
    // trimmed() drops the trailing newline so the answer compares directly with lines such as
    // "trusted".
    return process.readAllStandardOutput().trimmed();
}

} // namespace

// Qt test object: each private slot is one test, and a slot with a _data companion runs once per
// row that companion adds.
class TestCodexTrust : public QObject
{
    Q_OBJECT

private:
    // Scratch folder shared by the slots that need only a plain file; it lives as long as the test
    // object, so each slot uses its own file names.
    QTemporaryDir m_dir;
    // Read once when the object is built; the tests that switch to another user skip unless this
    // is true.
    bool m_isRoot = ::getuid() == 0;

private Q_SLOTS:
    void sha256StreamsWholeFiles_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("abc") << QByteArray("abc");
        // 5 MiB and 3 bytes, so a reader with a chunk size that divides 5 MiB must make several
        // full reads and then a short final one.
        QByteArray large(5 * 1024 * 1024 + 3, '\0');
        for (qsizetype i = 0; i < large.size(); ++i)
            large[i] = char((i * 131) % 251);
        QTest::newRow("several read chunks, ragged end") << large;
    }

    void sha256StreamsWholeFiles()
    {
        QFETCH(QByteArray, content);
        const QString path = m_dir.filePath(QStringLiteral("digest-input"));
        QVERIFY(writeFile(path, content));
        const QString expected
            = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
        // The streaming implementation must agree with Qt's one-shot hash of the same bytes,
        // including the empty row, whose digest is a real value.
        QCOMPARE(quarn::platform::sha256Hex(path), expected);
        // For "abc" Qt's result is also held to a fixed value, so the two implementations cannot
        // agree by being wrong together.
        if (content == "abc")
            QCOMPARE(expected, QStringLiteral("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
    }

    void sha256OfWhatCannotBeRead()
    {
        // A missing file and a folder both give no value at all, unlike the empty file above,
        // which gives the digest of zero bytes.
        QVERIFY(!quarn::platform::sha256Hex(m_dir.filePath(QStringLiteral("missing"))).has_value());
        QVERIFY(!quarn::platform::sha256Hex(m_dir.path()).has_value());
    }

    void ownedPrivateDirectory_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("expected");
        QTest::newRow("0700, own") << QStringLiteral("0700") << true;
        QTest::newRow("0750") << QStringLiteral("0750") << false;
        // 0701 lets others enter the folder, which is enough to refuse it; only exactly 0700 on a
        // real folder owned by the caller passes.
        QTest::newRow("0701") << QStringLiteral("0701") << false;
        QTest::newRow("another owner") << QStringLiteral("other") << false;
        // The target is a private 0700 folder, so a refusal in this row can only come from the
        // path being a link.
        QTest::newRow("link to a private folder") << QStringLiteral("link") << false;
        QTest::newRow("a file") << QStringLiteral("file") << false;
        QTest::newRow("missing") << QStringLiteral("missing") << false;
    }

    void ownedPrivateDirectory()
    {
        QFETCH(QString, kind);
        QFETCH(bool, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("runtime"));
        const QString target = dir.filePath(QStringLiteral("target"));
        const QByteArray native = QFile::encodeName(path);
        // Kinds that start with '0' are octal modes: "0750" parses in base 8 to 0750. chmod
        // follows mkdir because mkdir's mode is reduced by the umask.
        if (kind.startsWith(u'0')) {
            QVERIFY(QDir().mkdir(path));
            QVERIFY(::chmod(native.constData(), static_cast<mode_t>(kind.toInt(nullptr, 8))) == 0);
        } else if (kind == QLatin1String("other")) {
            QVERIFY(QDir().mkdir(path));
            QVERIFY(::chmod(native.constData(), 0700) == 0);
            // The folder is made private first, so only the owner differs from the passing row.
            if (!chownToOtherUser(path))
                QSKIP("needs root to give a fixture to another user");
        } else if (kind == QLatin1String("link")) {
            QVERIFY(QDir().mkdir(target));
            QVERIFY(::chmod(QFile::encodeName(target).constData(), 0700) == 0);
            QVERIFY(QFile::link(target, path));
        } else if (kind == QLatin1String("file")) {
            // The "missing" row creates nothing at all, so the path does not exist when checked.
            QVERIFY(writeFile(path, "x"));
        }
        QCOMPARE(quarn::platform::isOwnedPrivateDirectory(path), expected);
    }

    void trustCheck_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("expected");
        QTest::newRow("the reviewed build") << QStringLiteral("reviewed") << true;
        QTest::newRow("path with dot-dot, no link") << QStringLiteral("dotdot") << true;
        QTest::newRow("another owner") << QStringLiteral("other-owner") << false;
        QTest::newRow("link at the path") << QStringLiteral("link") << false;
        QTest::newRow("link in a folder above") << QStringLiteral("folder-link") << false;
        QTest::newRow("modified copy") << QStringLiteral("modified") << false;
        QTest::newRow("script, not ELF") << QStringLiteral("script") << false;
        QTest::newRow("ELF of another machine") << QStringLiteral("foreign-machine") << false;
        QTest::newRow("32-bit ELF") << QStringLiteral("elf32") << false;
        QTest::newRow("big-endian ELF") << QStringLiteral("big-endian") << false;
        QTest::newRow("three bytes") << QStringLiteral("short") << false;
        QTest::newRow("a folder") << QStringLiteral("folder") << false;
        QTest::newRow("a FIFO") << QStringLiteral("fifo") << false;
        QTest::newRow("missing") << QStringLiteral("missing") << false;
    }

    // Each fixture is pinned by its own digest, so a refusal comes from the
    // rule the row is about and not from the digest.
    void trustCheck()
    {
        QFETCH(QString, kind);
        QFETCH(bool, expected);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("codex"));
        // The path handed to the check; the dot-dot and folder-link rows name the file by another
        // route.
        QString checked = path;
        // Rows that leave this empty get the digest of the file at path below; rows whose path has
        // no hashable content take the double's digest.
        QString pinned;

        if (kind == QLatin1String("reviewed") || kind == QLatin1String("other-owner")) {
            QVERIFY(placeDouble(path));
            if (kind == QLatin1String("other-owner") && !chownToOtherUser(path))
                QSKIP("needs root to give a fixture to another user");
        } else if (kind == QLatin1String("dotdot")) {
            QVERIFY(placeDouble(path));
            QVERIFY(QDir().mkdir(dir.filePath(QStringLiteral("sub"))));
            // "sub/../codex" names the same regular file without any link, so a path with dot-dot
            // must not be refused for that alone.
            checked = dir.path() + QStringLiteral("/sub/../codex");
        } else if (kind == QLatin1String("link")) {
            QVERIFY(placeDouble(dir.filePath(QStringLiteral("real"))));
            QVERIFY(QFile::link(dir.filePath(QStringLiteral("real")), path));
            // Pinned by the target's digest, so the content matches and only the link at the
            // checked path can cause the refusal.
            pinned = fileDigest(dir.filePath(QStringLiteral("real")));
        } else if (kind == QLatin1String("folder-link")) {
            QVERIFY(placeDouble(dir.filePath(QStringLiteral("real/codex"))));
            // The file itself is regular; only the folder link "alias" above it differs from the
            // passing row.
            QVERIFY(QFile::link(dir.filePath(QStringLiteral("real")), dir.filePath(QStringLiteral("alias"))));
            checked = dir.filePath(QStringLiteral("alias/codex"));
            // fileDigest reads through the folder link, so the pinned digest matches the file's
            // content.
            pinned = fileDigest(checked);
        } else if (kind == QLatin1String("modified")) {
            // Pinned to the unmodified double while the file gets one extra NUL byte: the header
            // stays valid and only the digest differs.
            pinned = fileDigest(codexDoublePath());
            QVERIFY(placeDouble(path, [](QByteArray &b) { b.append('\0'); }));
        } else if (kind == QLatin1String("script")) {
            // Pinned by its own digest through the fallback below, so the refusal must come from
            // the content not being an ELF image.
            QVERIFY(writeFile(path, "#!/bin/sh\nexit 0\n", kExecutable));
        } else if (kind == QLatin1String("foreign-machine")) {
            QVERIFY(placeDouble(path, [](QByteArray &b) {
                // Overwrites only e_machine in the 64-bit header with the other architecture;
                // class, byte order and the rest of the image stay native.
                std::memcpy(b.data() + offsetof(Elf64_Ehdr, e_machine), &kForeignMachine, sizeof kForeignMachine);
            }));
        } else if (kind == QLatin1String("elf32")) {
            // Only the class byte in e_ident changes, while the rest of the file keeps its 64-bit
            // layout.
            QVERIFY(placeDouble(path, [](QByteArray &b) { b[EI_CLASS] = char(ELFCLASS32); }));
        } else if (kind == QLatin1String("big-endian")) {
            // Only the byte-order byte in e_ident changes, to big-endian.
            QVERIFY(placeDouble(path, [](QByteArray &b) { b[EI_DATA] = char(ELFDATA2MSB); }));
        } else if (kind == QLatin1String("short")) {
            // The literal is split because "\x7fEL" would parse as one hex escape taking in the E;
            // three bytes are too few for the four-byte ELF magic and any header.
            QVERIFY(writeFile(path,
                QByteArray("\x7f"
                           "EL"),
                kExecutable));
        } else if (kind == QLatin1String("folder")) {
            QVERIFY(QDir().mkdir(path));
            // A folder has no content to hash, so the pin comes from the double and the refusal
            // must come from the file kind.
            pinned = fileDigest(codexDoublePath());
        } else if (kind == QLatin1String("fifo")) {
            // Opening it for reading would block: the check must never try.
            QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0700) == 0);
            // Pinned without reading the FIFO, since hashing it here would also block.
            pinned = fileDigest(codexDoublePath());
        } else if (kind == QLatin1String("missing")) {
            pinned = fileDigest(codexDoublePath());
        }
        // Fallback for the rows above that left the pin empty: the file pins its own digest.
        if (pinned.isEmpty())
            pinned = fileDigest(path);

        // Static check: both the path and the expected digest are passed in, so no runner
        // configuration is involved.
        QCOMPARE(CodexRunner::isTrustedCodexBinary(checked, pinned), expected);
    }

    void nativeFormatAlone()
    {
        // The format test on its own: the double is native, a crafted header
        // for another machine is not.
        QVERIFY(quarn::platform::isNativeExecutableImage(codexDoublePath()));
        const QString foreign = m_dir.filePath(QStringLiteral("foreign"));
        QVERIFY(placeDouble(foreign, [](QByteArray &b) {
            std::memcpy(b.data() + offsetof(Elf64_Ehdr, e_machine), &kForeignMachine, sizeof kForeignMachine);
        }));
        QVERIFY(!quarn::platform::isNativeExecutableImage(foreign));
    }

    void discovery_data()
    {
        QTest::addColumn<QString>("layout");
        // Rows expect either an absolute path built from this relative one or, when empty, no
        // result.
        QTest::addColumn<QString>("expected"); // relative to the fixture folder; empty: nothing found
        // The result is the link's resolved target, not the bin link itself.
        QTest::newRow("link to the executable: resolved target")
            << QStringLiteral("link-to-elf") << QStringLiteral("opt/codex-0.147.0/codex");
        // The bin link leads to a script launcher; the executable to use is the platform package
        // installed under the launcher's own node_modules.
        QTest::newRow("npm launcher, platform package inside")
            << QStringLiteral("npm-nested")
            << QStringLiteral("lib/node_modules/@openai/codex/node_modules/@openai/") + kPlatformPackage + u'/'
                + kPlatformExecutable;
        // The platform package sits beside the launcher's package in the same node_modules folder.
        QTest::newRow("npm launcher, platform package beside")
            << QStringLiteral("npm-sibling")
            << QStringLiteral("lib/node_modules/@openai/") + kPlatformPackage + u'/' + kPlatformExecutable;
        // When both layouts are present, the copy inside the launcher's package is the one
        // returned.
        QTest::newRow("npm launcher, both: inside wins")
            << QStringLiteral("npm-both")
            << QStringLiteral("lib/node_modules/@openai/codex/node_modules/@openai/") + kPlatformPackage + u'/'
                + kPlatformExecutable;
        // A launcher with no platform package is skipped and the second candidate is used.
        QTest::newRow("launcher without platform package: next candidate")
            << QStringLiteral("npm-none") << QStringLiteral("second/codex");
        // A file without execute bits behind the link is skipped the same way.
        QTest::newRow("not executable: next candidate")
            << QStringLiteral("not-executable") << QStringLiteral("second/codex");
        // Neither candidate exists, so there is no result.
        QTest::newRow("nothing installed") << QStringLiteral("empty") << QString();
    }

    void discovery()
    {
        QFETCH(QString, layout);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        // Every fixture path lies inside this row's temporary folder.
        const auto at = [&](const QString &relative) { return dir.filePath(relative); };
        const QString first = at(QStringLiteral("bin/codex"));
        // The launcher script; the first candidate links to it, as a global npm install links a
        // bin entry to its package's script.
        const QString launcher = at(QStringLiteral("lib/node_modules/@openai/codex/bin/codex.js"));
        const QString nested = at(QStringLiteral("lib/node_modules/@openai/codex/node_modules/@openai/")
            + kPlatformPackage + u'/' + kPlatformExecutable);
        const QString sibling
            = at(QStringLiteral("lib/node_modules/@openai/") + kPlatformPackage + u'/' + kPlatformExecutable);
        QVERIFY(QDir().mkpath(at(QStringLiteral("bin"))));

        if (layout == QLatin1String("link-to-elf")) {
            QVERIFY(placeDouble(at(QStringLiteral("opt/codex-0.147.0/codex"))));
            QVERIFY(QFile::link(at(QStringLiteral("opt/codex-0.147.0/codex")), first));
        } else if (layout.startsWith(QLatin1String("npm-"))) {
            // The launcher is an executable script, not ELF, so discovery must look for the
            // platform package instead of taking it.
            QVERIFY(writeFile(launcher, "#!/usr/bin/env node\n", kExecutable));
            QVERIFY(QFile::link(launcher, first));
            if (layout == QLatin1String("npm-nested") || layout == QLatin1String("npm-both"))
                QVERIFY(placeDouble(nested));
            if (layout == QLatin1String("npm-sibling") || layout == QLatin1String("npm-both"))
                QVERIFY(placeDouble(sibling));
        } else if (layout == QLatin1String("not-executable")) {
            QVERIFY(placeDouble(at(QStringLiteral("opt/codex"))));
            // The file keeps read and write for the owner only (0600), so it cannot be run.
            QVERIFY(QFile(at(QStringLiteral("opt/codex"))).setPermissions(QFile::ReadOwner | QFile::WriteOwner));
            QVERIFY(QFile::link(at(QStringLiteral("opt/codex")), first));
        }
        // The second candidate exists only in the rows that expect to fall back to it, so a wrong
        // fall-through in other rows shows as a mismatch.
        if (layout == QLatin1String("npm-none") || layout == QLatin1String("not-executable"))
            QVERIFY(placeDouble(at(QStringLiteral("second/codex"))));

        const std::optional<QString> found
            = CodexRunner::findInstalledBinary({ first, at(QStringLiteral("second/codex")) });
        if (expected.isEmpty())
            QVERIFY(!found.has_value());
        else
            QCOMPARE(found, std::optional<QString>(at(expected)));
    }

    void productionConstants()
    {
        // Saved together with whether it was set at all, because qgetenv gives the same empty
        // array for unset and for set-to-empty.
        const QByteArray savedData = qgetenv("XDG_DATA_HOME");
        const bool hadData = qEnvironmentVariableIsSet("XDG_DATA_HOME");
        // Points the data home at the scratch folder so the production runtime path is
        // predictable.
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_dir.path()));
        const CodexRunner::Configuration production = CodexRunner::Configuration::production();
        // Restored right after production() so the rest of the test run sees the original
        // environment.
        if (hadData)
            qputenv("XDG_DATA_HOME", savedData);
        else
            qunsetenv("XDG_DATA_HOME");

        // Compared as a list, so the order in which the candidates are searched is part of what is
        // checked.
        QCOMPARE(production.installCandidates,
            (QStringList { QStringLiteral("/usr/local/bin/codex"), QStringLiteral("/usr/bin/codex"),
                QStringLiteral("/home/linuxbrew/.linuxbrew/bin/codex"),
                quarn::platform::homeDirectory() + QStringLiteral("/.local/bin/codex") }));
        // The runtime folder is derived from XDG_DATA_HOME as it was when production() ran.
        QCOMPARE(production.runtimeDirectory, m_dir.path() + QStringLiteral("/Quarn Mail/runtime"));
#if defined(__x86_64__)
        // The pinned digest is checked only on x86_64 builds.
        QCOMPARE(production.pinnedDigest,
            QStringLiteral("cb0a15567e9a60a5820d54b0f6ae86d504dc3805c1eab21a47f70e3eb7b73a40"));
#endif
        // An empty temporary directory in the production settings is part of the expected
        // configuration.
        QVERIFY(production.temporaryDirectory.isEmpty());
        QCOMPARE(production.probeTimeLimit, 15s);
        QCOMPARE(production.triageTimeLimit, 120s);
        QCOMPARE(production.subjectTimeLimit, 45s);
        QCOMPARE(production.chatTimeLimit, 120s);
        QCOMPARE(production.killDelay, 2s);
    }

    void stagingThroughALinkedDataFolder()
    {
        // ~/.local/share on another disk behind a link: the copy is made once,
        // on the real path, and found trustworthy by every later preparation.
        Installation installation;
        QVERIFY(installation.setUp());
        const QString real = installation.dir.filePath(QStringLiteral("disk/share"));
        const QString linked = installation.dir.filePath(QStringLiteral("share-link"));
        // real stands for the data home on another disk; share-link is the link the environment
        // points at.
        QVERIFY(QDir().mkpath(real));
        QVERIFY(QFile::link(real, linked));
        CodexRunner::Configuration configuration;
        {
            // The environment is restored when this block ends, before any preparation runs.
            ScopedEnvironment environment;
            environment.set("XDG_DATA_HOME", QFile::encodeName(linked));
            configuration = CodexRunner::Configuration::production();
        }
        // Production settings apart from the install candidates and the pin, which come from the
        // fixture.
        configuration.installCandidates = { installation.candidate };
        configuration.pinnedDigest = installation.digest;
        const QString staged
            = QFileInfo(real).canonicalFilePath() + QStringLiteral("/Quarn Mail/runtime/reviewed-codex-0.147.0");

        CodexRunner first(configuration);
        // The first preparation makes the copy on the resolved path.
        QCOMPARE(prepareWith(first).path, staged);
        const ino_t inode = inodeOf(staged);
        CodexRunner second(configuration);
        QCOMPARE(prepareWith(second).path, staged);
        // The same inode after the second runner shows the earlier copy was verified and kept, not
        // made again.
        QCOMPARE(inodeOf(staged), inode); // not copied again
    }

    void stagesAVerifiedPrivateCopy()
    {
        Installation installation;
        QVERIFY(installation.setUp());
        CodexRunner runner(installation.configuration());

        const Prepared prepared = prepareWith(runner);

        QCOMPARE(prepared.path, installation.staged);
        QCOMPARE(runner.stagedBinary(), std::optional<QString>(installation.staged));
        // The runtime folder is private to the user: 0700.
        QCOMPARE(modeOf(installation.runtime), mode_t(0700));
        // The copy is read and run by its owner only and cannot be written: 0500.
        QCOMPARE(modeOf(installation.staged), mode_t(0500));
        QCOMPARE(fileDigest(installation.staged), installation.digest);
        // The static staged-copy check accepts what preparation produced.
        QVERIFY(CodexRunner::isTrustedStagedBinary(installation.staged, installation.digest));
    }

    void existingCopyIsVerifiedAndReused_data()
    {
        QTest::addColumn<bool>("restart");
        // The runner that made the copy prepares again.
        QTest::newRow("same runner, folder loosened") << false;
        // A new runner with the same configuration prepares, as after a restart.
        QTest::newRow("after a restart, folder loosened") << true;
    }

    void existingCopyIsVerifiedAndReused()
    {
        QFETCH(bool, restart);
        Installation installation;
        QVERIFY(installation.setUp());
        CodexRunner first(installation.configuration());
        QCOMPARE(prepareWith(first).path, installation.staged);
        const ino_t stagedInode = inodeOf(installation.staged);
        // Loosening the runtime folder to 0755 is enough for the staged-copy check below to refuse
        // the copy.
        QVERIFY(::chmod(QFile::encodeName(installation.runtime).constData(), 0755) == 0);
        QVERIFY(!CodexRunner::isTrustedStagedBinary(installation.staged, installation.digest));

        CodexRunner second(installation.configuration());
        // restart picks between the runner that made the copy and a fresh one with the same
        // configuration.
        CodexRunner &runner = restart ? second : first;
        QCOMPARE(prepareWith(runner).path, installation.staged);

        // Preparation tightens the folder back to 0700 rather than refusing.
        QCOMPARE(modeOf(installation.runtime), mode_t(0700));
        // The copy's content was still right, so it is kept in place instead of being copied
        // again.
        QCOMPARE(inodeOf(installation.staged), stagedInode); // not copied again
    }

    void untrustworthyStagedFileIsReplaced_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("other content") << QStringLiteral("content");
        QTest::newRow("another owner") << QStringLiteral("owner");
        QTest::newRow("link to the installed executable") << QStringLiteral("link");
        QTest::newRow("dangling link") << QStringLiteral("dangling");
        QTest::newRow("empty folder") << QStringLiteral("folder");
        QTest::newRow("folder with files and folders") << QStringLiteral("full-folder");
    }

    void untrustworthyStagedFileIsReplaced()
    {
        QFETCH(QString, kind);
        Installation installation;
        QVERIFY(installation.setUp());
        // The runtime folder must exist before each kind of item can be placed at the staged path.
        QVERIFY(QDir().mkpath(installation.runtime));
        const QString staged = installation.staged;
        if (kind == QLatin1String("content")) {
            // Executable but with other content, so only the digest disagrees.
            QVERIFY(writeFile(staged, "not the reviewed build", kExecutable));
        } else if (kind == QLatin1String("owner")) {
            QVERIFY(placeDouble(staged));
            if (!chownToOtherUser(staged))
                QSKIP("needs root to give a fixture to another user");
        } else if (kind == QLatin1String("link")) {
            // The link's target has the right content, so the refusal must come from the staged
            // path being a link.
            QVERIFY(QFile::link(installation.installed, staged));
        } else if (kind == QLatin1String("dangling")) {
            QVERIFY(QFile::link(installation.dir.filePath(QStringLiteral("nowhere")), staged));
        } else if (kind == QLatin1String("full-folder")) {
            // writeFile creates missing folders, so these calls turn the staged path into a folder
            // with a file and a nested folder.
            QVERIFY(writeFile(staged + QStringLiteral("/keep"), "x"));
            QVERIFY(writeFile(staged + QStringLiteral("/sub/deeper"), "y"));
            // A link inside is removed, never what it points at.
            QVERIFY(QFile::link(installation.installed, staged + QStringLiteral("/sub/link")));
        } else {
            // The "folder" row: an empty folder at the staged path.
            QVERIFY(QDir().mkdir(staged));
        }

        CodexRunner runner(installation.configuration());
        const Prepared prepared = prepareWith(runner);

        QCOMPARE(prepared.path, staged);
        // Whatever stood there, the staged path ends as a regular file that the current user owns.
        QVERIFY(quarn::platform::isOwnedRegularFile(staged));
        QCOMPARE(fileDigest(staged), installation.digest);
        // The installed file keeps the pinned digest, which shows that replacing a link at the
        // staged path did not write through it.
        QCOMPARE(fileDigest(installation.installed), installation.digest); // a link's target is never written
        // The replacement gets the same 0500 mode as a fresh copy.
        QCOMPARE(modeOf(staged), mode_t(0500));
    }

    void itemInPlaceOfTheRuntimeFolderIsSetAside_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("link to a folder") << QStringLiteral("link");
        QTest::newRow("dangling link") << QStringLiteral("dangling");
        QTest::newRow("file") << QStringLiteral("file");
    }

    void itemInPlaceOfTheRuntimeFolderIsSetAside()
    {
        // The runtime folder is the program's own: whatever stands in its
        // place is moved aside (kept, never followed), not a reason to fail
        // every run from now on.
        QFETCH(QString, kind);
        Installation installation;
        QVERIFY(installation.setUp());
        // A folder holding a file, used as the target of the link row so any following of the link
        // would show up in its content.
        const QString elsewhere = installation.dir.filePath(QStringLiteral("elsewhere"));
        QVERIFY(writeFile(elsewhere + QStringLiteral("/kept"), "someone else's"));
        // The parent of the runtime folder is made so the item can be placed exactly where the
        // runtime folder belongs.
        QVERIFY(QDir().mkpath(installation.dir.filePath(QStringLiteral("data/Quarn Mail"))));
        if (kind == QLatin1String("link"))
            QVERIFY(QFile::link(elsewhere, installation.runtime));
        else if (kind == QLatin1String("dangling"))
            QVERIFY(QFile::link(installation.dir.filePath(QStringLiteral("nowhere")), installation.runtime));
        else
            QVERIFY(writeFile(installation.runtime, "a file"));

        // A fresh runner, so nothing from an earlier preparation helps it.
        CodexRunner runner(installation.configuration());
        const Prepared prepared = prepareWith(runner);

        QCOMPARE(prepared.path, installation.staged);
        // A real 0700 runtime folder now holds a verified copy in place of the item.
        QVERIFY(CodexRunner::isTrustedStagedBinary(installation.staged, installation.digest));
        QCOMPARE(modeOf(installation.runtime), mode_t(0700));
        const QStringList aside
            = QDir(installation.dir.filePath(QStringLiteral("data/Quarn Mail")))
                  .entryList({ QStringLiteral("runtime.unusable-*") }, QDir::AllEntries | QDir::System);
        // Exactly one item matching runtime.unusable-* holds what stood in place of the runtime
        // folder.
        QCOMPARE(aside.size(), 1);
        const auto status = quarn::platform::linkStatus(
            installation.dir.filePath(QStringLiteral("data/Quarn Mail/")) + aside.constFirst());
        QVERIFY(status);
        // The moved item keeps its kind: a file stays a file and a link, dangling or not, stays a
        // link.
        QCOMPARE(status->kind,
            kind == QLatin1String("file") ? quarn::platform::FileKind::regular
                                          : quarn::platform::FileKind::symbolicLink);
        // The link's target still holds just its one file, so the link was moved, never followed.
        QCOMPARE(QDir(elsewhere).entryList(QDir::Files), QStringList { QStringLiteral("kept") });
    }

    // As an ordinary user: a system-wide installation is root's and is as
    // trustworthy as the user's own, while the staged copy must be the
    // user's; a runtime folder the user cannot read, or a folder left at the
    // staged path, is the program's own to repair.
    void asAnOrdinaryUser_data()
    {
        QTest::addColumn<QString>("kind");
        // The value is the single line the probe prints, after <staged> is replaced by the staged
        // path.
        QTest::addColumn<QByteArray>("expected"); // "<staged>" stands for the staged path
        // A root-owned installation is accepted by the source check when run as the ordinary user.
        QTest::newRow("installed source owned by root") << QStringLiteral("source-root") << QByteArray("trusted");
        QTest::newRow("installed source of another user") << QStringLiteral("source-other") << QByteArray("refused");
        // A staged copy is only accepted when it belongs to the user preparing it, so a root-owned
        // one is refused.
        QTest::newRow("staged copy owned by root") << QStringLiteral("staged-root") << QByteArray("refused");
        QTest::newRow("staging from a root-owned installation")
            << QStringLiteral("prepare") << QByteArray("staged <staged>");
        // 0300 lets the owner write and enter but not list; preparation still stages the copy.
        QTest::newRow("runtime folder 0300") << QStringLiteral("runtime-0300") << QByteArray("staged <staged>");
        QTest::newRow("runtime folder 0000") << QStringLiteral("runtime-0000") << QByteArray("staged <staged>");
        QTest::newRow("folder with an unreadable folder at the staged path")
            << QStringLiteral("staged-folder") << QByteArray("staged <staged>");
    }

    void asAnOrdinaryUser()
    {
        QFETCH(QString, kind);
        QFETCH(QByteArray, expected);
        // Changing owners and switching to another user both need root.
        if (!m_isRoot)
            QSKIP("needs root to act as another user");
        QTemporaryDir dir;
        // The temporary folder is 0700 and root's, so it is opened to 0755 for the ordinary user
        // to pass through.
        QVERIFY(::chmod(QFile::encodeName(dir.path()).constData(), 0755) == 0);
        const auto at = [&](const QString &relative) { return dir.filePath(relative); };
        const auto giveTo = [](const QString &path, uid_t uid) {
            return ::lchown(QFile::encodeName(path).constData(), uid, uid) == 0;
        };
        // The probe runs from the fixture, wherever the build tree lies.
        const QString probe = at(QStringLiteral("probe"));
        // QUARN_CODEX_STAGE_PROBE is the built probe's path; the copy in the fixture can be
        // reached by the ordinary user.
        QVERIFY(QFile::copy(QStringLiteral(QUARN_CODEX_STAGE_PROBE), probe));
        QVERIFY(QFile(probe).setPermissions(kExecutable));
        const QString installed = at(QStringLiteral("opt/codex"));
        // Created while running as root, so the installed file is root's, like a file from a
        // package.
        QVERIFY(placeDouble(installed)); // root's, like a package's
        // opt gets 0755 so the ordinary user can reach and read the installation.
        QVERIFY(::chmod(QFile::encodeName(at(QStringLiteral("opt"))).constData(), 0755) == 0);
        const QString digest = fileDigest(installed);
        const QString user = at(QStringLiteral("user"));
        const QString runtime = user + QStringLiteral("/data/runtime");
        const QString staged = runtime + QStringLiteral("/reviewed-codex-0.147.0");
        QVERIFY(QDir().mkpath(runtime));
        // The user's folder chain down to the runtime folder is given to the ordinary user and
        // made 0700.
        for (const QString &folder : { user, user + QStringLiteral("/data"), runtime })
            QVERIFY(giveTo(folder, kOrdinaryUser) && ::chmod(QFile::encodeName(folder).constData(), 0700) == 0);

        // By default the probe prepares a copy; the source and staged rows replace these arguments
        // with a single check.
        QStringList arguments { QStringLiteral("prepare"), installed, runtime, digest };
        if (kind == QLatin1String("source-root")) {
            arguments = { QStringLiteral("source"), installed, digest };
        } else if (kind == QLatin1String("source-other")) {
            QVERIFY(giveTo(installed, kAnotherOrdinaryUser));
            arguments = { QStringLiteral("source"), installed, digest };
        } else if (kind == QLatin1String("staged-root")) {
            QVERIFY(placeDouble(staged));
            arguments = { QStringLiteral("staged"), staged, digest };
        } else if (kind.startsWith(QLatin1String("runtime-"))) {
            // mid(8) skips the eight characters of "runtime-", so "runtime-0300" becomes "0300",
            // read in base 8 as 0300.
            const mode_t mode = static_cast<mode_t>(kind.mid(8).toUInt(nullptr, 8));
            QVERIFY(::chmod(QFile::encodeName(runtime).constData(), mode) == 0);
        } else if (kind == QLatin1String("staged-folder")) {
            // Created by root, then handed to the ordinary user; the inner folder gets mode 0, so
            // not even its owner can list it until its mode changes.
            const QString locked = staged + QStringLiteral("/locked");
            QVERIFY(writeFile(locked + QStringLiteral("/file"), "left behind"));
            for (const QString &path : { staged, locked, locked + QStringLiteral("/file") })
                QVERIFY(giveTo(path, kOrdinaryUser));
            QVERIFY(::chmod(QFile::encodeName(locked).constData(), 0) == 0);
        }

        // The expected line gets the staged path in place of <staged>, in the same encoding the
        // probe prints.
        QCOMPARE(
            probeAsOrdinaryUser(probe, arguments), QByteArray(expected).replace("<staged>", QFile::encodeName(staged)));
        // For rows that staged, root also checks the outcome: a regular file of the ordinary user
        // with mode 0500 and the pinned digest, in a 0700 runtime folder.
        if (expected.startsWith("staged")) {
            struct stat st
            {
            };
            QVERIFY(::lstat(QFile::encodeName(staged).constData(), &st) == 0);
            QVERIFY(S_ISREG(st.st_mode));
            QCOMPARE(st.st_uid, kOrdinaryUser);
            QCOMPARE(st.st_mode & 07777, mode_t(0500));
            QCOMPARE(modeOf(runtime), mode_t(0700));
            QCOMPARE(fileDigest(staged), digest);
        }
    }

    void preparationFailures_data()
    {
        QTest::addColumn<QString>("kind");
        // For platform errors the row gives -1 here and the errno in the next column; runner rows
        // put 0 there, and it is not read.
        QTest::addColumn<int>("runnerError"); // -1: a platform error
        QTest::addColumn<int>("platformErrno");
        const int untrusted = int(CodexRunnerError::Kind::UntrustedBinary);
        // The only candidate does not exist, so preparation ends with Unavailable.
        QTest::newRow("nothing installed") << QStringLiteral("none") << int(CodexRunnerError::Kind::Unavailable) << 0;
        QTest::newRow("another version first, reviewed one later") << QStringLiteral("other-version") << untrusted << 0;
        QTest::newRow("installed by another user") << QStringLiteral("other-owner") << untrusted << 0;
        QTest::newRow("staged copy refused after copying") << QStringLiteral("foreign-runtime") << untrusted << 0;
        QTest::newRow("runtime folder cannot be made") << QStringLiteral("blocked-parent") << -1 << ENOTDIR;
    }

    void preparationFailures()
    {
        QFETCH(QString, kind);
        QFETCH(int, runnerError);
        QFETCH(int, platformErrno);
        Installation installation;
        QVERIFY(installation.setUp());
        CodexRunner::Configuration configuration = installation.configuration();
        // Where the second, unmodified copy goes in the other-version row.
        const QString later = installation.dir.filePath(QStringLiteral("later/codex"));

        if (kind == QLatin1String("none")) {
            // The only candidate is a path that was never created.
            configuration.installCandidates = { installation.dir.filePath(QStringLiteral("nothing/codex")) };
        } else if (kind == QLatin1String("other-version")) {
            QVERIFY(QFile::remove(installation.installed));
            // The appended bytes change the digest: the first candidate is found but refused, and
            // the matching copy at the later candidate does not rescue the preparation.
            QVERIFY(placeDouble(installation.installed, [](QByteArray &b) { b.append("0.148.0"); }));
            QVERIFY(placeDouble(later));
            configuration.installCandidates = { installation.candidate, later };
        } else if (kind == QLatin1String("other-owner")) {
            if (!chownToOtherUser(installation.installed))
                QSKIP("needs root to give a fixture to another user");
        } else if (kind == QLatin1String("foreign-runtime")) {
            QVERIFY(QDir().mkpath(installation.runtime));
            // The runtime folder belongs to someone else, so the copy made there must be refused
            // after copying.
            if (!chownToOtherUser(installation.runtime))
                QSKIP("needs root to give a fixture to another user");
        } else if (kind == QLatin1String("blocked-parent")) {
            // A file where the folder above the runtime folder belongs, so making the runtime
            // folder fails with ENOTDIR, reported as a platform error.
            QVERIFY(writeFile(installation.dir.filePath(QStringLiteral("data/Quarn Mail")), "a file"));
        }

        CodexRunner runner(configuration);
        const Prepared prepared = prepareWith(runner);

        // Any path returned here is printed, since a failure row must not produce one.
        QVERIFY2(prepared.path.isEmpty(), qPrintable(prepared.path));
        // A failed preparation leaves the runner without a staged binary.
        QVERIFY(!runner.stagedBinary().has_value());
        if (runnerError >= 0) {
            QCOMPARE(prepared.runnerError, CodexRunnerError::Kind(runnerError));
        } else {
            QVERIFY(!prepared.runnerError.has_value());
            QCOMPARE(prepared.platformErrno, platformErrno);
        }
        // The refused copy must not stay behind at the staged path.
        if (kind == QLatin1String("foreign-runtime")) // the refused copy is not left behind
            QVERIFY(!QFileInfo::exists(installation.staged));
    }
};

// Builds main with a QCoreApplication and no GUI, then runs the object's test slots.
QTEST_GUILESS_MAIN(TestCodexTrust)
#include "test_codextrust.moc"
