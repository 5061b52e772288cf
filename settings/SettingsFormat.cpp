#include "settings/SettingsFormat.h"

namespace nimbrel
{

namespace
{

bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t');
}

bool isLineEnd(QChar c)
{
    return c == QLatin1Char('\r') || c == QLatin1Char('\n');
}

bool endsField(QChar c)
{
    return c == QLatin1Char(',') || isLineEnd(c);
}

// CR LF counts as one line end.
qsizetype lineEndLength(const QString &text, qsizetype pos)
{
    if (text.at(pos) == QLatin1Char('\r') && pos + 1 < text.size() &&
        text.at(pos + 1) == QLatin1Char('\n'))
        return 2;
    return 1;
}

QString trimBlanks(QStringView field)
{
    qsizetype begin = 0;
    qsizetype end = field.size();
    while (begin < end && isBlank(field.at(begin)))
        ++begin;
    while (end > begin && isBlank(field.at(end - 1)))
        --end;
    return field.mid(begin, end - begin).toString();
}

QList<QString> readFields(const QString &text)
{
    QList<QString> fields;
    const qsizetype n = text.size();
    qsizetype pos = 0;
    bool atLineStart = true;
    for (;;) {
        for (;;) {
            while (pos < n && isBlank(text.at(pos)))
                ++pos;
            if (atLineStart && pos < n && isLineEnd(text.at(pos))) {
                pos += lineEndLength(text, pos);
                continue;
            }
            break;
        }
        if (pos >= n)
            break;

        QStringView field;
        if (text.at(pos) == QLatin1Char('"')) {
            const qsizetype close = text.indexOf(QLatin1Char('"'), pos + 1);
            const qsizetype end = close < 0 ? n : close;
            field = QStringView(text).mid(pos + 1, end - pos - 1);
            pos = close < 0 ? n : close + 1;
            while (pos < n && !endsField(text.at(pos)))
                ++pos;
        } else {
            const qsizetype begin = pos;
            while (pos < n && !endsField(text.at(pos)))
                ++pos;
            field = QStringView(text).mid(begin, pos - begin);
        }
        fields.append(trimBlanks(field));

        if (pos < n) {
            if (text.at(pos) == QLatin1Char(',')) {
                ++pos;
                atLineStart = false;
            } else {
                pos += lineEndLength(text, pos);
                atLineStart = true;
            }
        }
    }
    return fields;
}

bool needsQuotes(const QString &value)
{
    return value.contains(QLatin1Char(',')) || value.contains(QLatin1Char('\r')) ||
           value.contains(QLatin1Char('\n'));
}

} // namespace

SettingsFields readSettingsFields(const QString &text)
{
    const QList<QString> fields = readFields(text);
    SettingsFields result;
    result.pairs.reserve(fields.size() / 2);
    for (qsizetype i = 0; i + 1 < fields.size(); i += 2)
        result.pairs.append({fields.at(i), fields.at(i + 1).toUpper()});
    result.keylessValue = fields.size() % 2 != 0;
    return result;
}

ValueProblem settingsValueProblem(const QString &value)
{
    if (trimBlanks(value).startsWith(QLatin1Char('"')))
        return ValueProblem::LeadingQuote;
    if (!value.contains(QLatin1Char('"')))
        return ValueProblem::None;
    if (value.contains(QLatin1Char(',')))
        return ValueProblem::QuoteAndComma;
    if (needsQuotes(value))
        return ValueProblem::QuoteAndLineEnd;
    return ValueProblem::None;
}

QString settingsTextLine(const QString &value, const QString &key)
{
    const QString written =
        needsQuotes(value) ? QLatin1Char('"') + value + QLatin1Char('"') : value;
    return written + QStringLiteral(", ") + key + QLatin1String(kLineEnd);
}

QString settingsNumberForm(int number)
{
    const QString sign = number < 0 ? QStringLiteral("-") : QStringLiteral(" ");
    // Through qint64, so the lowest int has digits too.
    const qint64 magnitude = number < 0 ? -qint64(number) : qint64(number);
    return sign + QString::number(magnitude) + QLatin1Char(' ');
}

QString settingsNumberLine(int number, const QString &key)
{
    return settingsNumberForm(number) + QStringLiteral(", ") + key + QLatin1String(kLineEnd);
}

QString settingsUnsetLine(const QString &key)
{
    return QStringLiteral(", ") + key + QLatin1String(kLineEnd);
}

bool parseWholeNumber(const QString &text, int *number)
{
    qsizetype i = 0;
    if (i < text.size() && (text.at(i) == QLatin1Char('+') || text.at(i) == QLatin1Char('-')))
        ++i;
    if (i == text.size())
        return false;
    for (qsizetype j = i; j < text.size(); ++j) {
        if (text.at(j) < QLatin1Char('0') || text.at(j) > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    if (ok && number)
        *number = value;
    return ok;
}

} // namespace nimbrel
