/*
 * Runs the AI conversation file's load and save as jobs on the store's serial executor, so they
 * run one at a time and never on the caller's thread. loadFile reads through PrivateFile, decodes
 * the JSON list and sorts it newest first. saveFile encodes the list and writes it back. Both turn
 * PrivateFile's exceptions into the store's own error types, so callers see messages about AI
 * conversations.
 */
#include "ai/aiconversationstore.h"

#include "core/error.h"
#include "model/json.h"
#include "platform/paths.h"
#include "platform/privatefile.h"

#include <algorithm>
#include <utility>

using namespace Qt::StringLiterals;

namespace quarn {

namespace {

QList<AIConversation> loadFile(PrivateFile &file)
{
    QList<AIConversation> conversations;
    try {
        (void)file.read([&](const QByteArray &bytes) {
            // The callback answers whether the bytes decoded; a DecodeError becomes false instead
            // of escaping, so PrivateFile gets to handle the undecodable content.
            try {
                conversations = decodeJson<QList<AIConversation>>(bytes);
                return true;
            } catch (const DecodeError &) {
                return false;
            }
        });
    } catch (const PrivateFileSetAside &e) {
        throw AIConversationFileSetAside(e.setAsidePath());
    } catch (const PrivateFileUnreadable &e) {
        throw AIConversationFileUnreadable(e.filePath());
    } catch (const PrivateFolderUnsafe &e) {
        throw AIConversationFolderUnsafe(e.folderPath());
    }
    // The sort is stable and descending by updatedAt, so conversations updated at 5, 9 and 5 come
    // out as 9, then the first 5, then the second 5.
    std::stable_sort(conversations.begin(), conversations.end(),
        [](const AIConversation &a, const AIConversation &b) { return a.updatedAt > b.updatedAt; });
    return conversations;
}

std::optional<QString> saveFile(PrivateFile &file, const QList<AIConversation> &conversations)
{
    try {
        // The optional value is PrivateFile's warning, passed on as it is; an empty optional means
        // the write needs no warning.
        return file.write(encodeJson(conversations));
    } catch (const PrivateFileUnreadable &e) {
        throw AIConversationFileUnreadable(e.filePath());
    } catch (const PrivateFolderUnsafe &e) {
        throw AIConversationFolderUnsafe(e.folderPath());
    }
}

} // namespace

AIConversationFileSetAside::AIConversationFileSetAside(QString setAsidePath)
    : m_setAsidePath(std::move(setAsidePath))
{ }

QString AIConversationFileSetAside::description() const
{
    return u"AIとの会話のファイルを読み取れなかったため、新しい一覧で始めます。元のファイルは「%1」に残してあります。"_s
        .arg(m_setAsidePath);
}

AIConversationFileUnreadable::AIConversationFileUnreadable(QString filePath)
    : m_filePath(std::move(filePath))
{ }

QString AIConversationFileUnreadable::description() const
{
    return u"AIとの会話のファイル「%1」を読み取れず、移動することもできませんでした。このファイルを上書きしないよう、会話は保存していません。ファイルの所有者と権限を確かめてください。"_s
        .arg(m_filePath);
}

AIConversationFolderUnsafe::AIConversationFolderUnsafe(QString folderPath)
    : m_folderPath(std::move(folderPath))
{ }

QString AIConversationFolderUnsafe::description() const
{
    return u"AIとの会話の保存場所「%1」がリンクか他のユーザーのフォルダーのため、読み書きしません。"_s.arg(
        m_folderPath);
}

AIConversationStore::AIConversationStore()
    : AIConversationStore(defaultFilePath())
{ }

AIConversationStore::AIConversationStore(QString filePath)
    : m_filePath(std::move(filePath))
    , m_file(std::make_shared<PrivateFile>(m_filePath))
    , m_executor(std::make_unique<SerialExecutor>())
{ }

AIConversationStore::~AIConversationStore() = default;

QString AIConversationStore::defaultFilePath()
{
    return platform::applicationSupportDirectory() + u"/ai-conversations.json"_s;
}

// The jobs are named and their tasks awaited as locals: GCC 12 destroys a
// lambda or task that is a temporary inside a co_await expression twice,
// which drops the reference count of captured Qt containers below zero.
QCoro::Task<QList<AIConversation>> AIConversationStore::load()
{
    // The job copies the shared pointer, so it holds its own reference to the PrivateFile while it
    // waits on the worker.
    auto job = [file = m_file] { return loadFile(*file); };
    auto task = m_executor->run(std::move(job));
    co_return co_await std::move(task);
}

QCoro::Task<std::optional<QString>> AIConversationStore::save(QList<AIConversation> conversations)
{
    // The list is moved into the job, so the job owns it until it runs on the worker.
    auto job = [file = m_file, conversations = std::move(conversations)] { return saveFile(*file, conversations); };
    auto task = m_executor->run(std::move(job));
    co_return co_await std::move(task);
}

} // namespace quarn
