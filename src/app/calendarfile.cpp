#include "app/calendarfile.h"

#include "core/error.h"
#include "core/text.h"
#include "platform/filesecurity.h"

#include <QTextBoundaryFinder>

#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace quarn::calendarfile {

namespace {

std::optional<QByteArray> utcTime(const std::optional<QDateTime> &time)
{
    if (!time || !time->isValid())
        return std::nullopt;
    const QDateTime utc = time->toUTC();
    if (utc.date().year() < 0 || utc.date().year() > 9999)
        return std::nullopt;
    return utc.toString(u"yyyyMMdd'T'HHmmss'Z'"_s).toLatin1();
}

/// Characters that have no place in a calendar's text: control characters
/// other than tab and line breaks (which TEXT does not allow), and the
/// bidirectional controls, which would let a sender's text reorder what the
/// calendar app shows around it.
bool isDropped(char32_t c)
{
    if (c == U'\t' || c == U'\n' || c == U'\r')
        return false;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
        return true;
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

/// TEXT value escaping: a sender's ";" or "," can never end the value or
/// split it into a list, nor a line break start a property of its own.
QByteArray escapedText(const QString &text)
{
    QString kept;
    kept.reserve(text.size());
    for (const char32_t c : text.toUcs4()) {
        if (!isDropped(c))
            kept.append(QString::fromUcs4(&c, 1));
    }
    QByteArray out;
    const QByteArray utf8 = kept.toUtf8();
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        const char c = utf8.at(i);
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case ';':
            out += "\\;";
            break;
        case ',':
            out += "\\,";
            break;
        case '\r':
            if (i + 1 < utf8.size() && utf8.at(i + 1) == '\n')
                ++i;
            out += "\\n";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            out += c;
        }
    }
    return out;
}

/// The longest start of `name` whose UTF-8 takes at most `limit` bytes, cut
/// between user-perceived characters; inside the first one (between code
/// points) only when that alone is longer.
QString utf8Prefix(const QString &name, qsizetype limit)
{
    if (name.toUtf8().size() <= limit)
        return name;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, name);
    qsizetype end = 0;
    qsizetype bytes = 0;
    for (qsizetype next = finder.toNextBoundary(); next != -1; next = finder.toNextBoundary()) {
        bytes += QStringView(name).mid(end, next - end).toUtf8().size();
        if (bytes > limit)
            break;
        end = next;
    }
    if (end > 0)
        return name.left(end);
    bytes = 0;
    for (qsizetype i = 0; i < name.size();) {
        const qsizetype width = name.at(i).isHighSurrogate() && i + 1 < name.size() ? 2 : 1;
        bytes += QStringView(name).mid(i, width).toUtf8().size();
        if (bytes > limit)
            return name.left(i);
        i += width;
    }
    return name;
}

/// A content line folded at 75 octets, never inside a UTF-8 sequence.
QByteArray folded(const QByteArray &line)
{
    constexpr qsizetype kLimit = 75;
    QByteArray out;
    qsizetype start = 0;
    qsizetype limit = kLimit;
    while (line.size() - start > limit) {
        qsizetype end = start + limit;
        // Back up to the start of a UTF-8 sequence.
        while (end > start && (static_cast<unsigned char>(line.at(end)) & 0xC0) == 0x80)
            --end;
        out += line.mid(start, end - start) + "\r\n ";
        start = end;
        limit = kLimit - 1; // the continuation's leading blank counts
    }
    out += line.mid(start) + "\r\n";
    return out;
}

} // namespace

QByteArray build(const CalendarEntry &entry)
{
    const auto stamp = utcTime(entry.stamp);
    if (!stamp)
        return {};
    const bool isEvent = entry.kind == OrroActionKind::event;
    const char *component = isEvent ? "VEVENT" : "VTODO";
    QByteArray out;
    const auto line = [&out](const QByteArray &text) { out += folded(text); };
    line("BEGIN:VCALENDAR");
    line("VERSION:2.0");
    line("PRODID:-//Quarn//Quarn Mail//JA");
    line(QByteArray("BEGIN:") + component);
    line("UID:" + escapedText(entry.uid));
    line("DTSTAMP:" + *stamp);
    line("SUMMARY:" + escapedText(entry.title));
    if (!entry.notes.isEmpty())
        line("DESCRIPTION:" + escapedText(entry.notes));
    const std::pair<const char *, const std::optional<QDateTime> *> times[]
        = { { "DUE", &entry.dueAt }, { "DTSTART", &entry.startsAt }, { "DTEND", &entry.endsAt } };
    for (const auto &[name, time] : times) {
        if (!*time)
            continue;
        const auto value = utcTime(*time);
        if (!value)
            return {};
        line(QByteArray(name) + ':' + *value);
    }
    line("URL:" + entry.sourceURL.toUtf8());
    line(QByteArray("END:") + component);
    line("END:VCALENDAR");
    return out;
}

