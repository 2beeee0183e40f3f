#pragma once

#include "model/enums.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace quarn {

/// One Todo or event for the desktop's calendar or task app, as iCalendar
/// (RFC 5545): how a conversation reaches a calendar on a desktop where no
/// program handles quarn-orro links.
struct CalendarEntry
{
    OrroActionKind kind = OrroActionKind::task;
    QString title;
    QString notes;
    /// A Todo's due time.
    std::optional<QDateTime> dueAt;
    /// An event's start and end.
    std::optional<QDateTime> startsAt;
    std::optional<QDateTime> endsAt;
    /// The link back to the conversation (URL property).
    QString sourceURL;
    QString uid;
    QDateTime stamp;
};

namespace calendarfile {

/// A VCALENDAR holding one VTODO (task) or VEVENT (event): UID, DTSTAMP,
/// SUMMARY, DESCRIPTION when there are notes, DUE or DTSTART/DTEND in UTC,
/// URL. Text is escaped (backslash, ";", ",", line breaks), control
/// characters and bidirectional controls are dropped from it, and every line
/// is folded at 75 octets without splitting a UTF-8 sequence; lines end with
/// CRLF. The URL is written as given: the caller passes only links it built
/// from checked parts. Empty when a time is invalid or outside years 0–9999.
[[nodiscard]] QByteArray build(const CalendarEntry &entry);

/// A file name (without ".ics") from a title: no folder separators, control
/// or format characters, no leading dot, at most 60 characters and at most
/// kMaximumBaseNameBytes bytes of UTF-8, cut between characters (inside one
/// only when a single character is longer than that). "Quarn Mail" when
/// nothing is left.
[[nodiscard]] QString baseName(const QString &title);

/// Leaves room in a 255-byte file name for " (100).ics".
constexpr qsizetype kMaximumBaseNameBytes = 240;

/// How writeNew treats a symbolic link at the folder's own name.
enum class FolderLink {
    /// Never followed: the folder is the program's private one.
    refused,
    /// Followed, as a file manager does, to a folder the user owns (the
    /// user's Downloads folder, often moved elsewhere and linked back).
    followedToOwnFolder,
};

/// Writes `bytes` to a new file in `folder` (created 0700 if missing; an
/// existing one must be the user's own folder), named `baseName` with ".ics"
/// (a number added while the name is taken), mode 0600, complete or not at
/// all. Returns the file's path; throws PlatformError with the system's
/// text.
QString writeNew(
    const QString &folder, const QString &baseName, const QByteArray &bytes, FolderLink link = FolderLink::refused);

/// Removes the ".ics" files in `folder` last changed before `cutoff`: only
/// regular files of the user's, never a link or what it points at, and only
/// when the folder itself is the user's and not a link. Answers how many went;
/// a missing folder, or one that cannot be read, is nothing to do.
int removeOlderThan(const QString &folder, const QDateTime &cutoff);

} // namespace calendarfile

} // namespace quarn
