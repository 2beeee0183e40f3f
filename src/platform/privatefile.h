#pragma once

#include "core/error.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

// Whole-file reads and atomic replacements of a user's private files (the AI
// conversations, the drafts): each a file in a private folder of the user's
// own, read whole and rewritten whole.
namespace quarn {

/// The file could not be read, or its content was not accepted, and it was
/// moved aside, unchanged, to a dated name in the same folder.
class PrivateFileSetAside : public Error
{
public:
    explicit PrivateFileSetAside(QString setAsidePath);
    [[nodiscard]] const QString &setAsidePath() const { return m_setAsidePath; }
    [[nodiscard]] QString description() const override;

private:
    QString m_setAsidePath;
};

/// The file is there but cannot be read and could not be moved aside either:
/// nothing may be saved over it.
class PrivateFileUnreadable : public Error
{
public:
    explicit PrivateFileUnreadable(QString filePath);
    [[nodiscard]] const QString &filePath() const { return m_filePath; }
    [[nodiscard]] QString description() const override;

private:
    QString m_filePath;
};

/// The file is there but reading it failed (too many open files, an I/O error
/// on a network home, no permission): nothing says that its content is
/// damaged. It stays where it is and is read again at its next use; nothing
/// is saved over it meanwhile.
class PrivateFileReadFailed : public Error
{
public:
    PrivateFileReadFailed(QString filePath, QString reason);
    [[nodiscard]] const QString &filePath() const { return m_filePath; }
    /// The system's own message.
    [[nodiscard]] const QString &reason() const { return m_reason; }
    [[nodiscard]] QString description() const override;

private:
    QString m_filePath;
    QString m_reason;
};

/// A save was refused because the file holds content that has not been read:
/// the save would replace it with what memory alone holds.
class PrivateFileNotRead : public Error
{
public:
    explicit PrivateFileNotRead(QString filePath);
    [[nodiscard]] const QString &filePath() const { return m_filePath; }
    [[nodiscard]] QString description() const override;

private:
    QString m_filePath;
};

/// The file's folder is a symbolic link or another user's: neither read from
/// nor written to.
class PrivateFolderUnsafe : public Error
{
public:
    explicit PrivateFolderUnsafe(QString folderPath);
    [[nodiscard]] const QString &folderPath() const { return m_folderPath; }
    [[nodiscard]] QString description() const override;

private:
    QString m_folderPath;
};

/// The content of the private file at `filePath`, or nothing when there is no
/// file. `accept` is handed the bytes and answers whether they are usable.
///
/// What can never be read as this user's file (a link, a FIFO, a folder,
/// another user's file) or whose bytes `accept` refuses is moved aside (to
/// "<name>.unreadable-<yyyyMMdd-HHmmss>[-n].<ext>", never over another file)
/// and the call fails with `PrivateFileSetAside`; when it cannot be moved, it
/// fails with `PrivateFileUnreadable` and the file stays. An open or a read
/// that fails is no sign of damage: the call fails with
/// `PrivateFileReadFailed` and the file stays. A folder that is a link or
/// another user's fails with `PrivateFolderUnsafe`. Temporary files that
/// interrupted saves left behind are removed.
std::optional<QByteArray> readPrivateFile(
    const QString &filePath, const std::function<bool(const QByteArray &)> &accept);

/// Replaces the file's content with `bytes`, atomically and durably: written
/// and flushed under a temporary name in the same folder, renamed over the
/// file, the folder flushed. Knows nothing of what the file held: stores go
/// through `PrivateFile`, which writes only over what was read. The folder is created (0700) when missing and the
/// file is 0600. A file in place that cannot be read is never replaced: it is
/// moved aside first, or the save fails with `PrivateFileUnreadable`. Fails
/// with `PlatformError` or `PrivateFolderUnsafe`; the file then holds its old
/// content. Once the rename is done the save has happened: a folder flush
/// that fails after it is answered as a warning (the save may not survive a
/// power cut), nothing otherwise.
[[nodiscard]] std::optional<QString> writePrivateFile(const QString &filePath, const QByteArray &bytes);

/// One private file of a store, and the one rule for saving it: a save may
/// replace the file only once its content has been read (read whole, found
/// absent, or set aside). Until then what the file holds is known to nobody,
/// and writing memory's content over it would lose it. A read that fails
/// closes the file to saves again until a read succeeds; the store's user
/// then joins what it holds in memory with what the read brought.
///
/// Not safe for concurrent use: a store calls it from its one serial worker.
class PrivateFile
{
public:
    explicit PrivateFile(QString filePath);

    [[nodiscard]] const QString &filePath() const { return m_filePath; }

    /// `readPrivateFile`, with its outcome remembered: content, no file or a
    /// file set aside let saves go; any other failure stops them.
    std::optional<QByteArray> read(const std::function<bool(const QByteArray &)> &accept);

    /// Whether a save may replace the file now without looking at it first.
    [[nodiscard]] bool mayWrite() const { return m_hasBeenRead; }

    /// `writePrivateFile`, by the rule above. Before the file has been read,
    /// it is looked at first: when there is none (or what is there is set
    /// aside, as a read would), the save goes on; otherwise it fails with the
    /// read's failure, or with `PrivateFileNotRead` when there is content
    /// nobody has read.
    [[nodiscard]] std::optional<QString> write(const QByteArray &bytes);

    /// The file was deleted: a save replaces nothing.
    void removed() { m_hasBeenRead = true; }

private:
    QString m_filePath;
    bool m_hasBeenRead = false;
};

} // namespace quarn
