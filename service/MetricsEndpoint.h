#pragma once

#include "gateway/Statistics.h"
#include "platform/HttpResponder.h"
#include "service/ServiceOptions.h"

#include <functional>
#include <memory>

namespace nimbrel
{

// The service's metrics on a port: /metrics in Prometheus' text format, / a page that links
// to it. Each scrape reads the statistics and /proc afresh; nothing runs between scrapes.
// Empty, with the reason, when the port cannot be had.
std::unique_ptr<HttpResponder> startMetricsEndpoint(std::function<const Statistics &()> statistics,
                                                    const ServiceOptions::Listen &listen,
                                                    QString *reason);

// Where it listens, as a scraper writes it.
QString metricsLocation(const HttpResponder &endpoint, const ServiceOptions::Listen &listen);

} // namespace nimbrel
