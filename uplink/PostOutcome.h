#pragma once

#include <QMetaType>
#include <QString>

namespace nimbrel
{

// How a post ended without the service taking it.
struct PostFailure {
    enum class Kind {
        NotReached,       // no connection: reason
        ConnectionBroken, // broke before a status line: reason
        NotAccepted,      // a status line that is not 2xx: statusCode, reasonPhrase
        NotUnderstood,    // the reply does not begin with an HTTP status line
        NoReply,          // closed, or no status line in time
        NotSent,          // the Backend Location cannot be posted to: reason (status text)
    };
    Kind kind = Kind::NotReached;
    int statusCode = 0;
    QString reasonPhrase;
    QString reason;
    bool test = false;     // the Test command's post
    qint64 retryInMs = -1; // when the same request goes out again; -1: not retried
};

} // namespace nimbrel

Q_DECLARE_METATYPE(nimbrel::PostFailure)
