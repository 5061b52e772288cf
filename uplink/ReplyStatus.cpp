/*
 * Reads a status line left to right with one index, giving up at the first mismatch; any three
 * digits pass, so callers judge the range.
 */
#include "uplink/ReplyStatus.h"

namespace nimbrel
{

namespace
{

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

std::optional<int> httpStatusCode(QByteArrayView line, QByteArray *reasonPhrase)
{
    // HTTP/<digit>.<digit> SP <three digits> [SP reason]
    if (!line.startsWith("HTTP/"))
        return std::nullopt;
    qsizetype i = 5;
    auto skipDigits = [&] {
        const qsizetype from = i;
        while (i < line.size() && isDigit(line[i]))
            ++i;
        return i > from;
    };
    if (!skipDigits())
        return std::nullopt;
    // The minor version may be absent, as in "HTTP/2 200", but a dot needs digits after it.
    if (i < line.size() && line[i] == '.') {
        ++i;
        if (!skipDigits())
            return std::nullopt;
    }
    if (i >= line.size() || line[i] != ' ')
        return std::nullopt;
    while (i < line.size() && line[i] == ' ')
        ++i;
    if (line.size() - i < 3 || !isDigit(line[i]) || !isDigit(line[i + 1]) || !isDigit(line[i + 2]))
        return std::nullopt;
    // A fourth digit ("2000") or a leftover "\r" here rejects the line.
    if (line.size() - i > 3 && line[i + 3] != ' ')
        return std::nullopt;
    const int code = (line[i] - '0') * 100 + (line[i + 1] - '0') * 10 + (line[i + 2] - '0');
    // Set only on success; a line ending at the code gives an empty phrase.
    if (reasonPhrase)
        *reasonPhrase = line.sliced(i + 3).trimmed().toByteArray();
    return code;
}

} // namespace nimbrel
