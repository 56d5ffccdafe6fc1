// What Netlib sends to the agent and makes of its answers, free of any Netlib state: form bodies,
// URL path segments, error texts, the completion rule of a progress reply, and moving result
// files to the place the user chose.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <optional>

#include "app/status/status.hpp"

class QNetworkReply;

namespace netlib {

using FormFields = QList<QPair<QString, QString>>;

// name=value pairs joined by "&", in the given order; names and values percent-encoded as UTF-8
// (a space is %20, "+", "&" and "=" are encoded too), "/" and ":" kept as they are.
QByteArray FormBody(const FormFields& fields);

// The text percent-encoded as one URL path segment (".." and "/" cannot leave the route).
QString PathSegment(const QString& text);

// What went wrong with a reply that ended in error, in words for the user: the agent's own
// message when its error answer names what was wrong ({"message": ...}), else what the status or
// the network error means.
QString ReplyErrorText(QNetworkReply* reply);

enum class Progress { Running, Complete, Unreadable };

// Whether a progress reply's percentage completes the slice: 100 does; above 75 does once
// "plate.json" exists in the plate directory. Unreadable when the text is not a number.
Progress SliceProgress(const QString& percentage, const QString& plateDir);

// Puts the file at `source` in place of `destination`: renamed when it can be (an existing file
// there is replaced in one step), else copied to a new file beside the destination, created
// exclusively, which is renamed over it once complete (the source then stays). Refused before
// anything moves when the destination is a folder, device, pipe, socket or a link to nothing,
// or when the source is no regular file; a link to a file replaces the file it points to. A
// failure leaves the destination as it was and removes nothing but the new file it made. The
// error is in words for the user.
[[nodiscard]] status::Result<> MoveOrCopy(const QString& source, const QString& destination);

// Whether the process `pid` holds a TCP socket listening on `port` (any address, IPv4 or IPv6);
// nothing when the system does not say (no /proc).
std::optional<bool> ListensOn(qint64 pid, int port);
// Whether any process, of any user, listens on TCP `port`; nothing when the system does not say.
std::optional<bool> PortListened(int port);

}  // namespace netlib
