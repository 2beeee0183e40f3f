/*
 * Tests the AI conversation store against real files: round trips, load order, bad and unreadable
 * files, links, modes, failed writes, stale temporary files and the order of queued operations.
 * Each test function gets a fresh temporary folder from init, and cleanup clears any immutable
 * attribute a test set so that folder can be removed. The helpers build conversations whose fields
 * follow from their arguments, read modes and bytes straight from disk, and run each store task to
 * completion with blockOn. Some tests start this same executable with --store-child, as an
 * unprivileged user through setpriv or with a preloaded library that makes folder fsync fail, and
 * read the child's two-line report from standard output.
 */
#include "ai/aiconversationstore.h"
#include "core/blocking.h"
#include "model/json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <QProcess>
#include <QStandardPaths>

#include <csignal>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;
using namespace quarn;

namespace {

// Every field follows from the arguments, so a loaded list can be compared to a freshly built one.
// Messages alternate user and assistant, starting with user because 0 % 2 is 0. Message i gets
// createdAt updatedAt - messages + i; for updatedAt 10 and 3 messages that gives 7, 8 and 9, all
// below updatedAt. With messages 0 the list stays empty.
AIConversation conversation(const QString &id, qint64 updatedAt, int messages = 1)
{
    AIConversation c;
    c.id = id;
    c.title = u"会話 "_s + id;
    c.createdAt = 1;
    c.updatedAt = updatedAt;
    for (int i = 0; i < messages; ++i) {
        AIChatMessage m;
        m.id = u"msg_%1_%2"_s.arg(id).arg(i);
        m.role = i % 2 ? AIChatMessage::Role::assistant : AIChatMessage::Role::user;
        // The content holds a quote and a newline that JSON must escape, an emoji outside the
        // basic plane and a combining accent, so a round trip covers escaping and non-BMP text.
        m.content = u"内容 \"%1\"\n😀 e\u0301"_s.arg(i);
        m.createdAt = updatedAt - messages + i;
        c.messages.append(m);
    }
    return c;
}

// Ids in list order; the tests compare order through this list.
QStringList ids(const QList<AIConversation> &list)
{
    QStringList out;
    for (const auto &c : list)
        out.append(c.id);
    return out;
}

// lstat reports a symlink's own mode, not its target's. The mask keeps the permission bits plus
// setuid, setgid and sticky. On failure all bits are set, so no expected mode can match.
mode_t modeOf(const QString &path)
{
    struct stat st
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return mode_t(-1);
    return st.st_mode & 07777;
}

// The placeholder makes a missing or unopenable file fail a byte comparison visibly instead of
// looking like an empty file.
QByteArray contentOf(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<unreadable>";
    return f.readAll();
}

// True only when the file opened, was truncated and took every byte.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// Runs the store's task to completion on this thread; an Error it throws reaches the caller, which
// failureOf relies on.
QList<AIConversation> load(AIConversationStore &store)
{
    return blockOn(store.load());
}

// The optional warning a save returns is dropped here; runStoreChild reports it instead.
void save(AIConversationStore &store, const QList<AIConversation> &list)
{
    blockOn(store.save(list));
}

// Runs `op` and returns the description of the Error it threw, or "" when it
// did not throw one.
template<typename Op> QString failureOf(Op op)
{
    // Only Error is caught, so any other exception still fails the test. An empty description
    // becomes a placeholder, so "threw" is never confused with the empty result meaning "did not
    // throw".
    try {
        op();
    } catch (const Error &e) {
        return e.description().isEmpty() ? u"<empty description>"_s : e.description();
    }
    return {};
}

/// Sets or clears the immutable attribute of `path`: such a file can be
/// neither replaced nor renamed, by anyone. False where the file system or
/// the process's privileges do not allow it.
bool setImmutable(const QString &path, bool immutable)
{
    // O_NOFOLLOW flags the path itself, never a link's target. O_NONBLOCK keeps the open from
    // hanging on a fifo. Read-only access is enough for the flag ioctls.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    // The current flags are read first, so only the immutable bit changes and the others stay as
    // they were.
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
        flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
}

/// Uses up every file descriptor the process may open (its limit lowered to
/// the descriptors open now, the free ones below it taken), and gives them
/// back when it goes.
class DescriptorsUsedUp
{
public:
    // Lowers the soft limit to one past the highest open descriptor, then fills every free number
    // below it with /dev/null. Example: with 0 to 5 open, the limit becomes 6, every number under
    // 6 is taken, and the next open fails with EMFILE. The loop tries highest + 1 times, which is
    // at least as many as there can be free numbers.
    DescriptorsUsedUp()
    {
        if (::getrlimit(RLIMIT_NOFILE, &m_saved) != 0)
            return;
        int highest = 2;
        // Starting at 2 counts the standard streams even if the listing misses them. A descriptor
        // the listing itself held and has since closed is simply taken by a filler.
        for (const QString &name : QDir(u"/proc/self/fd"_s).entryList(QDir::AllEntries | QDir::System))
            highest = std::max(highest, name.toInt());
        rlimit low = m_saved;
        // Only the soft limit changes; the hard limit is left alone, so the destructor can raise
        // it back.
        low.rlim_cur = rlim_t(highest) + 1;
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
            return;
        m_lowered = true;
        for (int i = 0; i <= highest; ++i) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                // Counts as used up only when the failure is EMFILE; any other error, or a loop
                // that never fails, leaves usedUp false and the test's check fails.
                m_usedUp = errno == EMFILE;
                return;
            }
            m_fillers.push_back(fd);
        }
    }
    // Closes the fillers, then restores the saved limit, but only if the constructor lowered it.
    ~DescriptorsUsedUp()
    {
        for (const int fd : m_fillers)
            ::close(fd);
        if (m_lowered)
            (void)::setrlimit(RLIMIT_NOFILE, &m_saved);
    }
    // Copies would close the same descriptors twice.
    DescriptorsUsedUp(const DescriptorsUsedUp &) = delete;
    DescriptorsUsedUp &operator=(const DescriptorsUsedUp &) = delete;

    [[nodiscard]] bool usedUp() const { return m_usedUp; }