QString baseName(const QString &title)
{
    QString name;
    for (const QChar c : text::graphemePrefix(title, 60)) {
        if (c == u'/' || c == u'\\' || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            name += u'_';
        else
            name += c;
    }
    while (name.startsWith(u'.'))
        name.remove(0, 1);
    // Bytes, not characters, are what a file system limits: a few letters
    // with many combining marks, or joined emoji, are hundreds of them.
    name = utf8Prefix(name.trimmed(), kMaximumBaseNameBytes).trimmed();
    return name.isEmpty() ? u"Quarn Mail"_s : name;
}

QString writeNew(const QString &folder, const QString &baseName, const QByteArray &bytes, FolderLink link)
{
    if (const int error = platform::createDirectories(folder, 0700); error != 0)
        throw PlatformError::fromErrno(error);
    const platform::FileDescriptor directory = link == FolderLink::refused
        ? platform::openDirectoryNoFollow(folder)
        : platform::FileDescriptor(
            ::open(platform::nativePath(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.isValid())
        throw PlatformError::fromErrno(directory.error());
    const auto status = platform::descriptorStatus(directory.get());
    if (!status || status->owner != platform::realUserId())
        throw PlatformError::fromErrno(EPERM);

    for (int attempt = 1; attempt <= 100; ++attempt) {
        const QString name = attempt == 1 ? baseName + u".ics"_s : u"%1 (%2).ics"_s.arg(baseName).arg(attempt);
        platform::FileDescriptor file = platform::openNoFollowAt(directory, name, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (!file.isValid()) {
            if (file.error() == EEXIST)
                continue;
            throw PlatformError::fromErrno(file.error());
        }
        int error = ::fchmod(file.get(), 0600) == 0 ? 0 : errno;
        if (error == 0)
            error = platform::writeAll(file.get(), bytes);
        if (error == 0 && ::fsync(file.get()) != 0)
            error = errno;
        if (const int closed = file.close(); error == 0)
            error = closed;
        if (error != 0) {
            // No half-written file is left for a calendar to import.
            (void)::unlinkat(directory.get(), platform::nativePath(name).constData(), 0);
            throw PlatformError::fromErrno(error);
        }
        return folder + u'/' + name;
    }
    throw PlatformError::fromErrno(EEXIST);
}

int removeOlderThan(const QString &folder, const QDateTime &cutoff)
{
    const platform::FileDescriptor directory = platform::openDirectoryNoFollow(folder);
    if (!directory.isValid())
        return 0;
    const auto status = platform::descriptorStatus(directory.get());
    if (!status || status->owner != platform::realUserId())
        return 0;
    // The listing gets a descriptor of its own: closedir closes it.
    const int listed = ::fcntl(directory.get(), F_DUPFD_CLOEXEC, 0);
    if (listed < 0)
        return 0;
    DIR *listing = ::fdopendir(listed);
    if (!listing) {
        ::close(listed);
        return 0;
    }
    QList<QByteArray> names;
    while (const dirent *entry = ::readdir(listing)) {
        const QByteArray name(entry->d_name);
        if (name.endsWith(".ics"))
            names.append(name);
    }
    ::closedir(listing);

    const qint64 cutoffSeconds = cutoff.toSecsSinceEpoch();
    int removed = 0;
    for (const QByteArray &name : std::as_const(names)) {
        struct stat st
        {
        };
        if (::fstatat(directory.get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (!S_ISREG(st.st_mode) || st.st_uid != platform::realUserId() || st.st_mtim.tv_sec >= cutoffSeconds)
            continue;
        if (::unlinkat(directory.get(), name.constData(), 0) == 0)
            ++removed;
    }
    return removed;
}

} // namespace quarn::calendarfile
