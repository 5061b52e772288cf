#pragma once

#include "platform/CredentialStore.h"

#include <QObject>
#include <QString>

namespace nimbrel
{

struct GatewayState;
class GatewayView;

// nimbrel.ini, device.ini and the feed password's credential store entry.
class SettingsFiles : public QObject
{
    Q_OBJECT
public:
    SettingsFiles(GatewayState &state, CredentialStore &store, GatewayView &view,
                  const QString &directory, QObject *parent = nullptr);

    // The answer of the start-up read of the store entry, taken before the window shows.
    void setStoredPassword(CredentialStore::ReadStatus status, const QString &text,
                           const QString &reason);
    // The operator typed in the Feed password box.
    void feedPasswordEdited();

    void loadFeed();
    void loaddev();
    void saveFeed();
    void savedev();

    QString feedFilePath() const;
    QString deviceFilePath() const;
};

} // namespace nimbrel
