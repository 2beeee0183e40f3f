/*
 * Turns the drafts into the JSON file's bytes and back, and runs each load and save of that file
 * as a job on the store's serial executor, so file work happens in the order it was started. Both
 * jobs capture the same PrivateFile through a shared pointer. Any Error the file raises while
 * reading or writing is rethrown as a DraftStoreError whose Japanese description names the file
 * and what was done with it. Decoding is strict: one wrong type anywhere makes the whole file
 * undecodable.
 */
#include "app/draftstore.h"

#include "core/text.h"
#include "platform/privatefile.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using namespace Qt::StringLiterals;

namespace quarn {

namespace {

// Call only from inside a catch block: the bare throw rethrows the exception being handled, and
// each PrivateFile failure becomes a DraftStoreError. Only the set-aside case marks fileSetAside.
// Any other Error propagates out of this function unchanged.
[[noreturn]] void rethrowAsStoreError()
{
    try {
        throw;
    } catch (const PrivateFileSetAside &e) {
        throw DraftStoreError(
            u"下書きのファイルを読み取れなかったため、新しく始めます。元のファイルは「%1」に残してあります。"_s.arg(
                e.setAsidePath()),
            true);
    } catch (const PrivateFileUnreadable &e) {
        throw DraftStoreError(
            u"下書きのファイル「%1」を読み取れず、移動することもできませんでした。このファイルを上書きしないよう、下書きは保存していません。"_s
                .arg(e.filePath()));
    } catch (const PrivateFileReadFailed &e) {
        throw DraftStoreError(
            u"下書きのファイル「%1」を読み取れませんでした（%2）。ファイルはそのままにしてあります。読み取れるまで、下書きはこのPCのメモリーにだけあり、保存していません。"_s
                .arg(e.filePath(), e.reason()));
    } catch (const PrivateFileNotRead &e) {
        throw DraftStoreError(
            u"下書きのファイル「%1」をまだ読み取れていないため、下書きは保存していません。"_s.arg(e.filePath()));
    } catch (const PrivateFolderUnsafe &e) {
        throw DraftStoreError(
            u"下書きの保存場所「%1」がリンクか他のユーザーのフォルダーのため、読み書きしません。"_s.arg(
                e.folderPath()));
    }
}

// The callback decodes the bytes, and its answer tells PrivateFile whether they were usable. The
// result stays the empty Drafts unless the callback decoded something.
Drafts loadFile(PrivateFile &file)
{
    Drafts drafts;
    try {
        (void)file.read([&](const QByteArray &bytes) {
            std::optional<Drafts> decoded = DraftStore::decode(bytes);
            if (decoded)
                drafts = std::move(*decoded);
            return decoded.has_value();
        });
    } catch (const Error &) {
        rethrowAsStoreError();
    }
    return drafts;
}

// The catch never falls through, because rethrowAsStoreError always throws, so no return is needed
// after it.
std::optional<QString> saveFile(PrivateFile &file, const Drafts &drafts)
{
    try {
        return file.write(DraftStore::encode(drafts));
    } catch (const Error &) {
        rethrowAsStoreError();
    }
}

// These keys are the file format that decodeCompose reads back, so renaming one makes existing
// files fail to decode.
QJsonObject encodeCompose(const ComposeDraft &c)
{
    return QJsonObject { { u"recipients"_s, c.recipients }, { u"subject"_s, c.subject }, { u"body"_s, c.body },
        { u"scheduleEnabled"_s, c.scheduleEnabled },
        // Milliseconds fit a double exactly up to 2^53, far beyond any date.
        { u"scheduledDate"_s, double(c.scheduledDate) }, { u"subjectIsAutomatic"_s, c.subjectIsAutomatic } };
}

// Answers nothing when any of the five required fields is missing or has the wrong type.
// subjectIsAutomatic may be absent and then reads as true, but if it is present it must be a bool.
std::optional<ComposeDraft> decodeCompose(const QJsonObject &c)
{
    const QJsonValue recipients = c.value(u"recipients"_s);
    const QJsonValue subject = c.value(u"subject"_s);
    const QJsonValue body = c.value(u"body"_s);
    const QJsonValue scheduleEnabled = c.value(u"scheduleEnabled"_s);
    const QJsonValue scheduledDate = c.value(u"scheduledDate"_s);
    if (!recipients.isString() || !subject.isString() || !body.isString() || !scheduleEnabled.isBool()
        || !scheduledDate.isDouble())
        return std::nullopt;
    const QJsonValue automatic = c.value(u"subjectIsAutomatic"_s);
    if (!automatic.isBool() && !automatic.isUndefined())
        return std::nullopt;
    // The conversion truncates any fraction, so a stored 1.5 reads back as 1 ms.
    return ComposeDraft { recipients.toString(), subject.toString(), body.toString(), scheduleEnabled.toBool(),
        qint64(scheduledDate.toDouble()), automatic.toBool(true) };
}

} // namespace

// The schedule is not looked at, so a draft holding only a chosen send time counts as empty.
bool ComposeDraft::isEmpty() const
{
    return text::trimmed(recipients).isEmpty() && text::trimmed(subject).isEmpty() && text::trimmed(body).isEmpty();
}

DraftStore::DraftStore(QString filePath)
    : m_filePath(std::move(filePath))
    , m_file(std::make_shared<PrivateFile>(m_filePath))
    , m_executor(std::make_unique<SerialExecutor>())
{ }

DraftStore::~DraftStore() = default;

// Reply drafts are written as given, empty texts included. decode drops empty texts again, so an
// empty reply does not survive a round trip.
QByteArray DraftStore::encode(const Drafts &drafts)
{
    QJsonObject replies;
    for (auto it = drafts.replies.cbegin(); it != drafts.replies.cend(); ++it)
        replies.insert(it.key(), it.value());
    QJsonObject root { { u"replies"_s, replies } };
    if (drafts.compose)
        root.insert(u"compose"_s, encodeCompose(*drafts.compose));
    // Only when there is one: a file without it reads as before.
    if (!drafts.unsent.isEmpty()) {
        QJsonArray unsent;
        for (const ComposeDraft &c : drafts.unsent)
            unsent.append(encodeCompose(c));
        root.insert(u"unsent"_s, unsent);
    }
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

// Replies must all be strings. compose must be an object, null or absent, while unsent must be an
// array of valid compose objects or absent, and a null unsent is refused. Any one break fails the
// whole decode rather than keeping the good parts.
std::optional<Drafts> DraftStore::decode(const QByteArray &bytes)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonObject root = document.object();
    const QJsonValue replies = root.value(u"replies"_s);
    if (!replies.isObject())
        return std::nullopt;
    Drafts drafts;
    const QJsonObject replyObject = replies.toObject();
    for (auto it = replyObject.constBegin(); it != replyObject.constEnd(); ++it) {
        if (!it.value().isString())
            return std::nullopt;
        // An empty reply text reads as no draft for that conversation.
        if (!it.value().toString().isEmpty())
            drafts.replies.insert(it.key(), it.value().toString());
    }
    const QJsonValue compose = root.value(u"compose"_s);
    if (compose.isObject()) {
        drafts.compose = decodeCompose(compose.toObject());
        if (!drafts.compose)
            return std::nullopt;
    } else if (!compose.isUndefined() && !compose.isNull()) {
        return std::nullopt;
    }
    const QJsonValue unsent = root.value(u"unsent"_s);
    if (unsent.isArray()) {
        const QJsonArray list = unsent.toArray();
        for (const QJsonValue &entry : list) {
            std::optional<ComposeDraft> c = entry.isObject() ? decodeCompose(entry.toObject()) : std::nullopt;
            if (!c)
                return std::nullopt;
            drafts.unsent.append(std::move(*c));
        }
    } else if (!unsent.isUndefined()) {
        return std::nullopt;
    }
    return drafts;
}

// The jobs are named and their tasks awaited as locals (GCC 12, see
// README "Asynchrony in short").
QCoro::Task<Drafts> DraftStore::load()
{
    // The job captures the shared pointer rather than this, so it reaches the PrivateFile only
    // through that pointer while it runs on the worker.
    auto job = [file = m_file] { return loadFile(*file); };
    auto task = m_executor->run(std::move(job));
    co_return co_await std::move(task);
}

QCoro::Task<std::optional<QString>> DraftStore::save(Drafts drafts)
{
    // The drafts are moved into the job, so what gets written is the by-value copy taken at the
    // call, whatever the caller does with its own afterwards.
    auto job = [file = m_file, drafts = std::move(drafts)] { return saveFile(*file, drafts); };
    auto task = m_executor->run(std::move(job));
    co_return co_await std::move(task);
}

} // namespace quarn