private:
    // The limits in force before lowering, restored by the destructor.
    rlimit m_saved {};
    // Set once setrlimit succeeded; without it the destructor leaves the limit alone.
    bool m_lowered = false;
    bool m_usedUp = false;
    // Every /dev/null descriptor opened, each closed by the destructor.
    std::vector<int> m_fillers;
};

/// What `--store-child <load|save> <file>` did, as the child tells it: the
/// first line the outcome ("loaded <ids>", "saved", "set-aside",
/// "unreadable", "failed"), the second the error's description.
int runStoreChild(const QString &action, const QString &filePath)
{
    // Runs in a process started by the test, possibly as another user, so the store sees that
    // user's permissions. The specific failure kinds are caught before Error so each gets its own
    // outcome word; any other Error reports "failed". A save that returns a warning reports
    // "saved-warning" with the warning as the description.
    AIConversationStore store(filePath);
    QByteArray outcome;
    QString description;
    try {
        if (action == u"load"_s) {
            outcome = "loaded " + ids(blockOn(store.load())).join(u',').toUtf8();
        } else {
            // One conversation "ai_child" with updatedAt 3; the parent compares the file with the
            // encoding of exactly this list.
            const std::optional<QString> warning = blockOn(store.save({ conversation(u"ai_child"_s, 3) }));
            outcome = warning ? "saved-warning" : "saved";
            description = warning.value_or(QString());
        }
    } catch (const AIConversationFileSetAside &e) {
        outcome = "set-aside";
        description = e.description();
    } catch (const AIConversationFileUnreadable &e) {
        outcome = "unreadable";
        description = e.description();
    } catch (const Error &e) {
        outcome = "failed";
        description = e.description();
    }
    // Always exits 0: the parent judges by the two printed lines, splitting on newlines, with an
    // empty second line when there is no description.
    std::printf("%s\n%s\n", outcome.constData(), description.toUtf8().constData());
    return 0;
}

} // namespace

class TestAIConversationStore : public QObject
{
    Q_OBJECT

private:
    // A fresh folder for each test function.
    std::unique_ptr<QTemporaryDir> m_dir;
    // A file made immutable by the running test, to be made removable again.
    QString m_immutable;

