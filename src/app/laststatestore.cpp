#include "app/laststatestore.h"

#include "model/json.h"
#include "platform/privatefile.h"

#include <QCryptographicHash>
#include <QFile>

#include <cerrno>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace quarn {

struct LastStateStore::Written
{
    std::optional<StoredMailState> state;
};

namespace {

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

LastStateStore::LastStateStore(QString filePath)
    : m_filePath(std::move(filePath))
    , m_written(std::make_shared<Written>())
    , m_executor(std::make_unique<SerialExecutor>())
{ }

LastStateStore::~LastStateStore() = default;

QString LastStateStore::accountKey(const QString &token)
{
    return QString::fromLatin1(QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QByteArray LastStateStore::encode(const StoredMailState &state)
{
    return encodeJson(state);
}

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
    auto job = [path = m_filePath, written = m_written]() -> std::optional<StoredMailState> {
        std::optional<StoredMailState> state;
        try {
            (void)readPrivateFile(path, [&](const QByteArray &bytes) {
                Decoded decoded = decode(bytes);
                state = std::move(decoded.state);
                return decoded.kind != Decoded::Kind::unusable;
            });
        } catch (const PrivateFileSetAside &) {
            rethrowAsStoreError();
        } catch (const PrivateFileUnreadable &) {
            rethrowAsStoreError();
        } catch (const PrivateFolderUnsafe &) {
            rethrowAsStoreError();
        }
        written->state = state;
        return state;
    };
    auto task = m_executor->run(std::move(job));
    co_return co_await std::move(task);
}

QCoro::Task<void> LastStateStore::save(StoredMailState state)
{
    state.version = kFormatVersion;
    auto job = [path = m_filePath, written = m_written, state = std::move(state)] {
        if (written->state && sameContent(*written->state, state)
            && state.savedAt - written->state->savedAt < kUnchangedRewriteMs)
            return;
        try {
            writePrivateFile(path, encode(state));
        } catch (const PrivateFileUnreadable &) {
            rethrowAsStoreError();
        } catch (const PrivateFolderUnsafe &) {
            rethrowAsStoreError();
        }
        written->state = state;
    };
    auto task = m_executor->run(std::move(job));
    co_await std::move(task);
}

QCoro::Task<void> LastStateStore::remove()
{
    auto job = [path = m_filePath, written = m_written] {
        written->state.reset();
        const QByteArray native = QFile::encodeName(path);
        if (::unlink(native.constData()) != 0 && errno != ENOENT)
            throw PlatformError::fromErrno(errno, u"前回の状態のファイル「%1」を削除できませんでした"_s.arg(path));
    };
    auto task = m_executor->run(std::move(job));
    co_await std::move(task);
}

} // namespace quarn
