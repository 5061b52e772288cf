#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QStringList>

namespace nimbrel
{

// One packet from the device, split into its values.
struct Reading {
    QStringList names;  // the slots' names up to the last enabled one, in slot order
    QStringList values; // as received, in slot order
    QDateTime receivedAt;
};

} // namespace nimbrel

Q_DECLARE_METATYPE(nimbrel::Reading)
