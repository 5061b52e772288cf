/*
 * Sets up an HTTP responder with a metrics page and a page that links to it, then starts
 * listening. The caller owns the responder that comes back; on failure it is destroyed here and
 * only the reason remains. The location is worded by one function for both the failure text and
 * outside callers.
 */
#include "service/MetricsEndpoint.h"

#include "service/MetricsExposition.h"

namespace nimbrel
{

std::unique_ptr<HttpResponder> startMetricsEndpoint(std::function<const Statistics &()> statistics,
                                                    const ServiceOptions::Listen &listen,
                                                    QString *reason)
{
    auto endpoint = std::make_unique<HttpResponder>();
    // The callable is copied into the page and called when the page is made, so whatever it refers
    // to must live as long as the responder.
    endpoint->addPage("/metrics", {kMetricsContentType, [statistics] {
                                       return metricsExposition(statistics(),
                                                                ProcessFigures::read(),
                                                                QStringLiteral(NIMBREL_VERSION));
                                   }});
    endpoint->addPage("/",
                      {"text/html; charset=utf-8", [] {
                           return QByteArray("<!DOCTYPE html>\n<html><head><title>NimbrelGate "
                                             "service</title></head>\n<body><h1>NimbrelGate "
                                             "service</h1>\n<p><a href=\"/metrics\">Metrics</a></p>"
                                             "</body></html>\n");
                       }});
    QString why;
    if (!endpoint->listen(listen.address, listen.port, &why)) {
        // reason may be null when the caller does not want the text.
        if (reason)
            *reason = QStringLiteral("cannot serve metrics at %1: %2")
                          .arg(metricsLocation(*endpoint, listen), why);
        return nullptr;
    }
    return endpoint;
}

QString metricsLocation(const HttpResponder &endpoint, const ServiceOptions::Listen &listen)
{
    // An IPv6 address needs brackets in a URL, or its colons would run into the port's: ::1
    // becomes [::1].
    const QString host = listen.address.protocol() == QAbstractSocket::IPv6Protocol
                             ? QLatin1Char('[') + listen.address.toString() + QLatin1Char(']')
                             : listen.address.toString();
    // A nonzero serverPort() wins, so that asking for port 0 shows the port really bound;
    // otherwise the configured port is shown.
    const quint16 port = endpoint.serverPort() != 0 ? endpoint.serverPort() : listen.port;
    return QStringLiteral("http://%1:%2/metrics").arg(host, QString::number(port));
}

} // namespace nimbrel
