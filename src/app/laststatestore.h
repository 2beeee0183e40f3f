#pragma once

#include "core/async.h"
#include "core/error.h"
#include "model/records.h"

#include <QByteArray>
#include <QCoroTask>
#include <QString>

#include <memory>
#include <optional>

namespace quarn {

/// The last-state file could not be used; the description says which file and why.
class LastStateStoreError : public Error
{
public:
    explicit LastStateStoreError(QString description)
        : m_description(std::move(description))
    { }
    [[nodiscard]] QString description() const override { return m_description; }

private:
    QString m_description;
};

/// The last answered state on disk: the shown list with its counts, the
/// people and the open conversation, read at start-up so that the window
/// shows them before the service answers, and rewritten after reloads.
///
/// The same rules as the drafts and the AI conversations: the folder must be
/// the user's own real folder, a save is atomic and leaves the file 0600, a
/// file whose bytes cannot be decoded is moved aside, and nothing is saved
/// over a file that has not been read: a save reads it first when no load
/// has (a read that fails refuses the save). A
/// file of a newer layout is left alone and reads as none (it holds nothing
/// the service cannot give again, so the next save replaces it). Encoding,
/// decoding and file work run on the store's own serial worker, in the order
/// started.
///
/// The store must outlive the tasks it hands out.
class LastStateStore
{
public:
    /// The layout this client writes and reads.
    static constexpr qint64 kFormatVersion = 1;
    /// An unchanged state is written again only after this long, so that the
    /// time it shows is not older than that.
    static constexpr qint64 kUnchangedRewriteMs = 10 * 60 * 1000;

    /// A store on `filePath` (absolute). Creation touches no file.
    explicit LastStateStore(QString filePath);
    ~LastStateStore();
    LastStateStore(const LastStateStore &) = delete;
    LastStateStore &operator=(const LastStateStore &) = delete;

    [[nodiscard]] const QString &filePath() const { return m_filePath; }

    /// The stored state; none without a file or for a newer layout. Fails
    /// with LastStateStoreError (the file set aside, or unreadable and left,
    /// or an unsafe folder) or PlatformError.
    QCoro::Task<std::optional<StoredMailState>> load();
    /// Replaces the file's content with `state` (its version is set here),
    /// unless the file already holds the same state, written less than
    /// kUnchangedRewriteMs before it. Fails as load does; the file then holds
    /// its old content. Answers the warning of a save that may not survive a
    /// power cut, nothing otherwise.
    QCoro::Task<std::optional<QString>> save(StoredMailState state);
    /// Deletes the file (none is fine). Fails with PlatformError.
    QCoro::Task<void> remove();

    /// Whose state a token loads: a digest of it, so that the file never
    /// holds the token itself.
    [[nodiscard]] static QString accountKey(const QString &token);

    /// The file's bytes for `state`.
    [[nodiscard]] static QByteArray encode(const StoredMailState &state);
    /// How bytes read back.
    struct Decoded
    {
        enum class Kind {
            /// A file of this layout: `state` holds it.
            usable,
            /// A file of a newer layout: left alone, not read.
            newer,
            /// Not a last-state file of any layout.
            unusable,
        };
        Kind kind = Kind::unusable;
        std::optional<StoredMailState> state;
    };
    [[nodiscard]] static Decoded decode(const QByteArray &bytes);

private:
    struct Written;
    /// Reads the file on the worker and remembers what it holds.
    static std::optional<StoredMailState> readFile(Written &written);

    QString m_filePath;
    /// The file and what it holds as far as this store knows; only its
    /// worker's jobs touch it.
    std::shared_ptr<Written> m_written;
    std::unique_ptr<SerialExecutor> m_executor;
};

} // namespace quarn
