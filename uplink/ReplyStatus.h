#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace nimbrel
{

// The status code of an HTTP status line ("HTTP/1.0 401 Unauthorized" gives 401), without
// its line end; nullopt when the line is not one.
std::optional<int> httpStatusCode(QByteArrayView line, QByteArray *reasonPhrase = nullptr);

} // namespace nimbrel
