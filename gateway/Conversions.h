#pragma once

#include "settings/SettingValues.h"

#include <QString>
#include <QStringView>

#include <optional>
#include <utility>
#include <vector>

namespace nimbrel
{

// The packet's values: the pieces between the delimiter's exact, non-overlapping
// occurrences, left to right. An empty packet gives no values; an empty delimiter gives
// the whole packet as one value.
void splitPacket(QStringView packet, QStringView delimiter, std::vector<QString> *values);
// The same as places in the packet: (start, length) of each value.
void splitPacketRanges(QStringView packet, QStringView delimiter,
                       std::vector<std::pair<qsizetype, qsizetype>> *ranges);

// A reading's value as a number, NaN when it is not one: blanks around it allowed, an
// optional sign, digits with at most one "." or "," as decimal separator, and an optional
// power of ten ("1e3", "2,5E-2"). "nan", "inf", hexadecimal, thousands separators and
// numbers too large for a double are not numbers.
double valueAsNumber(QStringView text);
// Whether valueAsNumber() gives a number, mostly without reading its value.
bool isNumber(QStringView text);

} // namespace nimbrel
