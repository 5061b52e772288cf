#pragma once

#include "gateway/Statistics.h"
#include "platform/ProcessFigures.h"

#include <QByteArray>
#include <QString>

namespace nimbrel
{

inline constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// The statistics record and the process's figures in Prometheus' text format 0.0.4. The
// names are what dashboards and alert rules rely on: change none. Only counts, states,
// times and the values read appear: never the sign-in, the feed or the password.
QByteArray metricsExposition(const Statistics &statistics, const ProcessFigures &process,
                             const QString &version);

} // namespace nimbrel
