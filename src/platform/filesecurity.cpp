/*
 * Wraps the POSIX stat, open, mkdir, chmod and rename calls into status queries, no-follow opens,
 * folder creation, mode repair and a set-aside rename. Status answers from lstat, fstat and
 * fstatat all go through fromStat, so each reports the same kinds and permission bits. Every
 * no-follow open first runs the test hook, which is copied out under a mutex and called outside
 * it. FileDescriptor owns each opened descriptor and closes it on destruction or reassignment. A
 * failed open becomes an invalid descriptor that carries the errno.
 */
#include "platform/filesecurity.h"

#include <QDateTime>
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarn::platform {

namespace {

// FIFOs, sockets and devices all map to FileKind::other, so a check that wants a regular file or
// folder refuses them alike.
FileStatus fromStat(const struct stat &st)
{
    FileStatus status;
    if (S_ISREG(st.st_mode))
        status.kind = FileKind::regular;
    else if (S_ISDIR(st.st_mode))
        status.kind = FileKind::directory;
    else if (S_ISLNK(st.st_mode))
        status.kind = FileKind::symbolicLink;
    else
        status.kind = FileKind::other;
    status.owner = st.st_uid;
    // Masking drops the type bits but keeps setuid, setgid and sticky, so a file of mode 0100600
    // reports 0600.
    status.permissions = st.st_mode & 07777;
    return status;
}

std::mutex &hookMutex()
{
    // A function-local static is built on first call, which the language makes thread-safe.
    static std::mutex mutex;
    return mutex;
}

std::function<void(const QString &)> &hookSlot()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

void runBeforeOpenHook(const QString &path)
{
    // The hook is copied under the lock and called after it is released, so a hook that itself
    // calls setBeforeOpenHook does not deadlock on the non-recursive mutex.
    std::function<void(const QString &)> hook;
    {
        std::lock_guard lock(hookMutex());
        hook = hookSlot();
    }
    if (hook)
        hook(path);
}

} // namespace

QByteArray nativePath(const QString &path)
{
    return QFile::encodeName(path);
}

std::optional<FileStatus> linkStatus(const QString &path)
{
    struct stat st
    {
    };
    if (::lstat(nativePath(path).constData(), &st) != 0)
        return std::nullopt;
    return fromStat(st);
}

std::optional<FileStatus> descriptorStatus(int fd)
{
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    return fromStat(st);
}

bool exists(const QString &path)
{
    struct stat st
    {
    };
    return ::stat(nativePath(path).constData(), &st) == 0;
}

uid_t realUserId()
{
    return ::getuid();
}

int createDirectories(const QString &path, mode_t lastMode)
{
    QByteArray native = nativePath(path);
    // A lone "/" is kept, so "/" itself never becomes empty; "a/b//" becomes "a/b".
    while (native.size() > 1 && native.endsWith('/'))
        native.chop(1);
    if (native.isEmpty())
        return ENOENT;
    // Walk down from the top: each prefix ending just before a '/' is an
    // intermediate folder; the whole path is the last one.
    for (qsizetype end = 1; end <= native.size(); ++end) {
        if (end < native.size() && native.at(end) != '/')
            continue;
        const QByteArray prefix = native.left(end);
        // A doubled separator or the root gives a prefix that ends in '/', such as "a/" from
        // "a//b"; it adds no new folder, so it is skipped.
        if (prefix.endsWith('/'))
            continue;
        const bool isLast = end == native.size();
        if (::mkdir(prefix.constData(), isLast ? lastMode : 0777) == 0)
            continue;
        const int err = errno;
        if (err != EEXIST)
            return err;
        // Something is there: a folder (or a link to one) is fine, anything
        // else stops the walk. A dangling link stays "File exists".
        struct stat st
        {
        };
        // stat follows a link, so a link to a folder passes while a dangling link answers EEXIST.
        if (::stat(prefix.constData(), &st) != 0)
            return EEXIST;
        if (!S_ISDIR(st.st_mode))
            return ENOTDIR;
    }
    return 0;
}

int setOwnDirectoryMode(const QString &path, mode_t mode)
{
    const QByteArray native = nativePath(path);
    const int fd = ::open(native.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    const FileDescriptor pathOnly = FileDescriptor::adopt(fd);
    struct stat st
    {
    };
    if (::fstat(pathOnly.get(), &st) != 0)
        return errno;
    // The check uses the real user id, not the effective one, matching realUserId.
    if (st.st_uid != ::getuid())
        return EPERM;
    // Returning early when the mode already matches avoids a chmod that is not needed.
    if ((st.st_mode & 07777) == mode)
        return 0;
    // fchmod refuses a path-only descriptor; its name under /proc reaches
    // the very folder that was opened, whatever happened to the path since.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(pathOnly.get());
    return ::chmod(self.constData(), mode) == 0 ? 0 : errno;
}

int writeAll(int fd, const QByteArray &bytes)
{
    qsizetype written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, size_t(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        written += n;
    }
    return 0;
}

FileDescriptor::~FileDescriptor()
{
    reset();
}

// The source is left at -1, so its destructor closes nothing and the descriptor has one owner.
FileDescriptor::FileDescriptor(FileDescriptor &&other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_error(other.m_error)
{ }

FileDescriptor &FileDescriptor::operator=(FileDescriptor &&other) noexcept
{
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
        m_error = other.m_error;
    }
    return *this;
}

int FileDescriptor::close()
{
    if (m_fd < 0)
        return EBADF;
    // The member is set to -1 before close runs, so even a failed close is not tried again by
    // reset or the destructor.
    const int rc = ::close(std::exchange(m_fd, -1));
    return rc == 0 ? 0 : errno;
}

void FileDescriptor::reset()
{
    // Unlike close(), any error from this close is dropped.
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

FileDescriptor openDirectoryNoFollow(const QString &path)
{
    runBeforeOpenHook(path);
    const int fd = ::open(nativePath(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return fd >= 0 ? FileDescriptor::adopt(fd) : FileDescriptor::failure(errno);
}

FileDescriptor openNoFollow(const QString &path, int flags, mode_t mode)
{
    runBeforeOpenHook(path);
    const int fd = ::open(nativePath(path).constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    return fd >= 0 ? FileDescriptor::adopt(fd) : FileDescriptor::failure(errno);
}

FileDescriptor openNoFollowAt(const FileDescriptor &directory, const QString &name, int flags, mode_t mode)
{
    if (!directory.isValid())
        return FileDescriptor::failure(EBADF);
    const QByteArray native = nativePath(name);
    // The name must be one component, so openat cannot be led out of `directory`; the hook does
    // not run for a rejected name.
    if (native.isEmpty() || native.contains('/') || native == "." || native == "..")
        return FileDescriptor::failure(EINVAL);
    runBeforeOpenHook(name);
    const int fd = ::openat(directory.get(), native.constData(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    return fd >= 0 ? FileDescriptor::adopt(fd) : FileDescriptor::failure(errno);
}

std::optional<FileStatus> linkStatusAt(const FileDescriptor &directory, const QString &name)
{
    struct stat st
    {
    };
    // An invalid directory answers nothing without a call to fstatat.
    if (!directory.isValid() || ::fstatat(directory.get(), nativePath(name).constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return fromStat(st);
}

bool existsAt(const FileDescriptor &directory, const QString &name)
{
    struct stat st
    {
    };
    return directory.isValid() && ::fstatat(directory.get(), nativePath(name).constData(), &st, 0) == 0;
}

int setAside(const QString &path, const QString &label, QString *movedTo)
{
    const QByteArray from = nativePath(path);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // n = 1 has no suffix and later tries add "-n"; after 100 names that are all taken the answer
    // is EEXIST.
    for (int n = 1; n <= 100; ++n) {
        const QString candidate = path + QLatin1Char('.') + label + QLatin1Char('-') + stamp
            + (n > 1 ? QLatin1Char('-') + QString::number(n) : QString());
        const QByteArray to = nativePath(candidate);
        // RENAME_NOREPLACE checks and moves in one step; a taken name fails with EEXIST and the
        // next n is tried.
        int result = ::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the no-replace flag: a name nobody has.
            struct stat st
            {
            };
            // lstat also counts a dangling link as a taken name.
            if (::lstat(to.constData(), &st) == 0)
                continue;
            result = ::rename(from.constData(), to.constData());
        }
        if (result == 0) {
            if (movedTo)
                *movedTo = candidate;
            return 0;
        }
        // Only a taken name moves on to the next candidate; any other errno ends the attempt.
        if (errno != EEXIST)
            return errno;
    }
    return EEXIST;
}

namespace testing {
void setBeforeOpenHook(std::function<void(const QString &path)> hook)
{
    std::lock_guard lock(hookMutex());
    hookSlot() = std::move(hook);
}
} // namespace testing

} // namespace quarn::platform
