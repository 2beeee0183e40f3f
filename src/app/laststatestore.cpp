/*
 * Keeps the last mail state in one private file: it decodes the file by format version, skips
 * saves of unchanged content until kUnchangedRewriteMs has passed, and deletes the file. Every job
 * runs on the store's serial executor and shares the Written record. That record pairs the
 * PrivateFile with the state last read or written, so a save can compare against it without
 * reading again. File errors are rethrown as LastStateStoreError with a Japanese description.
 */
#include "app/laststatestore.h"

#include "model/json.h"
#include "platform/privatefile.h"

#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace quarn {

// `state` is empty after remove() or when no usable state was read, and it is set again by each
// successful read or write.
struct LastStateStore::Written
{
    explicit Written(QString filePath)
        : file(std::move(filePath))
    { }
    PrivateFile file;
    std::optional<StoredMailState> state;
};

namespace {

// Call only inside a catch block. PrivateFile failures without a branch here, and any other Error,
// propagate unchanged.
[[noreturn]] void rethrowAsStoreError()
{
    try {
        throw;
    } catch (const PrivateFileSetAside &e) {
        throw LastStateStoreError(
            u"前回の状態のファイルを読み取れなかったため、使いませんでした。元のファイルは「%1」に残してあります。"_s
                .arg(e.setAsidePath()));
    } catch (const PrivateFileUnreadable &e) {
        throw LastStateStoreError(
            u"前回の状態のファイル「%1」を読み取れず、移動することもできませんでした。このファイルを上書きしないよう、状態は保存していません。"_s
                .arg(e.filePath()));
    } catch (const PrivateFileReadFailed &e) {
        throw LastStateStoreError(
            u"前回の状態のファイル「%1」を読み取れませんでした（%2）。ファイルはそのままにしてあり、読み取れるまで状態は保存しません。"_s
                .arg(e.filePath(), e.reason()));
    } catch (const PrivateFolderUnsafe &e) {
        throw LastStateStoreError(
            u"前回の状態の保存場所「%1」がリンクか他のユーザーのフォルダーのため、読み書きしません。"_s.arg(
                e.folderPath()));
    }
}

/// The same state apart from when it was saved.
bool sameContent(const StoredMailState &a, const StoredMailState &b)
{
    return a.version == b.version && a.account == b.account && a.state == b.state && a.people == b.people
        && a.detail == b.detail;
}

} // namespace

// A newer format version counts as acceptable although it yields no state, so only bytes decode()
// marks unusable are reported back to PrivateFile. What was read is recorded in `written.state`
// before it is returned.
std::optional<StoredMailState> LastStateStore::readFile(Written &written)
{
    std::optional<StoredMailState> state;
    try {
        (void)written.file.read([&](const QByteArray &bytes) {
            Decoded decoded = decode(bytes);
            state = std::move(decoded.state);
            return decoded.kind != Decoded::Kind::unusable;
        });
    } catch (const Error &) {
        rethrowAsStoreError();
    }
    written.state = state;
    return state;
}

LastStateStore::LastStateStore(QString filePath)
    : m_filePath(std::move(filePath))
    , m_written(std::make_shared<Written>(m_filePath))
    , m_executor(std::make_unique<SerialExecutor>())
{ }

LastStateStore::~LastStateStore() = default;

// The key is the lower-case hex of the SHA-256 of the token's UTF-8 bytes, always 64 characters.
QString LastStateStore::accountKey(const QString &token)
{
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QByteArray LastStateStore::encode(const StoredMailState &state)
{
    return encodeJson(state);
}

// A version above kFormatVersion answers newer with no state. An older version, or bytes that fail
// to decode as either type, answer the default Decoded.
LastStateStore::Decoded LastStateStore::decode(const QByteArray &bytes)
{
    try {
        const auto version = decodeJson<StoredMailStateVersion>(bytes);
        if (version.version > kFormatVersion)
            return { Decoded::Kind::newer, std::nullopt };
        if (version.version != kFormatVersion)
            return {};
        return { Decoded::Kind::usable, decodeJson<StoredMailState>(bytes) };
    } catch (const DecodeError &) {
        return {};
    }
}

// The jobs are named and their tasks awaited as locals (GCC 12, see
// README "Asynchrony in short").
QCoro::Task<std::optional<StoredMailState>> LastStateStore::load()
{
    auto job = [written = m_written] { return readFile(*written); };
    auto task = m_executor->run(std::move(job));
    co_return co_await std::move(task);
}

QCoro::Task<std::optional<QString>> LastStateStore::save(StoredMailState state)
{
    // The version is stamped here, so callers need not set it.
    state.version = kFormatVersion;
    auto job = [written = m_written, state = std::move(state)]() -> std::optional<QString> {
        // The file holds only what the service gives again, and what memory
        // holds is newer: reading it first is all a save needs to join them.
        // A file that cannot be read is not saved over.
        if (!written->file.mayWrite()) {
            try {
                (void)readFile(*written);
            } catch (const LastStateStoreError &) {
                // If the failed read still left the file writable, the error is swallowed and the
                // save goes on. Otherwise the read failure aborts the save.
                if (!written->file.mayWrite())
                    throw;
            }
        }
        // The write is skipped when the content matches what was last read or written and less
        // than kUnchangedRewriteMs has passed between the two savedAt values. For example, with
        // that interval at 60000, equal content saved at 1000 and again at 50000 writes nothing,
        // while the same content at 61000 is written.
        if (written->state && sameContent(*written->state, state)
            && state.savedAt - written->state->savedAt < kUnchangedRewriteMs)
            return std::nullopt;
        std::optional<QString> warning;
        try {
            warning = written->file.write(encode(state));
        } catch (const Error &) {
            rethrowAsStoreError();
        }
        // Recorded only after a successful write, so a failed save keeps comparing against the
        // content still on file.
        written->state = state;
        return warning;
    };
    auto task = m_executor->run(std::move(job));
    co_return co_await std::move(task);
}

QCoro::Task<void> LastStateStore::remove()
{
    auto job = [written = m_written] {
        written->state.reset();
        const QString &path = written->file.filePath();
        const QByteArray native = QFile::encodeName(path);
        // A file that is already gone (ENOENT) counts as removed. Any other unlink failure throws,
        // with the recorded state already cleared.
        if (::unlink(native.constData()) != 0 && errno != ENOENT)
            throw PlatformError::fromErrno(errno, u"前回の状態のファイル「%1」を削除できませんでした"_s.arg(path));
        // Reached only when unlink succeeded or found no file.
        written->file.removed();
    };
    auto task = m_executor->run(std::move(job));
    co_await std::move(task);
}

} // namespace quarn
