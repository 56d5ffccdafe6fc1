// What Netlib sends to the agent and makes of its answers, free of any Netlib state: form bodies,
// URL path segments, error texts, the completion rule of a progress reply, and moving result
// files to the place the user chose.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include "app/status/status.hpp"

class QNetworkReply;

namespace netlib {

using FormFields = QList<QPair<QString, QString>>;

// name=value pairs joined by "&", in the given order; names and values percent-encoded as UTF-8
// (a space is %20, "+", "&" and "=" are encoded too), "/" and ":" kept as they are.
QByteArray FormBody(const FormFields& fields);

// The text percent-encoded as one URL path segment (".." and "/" cannot leave the route).
QString PathSegment(const QString& text);

// What went wrong with a reply that ended in error, in words for the user.
QString ReplyErrorText(QNetworkReply* reply);

enum class Progress { Running, Complete, Unreadable };

// Whether a progress reply's percentage completes the slice: 100 does; above 75 does once
// "plate.json" exists in the plate directory. Unreadable when the text is not a number.
Progress SliceProgress(const QString& percentage, const QString& plateDir);

// Puts the file at `source` in place of `destination`: renamed when it can be (an existing file
// there is replaced), else copied (the source stays). An existing destination file is replaced
// only once the new content is complete, so a failure loses nothing.
[[nodiscard]] status::Result<> MoveOrCopy(const QString& source, const QString& destination);

}  // namespace netlib