    // A path under this test function's own temporary folder.
    QString path(const QString &relative) const { return m_dir->path() + u'/' + relative; }

private Q_SLOTS:
    void init()
    {
        // Reassigning destroys the previous QTemporaryDir, which removes the previous test's
        // folder.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    void cleanup()
    {
        // Or the folder could not be removed.
        if (!m_immutable.isEmpty())
            setImmutable(m_immutable, false);
        // Cleared so a later test never clears the attribute on a path from an older folder.
        m_immutable.clear();
    }

    // A load of a missing file gives an empty list and creates no folder. The first save creates
    // both missing folder levels as 0700 and the file as 0600, and leaves nothing else beside it,
    // not even a temporary file.
    void firstStartLoadsEmptyAndCreatesNothing()
    {
        AIConversationStore store(path(u"App/Quarn Mail/ai-conversations.json"_s));
        QCOMPARE(load(store), QList<AIConversation>());
        QVERIFY(!QFileInfo::exists(path(u"App"_s)));

        save(store, { conversation(u"ai_1"_s, 10) });
        QCOMPARE(modeOf(path(u"App/Quarn Mail"_s)), mode_t(0700));
        QCOMPARE(modeOf(store.filePath()), mode_t(0600));
        QCOMPARE(QDir(path(u"App/Quarn Mail"_s)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList { u"ai-conversations.json"_s });
    }

    void roundTripKeepsEverything()
    {
        AIConversationStore store(path(u"ai-conversations.json"_s));
        // "ai_b" has no messages, so an empty message array round-trips too.
        const QList<AIConversation> list { conversation(u"ai_a"_s, 30, 3), conversation(u"ai_b"_s, 20, 0),
            conversation(u"ai_c"_s, 10, 2) };
        save(store, list);
        QCOMPARE(load(store), list);
        // Compact, in the order the caller gave, in the records' JSON form.
        QCOMPARE(contentOf(store.filePath()), encodeJson(list));
        QVERIFY(!contentOf(store.filePath()).contains('\n'));

        // An empty list is written as "[]"; the file is kept, not removed.
        save(store, {});
        QCOMPARE(contentOf(store.filePath()), QByteArray("[]"));
        QCOMPARE(load(store), QList<AIConversation>());
    }

    // Conversation i is named c<i> and saved in list order. The expected lists show that load
    // sorts by updatedAt, highest first, and keeps file order on ties. Example "equal among
    // others": 1, 7, 9, 7, 1 loads as c2 (9), c1 and c3 (7, in file order), then c0 and c4 (1). In
    // the last row the large value sorts first, then 0 (c2), then -1 (c0).
    void loadOrdersByUpdatedAtStably_data()
    {
        QTest::addColumn<QList<qint64>>("updatedAt");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("5 then 9") << QList<qint64> { 5, 9 } << QStringList { u"c1"_s, u"c0"_s };
        QTest::newRow("already sorted") << QList<qint64> { 9, 5 } << QStringList { u"c0"_s, u"c1"_s };
        QTest::newRow("equal keep file order")
            << QList<qint64> { 7, 7, 7 } << QStringList { u"c0"_s, u"c1"_s, u"c2"_s };
        QTest::newRow("equal among others")
            << QList<qint64> { 1, 7, 9, 7, 1 } << QStringList { u"c2"_s, u"c1"_s, u"c3"_s, u"c0"_s, u"c4"_s };
        QTest::newRow("negative and large")
            << QList<qint64> { -1, 9'007'199'254'740'993, 0 } << QStringList { u"c1"_s, u"c2"_s, u"c0"_s };
    }
    void loadOrdersByUpdatedAtStably()
    {
        QFETCH(QList<qint64>, updatedAt);
        QFETCH(QStringList, expected);
        AIConversationStore store(path(u"ai-conversations.json"_s));
        QList<AIConversation> list;
        for (qsizetype i = 0; i < updatedAt.size(); ++i)
            list.append(conversation(u"c%1"_s.arg(i), updatedAt.at(i)));
        save(store, list);
        QCOMPARE(ids(load(store)), expected);
    }

    void readsAnyKeyOrderAndEscaping()
    {
        AIConversationStore store(path(u"ai-conversations.json"_s));
        QVERIFY(writeFile(store.filePath(),
            R"( [ {"updatedAt": 2, "messages": [{"createdAt": 1, "content": "\u3053\u3093\ud83d\ude00",)"
            R"( "role": "assistant", "id": "msg_1"}], "title": "t\/1", "createdAt": 1, "id": "ai_1",)"
            R"( "extra": true} ] )"));
        const auto list = load(store);
        QCOMPARE(list.size(), 1);
        QCOMPARE(list.at(0).title, u"t/1"_s);
        QCOMPARE(list.at(0).messages.at(0).content, u"こん😀"_s);
        QCOMPARE(list.at(0).messages.at(0).role, AIChatMessage::Role::assistant);
    }

    // Each row breaks the file in one way: cut short, empty, an object instead of an array,
    // updatedAt missing, a time given as text, a role other than user or assistant, and a byte
    // that is not valid UTF-8.
    void badFileIsSetAsideUntouched_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("truncated") << QByteArray(
            "[{\"id\":\"ai_1\",\"title\":\"t\",\"messages\":[],\"createdAt\":1,\"upd");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("object") << QByteArray(R"({"id":"ai_1"})");
        QTest::newRow("missing key") << QByteArray(R"([{"id":"ai_1","title":"t","messages":[],"createdAt":1}])");
        QTest::newRow("time as text") << QByteArray(
            R"([{"id":"ai_1","title":"t","messages":[],"createdAt":1,"updatedAt":"2"}])");
        QTest::newRow("unknown role") << QByteArray(
            R"([{"id":"a","title":"t","createdAt":1,"updatedAt":2,)"
            R"("messages":[{"id":"m","role":"system","content":"c","createdAt":1}]}])");
        QTest::newRow("invalid utf-8") << QByteArray("[{\"id\":\"\xff\"}]");
    }
    void badFileIsSetAsideUntouched()
    {
        QFETCH(QByteArray, content);
        AIConversationStore store(path(u"ai-conversations.json"_s));
        QVERIFY(writeFile(store.filePath(), content));
        // Loosened to 0644 so that the 0600 checked after the set-aside is a change the store
        // made.
        QVERIFY(::chmod(QFile::encodeName(store.filePath()).constData(), 0644) == 0);
        // Taken before the load, so an equal time afterwards shows the file was renamed rather
        // than copied and rewritten.
        const QDateTime modified = QFileInfo(store.filePath()).lastModified();

        QString aside;
        try {
            (void)load(store);
            QFAIL("a bad file loaded");
        } catch (const AIConversationFileSetAside &e) {
            aside = e.setAsidePath();
            // The error's description names the new path.
            QVERIFY(e.description().contains(aside));
        }
        // Moved, not rewritten: beside the file, the same bytes and time, private.
        QCOMPARE(QFileInfo(aside).absolutePath(), QFileInfo(store.filePath()).absolutePath());
        QVERIFY(QFileInfo(aside).fileName().startsWith(u"ai-conversations.unreadable-"_s));
        QVERIFY(!QFileInfo::exists(store.filePath()));
        QCOMPARE(contentOf(aside), content);
        QCOMPARE(modeOf(aside), mode_t(0600));
        QCOMPARE(QFileInfo(aside).lastModified(), modified);

        // The next save starts a new file; the old one stays.
        save(store, { conversation(u"ai_1"_s, 1) });
        // Only the newly saved conversation loads; the set-aside file plays no part in it.
        QCOMPARE(ids(load(store)), QStringList { u"ai_1"_s });
        QCOMPARE(contentOf(aside), content);

        // A second unreadable file in the same second gets a name of its own.
        QVERIFY(writeFile(store.filePath(), content));
        try {
            (void)load(store);
            QFAIL("a bad file loaded");
        } catch (const AIConversationFileSetAside &e) {
            QVERIFY(e.setAsidePath() != aside);
            QCOMPARE(contentOf(e.setAsidePath()), content);
        }
        QCOMPARE(contentOf(aside), content);
    }

    // What cannot be read is never followed, read or saved over: the load
    // moves it aside as it is, and so does a save that finds it first.
    void unreadableFileIsSetAsideNeverSavedOver_data()
    {
        QTest::addColumn<QString>("shape");
        QTest::addColumn<bool>("loadFirst");
        for (const QString &shape : { u"link"_s, u"fifo"_s, u"other owner"_s, u"folder"_s }) {
            QTest::addRow("%s, load", qPrintable(shape)) << shape << true;
            QTest::addRow("%s, save", qPrintable(shape)) << shape << false;
        }
    }
    // Sets up four shapes at the store's path: a link to another valid store file, a fifo, a
    // folder holding a valid file, and a valid file owned by another uid. A load first must set it
    // aside. Either way the save then succeeds, and exactly one set-aside entry exists, so a save
    // after a load does not move anything a second time.
    void unreadableFileIsSetAsideNeverSavedOver()
    {
        QFETCH(QString, shape);
        QFETCH(bool, loadFirst);
        AIConversationStore store(path(u"ai-conversations.json"_s));
        const QByteArray other = encodeJson(QList<AIConversation> { conversation(u"ai_elsewhere"_s, 1) });
        if (shape == u"link"_s) {
            QVERIFY(writeFile(path(u"elsewhere.json"_s), other));
            QVERIFY(QFile::link(path(u"elsewhere.json"_s), store.filePath()));
        } else if (shape == u"fifo"_s) {
            QVERIFY(::mkfifo(QFile::encodeName(store.filePath()).constData(), 0600) == 0);
        } else if (shape == u"folder"_s) {
            QVERIFY(QDir().mkpath(store.filePath()));
            QVERIFY(writeFile(store.filePath() + u"/inside.json"_s, other));
        } else {
            QVERIFY(writeFile(store.filePath(), other));
            // getuid() + 4242 is simply some uid other than the test's own.
            QVERIFY(::chown(QFile::encodeName(store.filePath()).constData(), ::getuid() + 4242, -1) == 0);
        }

        if (loadFirst) {
            try {
                (void)load(store);
                QFAIL("an unreadable file loaded");
            } catch (const AIConversationFileSetAside &e) {
                QVERIFY(e.description().contains(e.setAsidePath()));
            }
        }
        save(store, { conversation(u"ai_new"_s, 2) });
        QCOMPARE(ids(load(store)), QStringList { u"ai_new"_s });

        // QDir::System makes the listing include the fifo and the link.
        const QStringList aside
            = QDir(m_dir->path()).entryList({ u"ai-conversations.unreadable-*"_s }, QDir::AllEntries | QDir::System);
        QCOMPARE(aside.size(), 1);
        const QString moved = path(aside.constFirst());
        // The moved entry keeps its kind: the link is still a link with its target unchanged, the
        // fifo is no regular file, the folder keeps its content, and the foreign file keeps its
        // bytes and owner.
        if (shape == u"link"_s) {
            QVERIFY(QFileInfo(moved).isSymLink());
            QCOMPARE(contentOf(path(u"elsewhere.json"_s)), other);
        } else if (shape == u"fifo"_s) {
            QVERIFY(!QFileInfo(moved).isFile());
        } else if (shape == u"folder"_s) {
            QCOMPARE(contentOf(moved + u"/inside.json"_s), other);
        } else {
            QCOMPARE(contentOf(moved), other);
            QCOMPARE(QFileInfo(moved).ownerId(), ::getuid() + 4242);
        }
    }

    // A read that fails (here: no file descriptor left) says nothing about
    // the file: it stays where it is, unchanged, no save replaces it before
    // a read succeeds, and the next load reads it.
    void aReadThatFailsLeavesTheFileForTheNextTry()
    {
        AIConversationStore store(path(u"ai-conversations.json"_s));
        const QList<AIConversation> stored { conversation(u"ai_kept"_s, 5, 2) };
        QVERIFY(writeFile(store.filePath(), encodeJson(stored)));
        const QByteArray before = contentOf(store.filePath());
        const auto entries
            = [&] { return QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot); };

        // Read once (which starts the store's worker thread, whose event
        // dispatcher needs descriptors of its own): a later read that fails
        // closes the file to saves again.
        QCOMPARE(load(store), stored);
        QString failure;
        {
            // Scoped so every descriptor is back before the next checks and loads.
            DescriptorsUsedUp usedUp;
            // Makes sure the limit was really reached; otherwise the load below would not fail for
            // this reason.
            QVERIFY(usedUp.usedUp());
            failure = failureOf([&] { (void)load(store); });
        }
        // The failure names the file; 585 and 586 check it stayed in place, unchanged, with
        // nothing set aside and no temporary file.
        QVERIFY2(failure.contains(store.filePath()), qPrintable(failure));
        QCOMPARE(contentOf(store.filePath()), before);
        QCOMPARE(entries(), QStringList { u"ai-conversations.json"_s });

        // While the last read failed, a save is refused with an error naming the file, and the
        // content stays as it was.
        const QString refused = failureOf([&] { save(store, { conversation(u"ai_new"_s, 9) }); });
        QVERIFY2(refused.contains(store.filePath()), qPrintable(refused));
        QCOMPARE(contentOf(store.filePath()), before);

        // A successful load opens the file to saves again, and the save then replaces it with
        // nothing left beside it.
        QCOMPARE(load(store), stored);
        save(store, { conversation(u"ai_new"_s, 9) });
        QCOMPARE(ids(load(store)), QStringList { u"ai_new"_s });
        QCOMPARE(entries(), QStringList { u"ai-conversations.json"_s });
    }

    // The data folder is taken as it is only when it is the user's own real
    // folder: through a link, nothing is read or written.
    void folderThatIsALinkIsRefused()
    {
        // "real" holds a valid store file; "Quarn Mail" is a link to it. Through the link, both
        // load and save throw AIConversationFolderUnsafe, the real file keeps its bytes, and the
        // error names the linked folder.
        QVERIFY(QDir().mkpath(path(u"real"_s)));
        AIConversationStore real(path(u"real/ai-conversations.json"_s));
        save(real, { conversation(u"ai_there"_s, 1) });
        const QByteArray before = contentOf(real.filePath());
        QVERIFY(QFile::link(path(u"real"_s), path(u"Quarn Mail"_s)));
        AIConversationStore store(path(u"Quarn Mail/ai-conversations.json"_s));

        QVERIFY_THROWS_EXCEPTION(AIConversationFolderUnsafe, (void)load(store));
        QVERIFY_THROWS_EXCEPTION(AIConversationFolderUnsafe, save(store, { conversation(u"ai_new"_s, 2) }));
        QCOMPARE(contentOf(real.filePath()), before);
        QVERIFY(failureOf([&] { (void)load(store); }).contains(path(u"Quarn Mail"_s)));
    }

    // A save over a symlink replaces the link with a regular 0600 file; the link's target keeps
    // "keep".
    void saveReplacesALinkInsteadOfWritingThroughIt()
    {
        AIConversationStore store(path(u"ai-conversations.json"_s));
        QVERIFY(writeFile(path(u"target"_s), "keep"));
        QVERIFY(QFile::link(path(u"target"_s), store.filePath()));
        save(store, { conversation(u"ai_1"_s, 1) });
        QCOMPARE(contentOf(path(u"target"_s)), QByteArray("keep"));
        QVERIFY(!QFileInfo(store.filePath()).isSymLink());
        QCOMPARE(modeOf(store.filePath()), mode_t(0600));
    }

    void saveTightensLooseModes()
    {
        AIConversationStore store(path(u"data/ai-conversations.json"_s));
        QVERIFY(QDir().mkpath(path(u"data"_s)));
        QVERIFY(::chmod(QFile::encodeName(path(u"data"_s)).constData(), 0755) == 0);
        QVERIFY(writeFile(store.filePath(), "[]"));
        QVERIFY(::chmod(QFile::encodeName(store.filePath()).constData(), 0666) == 0);
        QCOMPARE(load(store), QList<AIConversation>());
        // A umask of 0 during the save means the resulting 0700 and 0600 come from the store, not
        // from the process's mask.
        const mode_t oldMask = ::umask(0);
        save(store, { conversation(u"ai_1"_s, 1) });
        ::umask(oldMask);
        QCOMPARE(modeOf(path(u"data"_s)), mode_t(0700));
        QCOMPARE(modeOf(store.filePath()), mode_t(0600));
    }

    void failedSaveKeepsOldContentAndLeavesNoTemporaryFile()
    {
        AIConversationStore store(path(u"data/ai-conversations.json"_s));
        const QList<AIConversation> old { conversation(u"ai_old"_s, 1) };
        save(store, old);
        const QByteArray before = contentOf(store.filePath());
        const QList<AIConversation> large { conversation(u"ai_new"_s, 2, 200) };

        // Writing fails part-way: the file-size limit stops the write after a
        // few bytes (and the signal it raises is ignored, so write fails).
        rlimit saved {};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
        // By default SIGXFSZ ends the process; ignored, the write past the limit returns an error
        // instead.
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        // 100 bytes is far below the encoding of 200 messages, so the write stops part-way. The
        // old file is not written, so the limit does not touch it.
        small.rlim_cur = 100;
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &small) == 0);
        const QString writeFailure = failureOf([&] { save(store, large); });
        // The limit and handler are restored before any check, so a failing check cannot leave
        // them in place for later tests.
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &saved) == 0);
        std::signal(SIGXFSZ, oldHandler);
        QVERIFY(!writeFailure.isEmpty());
        QCOMPARE(contentOf(store.filePath()), before);
        QCOMPARE(QDir(path(u"data"_s)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList { u"ai-conversations.json"_s });

        // The rename fails: the file in place may not be replaced.
        if (!setImmutable(store.filePath(), true))
            QSKIP("the immutable attribute cannot be set here (needs root and a file system that has it)");
        const QString renameFailure = failureOf([&] { save(store, large); });
        QVERIFY(setImmutable(store.filePath(), false));
        QVERIFY(!renameFailure.isEmpty());
        QCOMPARE(contentOf(store.filePath()), before);
        QCOMPARE(QDir(path(u"data"_s)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList { u"ai-conversations.json"_s });
        // After both failed saves, the old list still loads.
        QCOMPARE(load(store), old);
    }

    // As a user without privileges: a file the user cannot read is never
    // saved over. Another user's file is moved aside when the folder lets it
    // go; a file of the user's own that cannot be opened stays where it is,
    // as one that cannot be moved does, and the load and every save fail
    // naming it.
    void unprivilegedUserNeverSavesOverAnUnreadableFile_data()
    {
        QTest::addColumn<bool>("ownedByUser");
        QTest::addColumn<mode_t>("folderMode");
        QTest::addColumn<bool>("immutable");
        QTest::addColumn<QByteArray>("loaded");
        QTest::addColumn<QByteArray>("saved");
        QTest::newRow("no read permission")
            << true << mode_t(0700) << false << QByteArray("failed") << QByteArray("failed");
        QTest::newRow("another user's file")
            << false << mode_t(0700) << false << QByteArray("set-aside") << QByteArray("saved");
        QTest::newRow("folder not writable")
            << true << mode_t(0500) << false << QByteArray("failed") << QByteArray("failed");
        QTest::newRow("cannot be moved") << true << mode_t(0700) << true << QByteArray("failed")
                                         << QByteArray("failed");
    }
    void unprivilegedUserNeverSavesOverAnUnreadableFile()
    {
        QFETCH(bool, ownedByUser);
        QFETCH(mode_t, folderMode);
        QFETCH(bool, immutable);
        QFETCH(QByteArray, loaded);
        QFETCH(QByteArray, saved);
        if (::geteuid() != 0)
            QSKIP("needs root to hand the files to an unprivileged user and run the store as that user");
        const passwd *nobody = ::getpwnam("nobody");
        const group *nogroup = ::getgrnam("nogroup");
        if (!nobody || !nogroup || QStandardPaths::findExecutable(u"setpriv"_s).isEmpty())
            QSKIP("needs the user nobody, the group nogroup and setpriv");

        // The user's own data folder, holding a file it may not read.
        QVERIFY(::chmod(QFile::encodeName(m_dir->path()).constData(), 0711) == 0);
        const QString folder = path(u"Quarn Mail"_s);
        const QString file = folder + u"/ai-conversations.json"_s;
        QVERIFY(QDir().mkpath(folder));
        const QByteArray stored = encodeJson(QList<AIConversation> { conversation(u"ai_kept"_s, 1, 2) });
        QVERIFY(writeFile(file, stored));
        QVERIFY(::chmod(QFile::encodeName(file).constData(), ownedByUser ? 0000 : 0600) == 0);
        if (ownedByUser)
            QVERIFY(::chown(QFile::encodeName(file).constData(), nobody->pw_uid, nogroup->gr_gid) == 0);
        // The data folder belongs to the child's user, so it is that user's own folder.
        QVERIFY(::chown(QFile::encodeName(folder).constData(), nobody->pw_uid, nogroup->gr_gid) == 0);
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), folderMode) == 0);
        if (immutable && !setImmutable(file, true))
            QSKIP("the immutable attribute cannot be set here (needs a file system that has it)");
        // Remembered so cleanup clears the attribute even when a later check fails.
        m_immutable = immutable ? file : QString();

        // Runs this executable as nobody:nogroup with real and effective ids changed and no
        // supplementary groups. It waits up to 30 s, kills the child if it runs longer, and
        // returns its standard output split into lines; standard error goes through to the test's
        // own.
        const auto asNobody = [&](const QString &action) {
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            child.start(u"setpriv"_s,
                { u"--reuid=%1"_s.arg(nobody->pw_uid), u"--regid=%1"_s.arg(nogroup->gr_gid), u"--clear-groups"_s,
                    u"--"_s, QCoreApplication::applicationFilePath(), u"--store-child"_s, action, file });
            if (!child.waitForFinished(30'000)) {
                child.kill();
                child.waitForFinished(10'000);
            }
            return QString::fromUtf8(child.readAllStandardOutput()).split(u'\n');
        };
        const QStringList load = asNobody(u"load"_s);
        QCOMPARE(load.value(0).toUtf8(), loaded);
        // A failed load names the file, contains the store's fixed refusal phrase, and leaves the
        // file's bytes as they were.
        if (loaded == "failed") {
            QVERIFY2(load.value(1).contains(file), qPrintable(load.value(1)));
            QVERIFY(load.value(1).contains(u"保存しません"_s));
            QCOMPARE(contentOf(file), stored);
        }
        const QStringList save = asNobody(u"save"_s);
        QCOMPARE(save.value(0).toUtf8(), saved);

        const QStringList aside
            = QDir(folder).entryList({ u"ai-conversations.unreadable-*"_s }, QDir::Files | QDir::Hidden);
        // Only when the save went through is there one set-aside file with the old content, and
        // the store file holds exactly the child's list. Otherwise the save's error names the
        // file, nothing is set aside, and the folder holds the file alone.
        if (saved == "saved") {
            // Set aside with its content, by the load or by the save.
            QCOMPARE(aside.size(), 1);
            QCOMPARE(contentOf(folder + u'/' + aside.constFirst()), stored);
            QCOMPARE(contentOf(file), encodeJson(QList<AIConversation> { conversation(u"ai_child"_s, 3) }));
        } else {
            QVERIFY2(save.value(1).contains(file), qPrintable(save.value(1)));
            QVERIFY(aside.isEmpty());
            QCOMPARE(contentOf(file), stored);
            QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                QStringList { u"ai-conversations.json"_s });
        }
    }

    // A save killed mid-write leaves its temporary file, a full copy of the
    // conversations; the next load or save clears such files away, and
    // nothing else.
    void staleTemporaryFilesAreRemoved_data()
    {
        QTest::addColumn<bool>("bySave");
        QTest::newRow("by the next load") << false;
        QTest::newRow("by the next save") << true;
    }

    void staleTemporaryFilesAreRemoved()
    {
        QFETCH(bool, bySave);
        AIConversationStore store(path(u"data/ai-conversations.json"_s));
        const QList<AIConversation> list { conversation(u"ai_1"_s, 5, 3) };
        save(store, list);
        const QByteArray copy = contentOf(store.filePath());
        // Removed names are the store's file name after a dot, followed by ".tmp-" and six letters
        // or digits. Kept are a five-character suffix ("short"), another base name, a folder, a
        // link and an unrelated file.
        const QStringList stale { u".ai-conversations.json.tmp-AbC123"_s, u".ai-conversations.json.tmp-zz9999"_s };
        for (const QString &name : stale)
            QVERIFY(writeFile(path(u"data/"_s + name), copy));
        const QStringList kept { u".ai-conversations.json.tmp-short"_s, u".other.json.tmp-AbC123"_s,
            u".ai-conversations.json.tmp-DIR123"_s, u".ai-conversations.json.tmp-LNK123"_s, u"notes.txt"_s };
        QVERIFY(writeFile(path(u"data/.ai-conversations.json.tmp-short"_s), "x"));
        QVERIFY(writeFile(path(u"data/.other.json.tmp-AbC123"_s), "x"));
        QVERIFY(QDir().mkdir(path(u"data/.ai-conversations.json.tmp-DIR123"_s)));
        QVERIFY(writeFile(path(u"data/notes.txt"_s), "x"));
        // The link points at notes.txt, and its content is checked at the end, so removing entries
        // must not reach through a link.
        QVERIFY(QFile::link(path(u"data/notes.txt"_s), path(u"data/.ai-conversations.json.tmp-LNK123"_s)));

        if (bySave)
            save(store, list);
        else
            QCOMPARE(load(store), list);

        QStringList expected = kept;
        expected.append(u"ai-conversations.json"_s);
        expected.sort();
        QStringList left
            = QDir(path(u"data"_s)).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System);
        left.sort();
        QCOMPARE(left, expected);
        QCOMPARE(contentOf(path(u"data/notes.txt"_s)), QByteArray("x"));
    }

    // The folder's flush after the rename fails (every folder fsync fails
    // in the child that saves): the new content is in place, so the save
    // says that it may not survive a power cut instead of failing.
    void aFolderFlushThatFailsIsAWarningNotAFailure()
    {
        const QString file = path(u"Quarn Mail/ai-conversations.json"_s);
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The library path comes from the build through QUARN_FAIL_FOLDER_FSYNC; only the child
        // gets it.
        environment.insert(u"LD_PRELOAD"_s, QStringLiteral(QUARN_FAIL_FOLDER_FSYNC));
        // Under AddressSanitizer the preloaded library comes before its runtime.
        environment.insert(u"ASAN_OPTIONS"_s, environment.value(u"ASAN_OPTIONS"_s) + u":verify_asan_link_order=0"_s);
        child.setProcessEnvironment(environment);
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(), { u"--store-child"_s, u"save"_s, file });
        QVERIFY(child.waitForFinished(30'000));
        const QStringList said = QString::fromUtf8(child.readAllStandardOutput()).split(u'\n');
        // The outcome is a warning, not a failure. The description names the file and contains the
        // store's fixed power-cut wording, and the parent can load the child's list.
        QCOMPARE(said.value(0), u"saved-warning"_s);
        QVERIFY2(said.value(1).contains(file) && said.value(1).contains(u"停電"_s), qPrintable(said.value(1)));
        AIConversationStore store(file);
        QCOMPARE(ids(load(store)), QStringList { u"ai_child"_s });
    }

    void saveFailsWhenTheFolderCannotBeMade()
    {
        // A regular file stands where a folder must be made, so the save fails and the file keeps
        // its byte.
        QVERIFY(writeFile(path(u"plain-file"_s), "x"));
        AIConversationStore store(path(u"plain-file/sub/ai-conversations.json"_s));
        QVERIFY(!failureOf([&] { save(store, {}); }).isEmpty());
        QCOMPARE(contentOf(path(u"plain-file"_s)), QByteArray("x"));
    }

    void defaultFileIsInTheApplicationFolderAndOtherStoresNeverTouchIt()
    {
        // XDG_DATA_HOME points into the temporary folder while the default path is computed and
        // the stores are made. It is restored before any check, so a failure cannot leave it
        // changed. Making the default store creates nothing there, and saving another store never
        // touches it.
        const QByteArray oldData = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", QFile::encodeName(path(u"xdg"_s)));
        const QString defaultPath = AIConversationStore::defaultFilePath();
        AIConversationStore defaultStore;
        AIConversationStore other(path(u"other/ai-conversations.json"_s));
        save(other, { conversation(u"ai_1"_s, 1) });
        if (oldData.isNull())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", oldData);

        QCOMPARE(defaultPath, path(u"xdg/Quarn Mail/ai-conversations.json"_s));
        QCOMPARE(defaultStore.filePath(), defaultPath);
        QVERIFY(!QFileInfo::exists(path(u"xdg"_s)));
        QCOMPARE(ids(load(other)), QStringList { u"ai_1"_s });
    }

    void operationsRunInTheOrderTheyWereStarted()
    {
        // A load started right after a save, before the save is awaited, sees
        // the saved list: the worker runs them one after the other.
        AIConversationStore store(path(u"ai-conversations.json"_s));
        auto both = [](AIConversationStore &s) -> QCoro::Task<QList<AIConversation>> {
            // The first save is large. Had the second save or the load overtaken it, the load
            // would have seen ai_1 or nothing instead of ai_2.
            auto first = s.save({ conversation(u"ai_1"_s, 1, 500) });
            auto second = s.save({ conversation(u"ai_2"_s, 2) });
            auto loaded = s.load();
            co_await std::move(first);
            co_await std::move(second);
            co_return co_await std::move(loaded);
        };
        QCOMPARE(ids(blockOn(both(store))), QStringList { u"ai_2"_s });
    }
};

// The test itself, or, with "--store-child <load|save> <file>", one store
// operation for the test that started it as another user.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // Only exactly three arguments after the program name, the first being the flag, run the
    // child; the child exits with runStoreChild's result.
    if (argc == 4 && std::strcmp(argv[1], "--store-child") == 0)
        return runStoreChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    TestAIConversationStore test;
    // Records this source's folder, so QFINDTESTDATA can find test data relative to it.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_aiconversationstore.moc"
