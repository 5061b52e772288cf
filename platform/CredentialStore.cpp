/*
 * Turns the store's asynchronous read into a blocking one by running a local event loop until
 * readFinished or a timer ends it.
 */
#include "platform/CredentialStore.h"

#include <QEventLoop>
#include <QTimer>

namespace nimbrel
{

CredentialStore::ReadStatus CredentialStore::readBlocking(const QString &service,
                                                          const QString &key, int timeoutMs,
                                                          QString *text, QString *reason)
{
    ReadStatus status = ReadStatus::Failed;
    bool answered = false;
    QEventLoop loop;
    // The signal does not name its entry, so the first answer is taken: no other read may be
    // pending on this store.
    const auto connection = connect(this, &CredentialStore::readFinished, &loop,
                                    [&](ReadStatus s, const QString &t, const QString &r) {
                                        answered = true;
                                        status = s;
                                        if (text)
                                            *text = t;
                                        if (reason)
                                            *reason = r;
                                        loop.quit();
                                    });
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    read(service, key);
    // An answer given inside read() called quit() before the loop ran, which has no effect; exec()
    // would then wait out the timeout.
    if (!answered)
        loop.exec();
    disconnect(connection);
    // On a timeout, status is still Failed and text is untouched; 1500 ms is told as 1.5 s.
    if (!answered && reason)
        *reason = QStringLiteral("the credential store did not answer within %1 s")
                      .arg(timeoutMs / 1000.0);
    return status;
}

} // namespace nimbrel
