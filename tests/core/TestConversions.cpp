/*
 * Table-driven Qt tests pin down how text is turned into byte codes, minutes, milliseconds, baud
 * rates, packet values and numbers, and how log lines and time stamps are written. Where a slot
 * has a partner ending in _data, Qt Test calls the partner first to fill a table, then runs the
 * slot once per row, and QFETCH reads the columns by name. A refusal is folded into a marker, -1
 * or NaN, so that good and bad input share one table. The last two slots have no table, and the
 * very last changes the process's time zone for a moment and puts it back.
 */
#include "gateway/Conversions.h"
#include "gateway/PacketLog.h"

#include <QTest>
#include <QTimeZone>

#include <cmath>
#include <ctime>
#include <limits>

using namespace nimbrel;

// Qt Test finds the private slots by name through the meta-object, so a table slot must be called
// exactly like its test plus _data. A renamed test without its renamed partner would run with no
// table, and QFETCH would then fail.
class TestConversions : public QObject
{
    Q_OBJECT
private slots:
    void trigger_data();
    void trigger();
    void interval_data();
    void interval();
    void timeOut_data();
    void timeOut();
    void baudRate_data();
    void baudRate();
    void split_data();
    void split();
    void number_data();
    void number();
    void logLine_data();
    void logLine();
    void timestampOffsets_data();
    void timestampOffsets();
    void timestampCalendarIsQts();
    void utcShownInLocalTime();
};

// -1 stands for a text that is refused.
void TestConversions::trigger_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("code");
    QTest::newRow("0") << "0" << 0;
    QTest::newRow("9") << "9" << 9;
    QTest::newRow("13") << "13" << 13;
    // The digits are decimal. This row and the next two would catch a mix-up with hexadecimal: 16
    // is 0x10, 19 is 0x13 and 33 is 0x21.
    QTest::newRow("16 is 16, not 10") << "16" << 16;
    QTest::newRow("19 is 19, not 13") << "19" << 19;
    QTest::newRow("33 is 33, not 21") << "33" << 33;
    QTest::newRow("255") << "255" << 255;
    QTest::newRow("blanks around") << " \t33 " << 33;
    QTest::newRow("leading zeros") << "007" << 7;
    // One more than the largest value that a byte holds, so it must be refused and not wrapped to
    // 0.
    QTest::newRow("256") << "256" << -1;
    // Here the refused text equals the marker for a refusal. Only the check of the reason tells a
    // proper refusal from a converter that simply returned -1.
    QTest::newRow("negative") << "-1" << -1;
    QTest::newRow("plus sign") << "+5" << -1;
    QTest::newRow("fraction") << "2.5" << -1;
    QTest::newRow("hexadecimal") << "1A" << -1;
    // The character "!" has the code 33, but the setting takes the code and not the character
    // itself.
    QTest::newRow("a character") << "!" << -1;
    QTest::newRow("initial space") << " " << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("blank inside") << "1 3" << -1;
    // This is more than 64 bits can hold, so an overflow while reading digits has to end as a
    // refusal.
    QTest::newRow("huge") << "99999999999999999999" << -1;
}

void TestConversions::trigger()
{
    QFETCH(QString, text);
    QFETCH(int, code);
    QString reason;
    const auto converted = byteCodeFromText(text, &reason);
    // An accepted code lies in 0 to 255, so -1 cannot be confused with one. The next check ties
    // the reason to the outcome: it is filled for a refusal and stays empty for an accepted text,
    // code 0 included.
    QCOMPARE(converted.value_or(-1), code);
    QCOMPARE(reason.isEmpty(), code >= 0);
}

void TestConversions::interval_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("minutes");
    QTest::newRow("0") << "0" << qint64(0);
    QTest::newRow("1") << "1" << qint64(1);
    QTest::newRow("10") << "10" << qint64(10);
    QTest::newRow("16") << "16" << qint64(16);
    QTest::newRow("60") << "60" << qint64(60);
    QTest::newRow("blanks") << " 15 " << qint64(15);
    // 2^31 - 1 is the longest interval accepted; the next row is one minute more and is refused,
    // although the column could hold it.
    QTest::newRow("32-bit max") << "2147483647" << qint64(2147483647);
    QTest::newRow("beyond 32 bits") << "2147483648" << qint64(-1);
    QTest::newRow("negative") << "-5" << qint64(-1);
    QTest::newRow("fraction") << "1.5" << qint64(-1);
    QTest::newRow("letters") << "ten" << qint64(-1);
    QTest::newRow("initial space") << " " << qint64(-1);
}

void TestConversions::interval()
{
    QFETCH(QString, text);
    QFETCH(qint64, minutes);
    QString reason;
    QCOMPARE(intervalMinutesFromText(text, &reason).value_or(-1), minutes);
    // Zero minutes is a valid interval, so it must leave the reason empty just like a positive
    // one.
    QCOMPARE(reason.isEmpty(), minutes >= 0);
}

void TestConversions::timeOut_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("ms");
    QTest::newRow("2.5") << "2.5" << 2500;
    // A comma works as the decimal separator as well as a point, whatever the locale of the
    // machine.
    QTest::newRow("2,5") << "2,5" << 2500;
    QTest::newRow("whole") << "5" << 5000;
    QTest::newRow("0.3") << "0.3" << 300;
    QTest::newRow(".5") << ".5" << 500;
    QTest::newRow("5.") << "5." << 5000;
    QTest::newRow("blanks") << " 1.25\t" << 1250;
    // The text is in seconds and the result in whole milliseconds: 0.0014 s is 1.4 ms and gives 1,
    // while 0.0015 s is 1.5 ms and gives 2.
    QTest::newRow("rounds down") << "0.0014" << 1;
    QTest::newRow("rounds half up") << "0.0015" << 2;
    // 1999.6 ms rounds to 2000, so the carry has to go through the fraction into the whole
    // seconds.
    QTest::newRow("rounding carries") << "1.9996" << 2000;
    // 2147483.647 s is 2147483647 ms, the largest 32-bit int. One millisecond more, two rows down,
    // is refused instead of overflowing.
    QTest::newRow("largest") << "2147483.647" << 2147483647;
    // The limit is on the value and not on the number of digits: thirteen digits here still mean 2
    // s.
    QTest::newRow("leading zeros") << "0000000000002" << 2000;
    QTest::newRow("too long by a ms") << "2147483.648" << -1;
    QTest::newRow("far too long") << "99999999999" << -1;
    QTest::newRow("zero") << "0" << -1;
    // The test for zero has to apply after rounding: 0.4 ms becomes 0 ms, which is refused like a
    // plain "0".
    QTest::newRow("rounds to zero") << "0.0004" << -1;
    QTest::newRow("negative") << "-1" << -1;
    QTest::newRow("two separators") << "1.2.3" << -1;
    QTest::newRow("separator alone") << "." << -1;
    QTest::newRow("exponent") << "1e3" << -1;
    QTest::newRow("initial space") << " " << -1;
}

void TestConversions::timeOut()
{
    QFETCH(QString, text);
    QFETCH(int, ms);
    QString reason;
    QCOMPARE(timeOutMsFromText(text, &reason).value_or(-1), ms);
    QCOMPARE(reason.isEmpty(), ms >= 0);
}

void TestConversions::baudRate_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("rate");
    QTest::newRow("9600") << "9600" << 9600;
    QTest::newRow("blank before") << " 115200" << 115200;
    // Unlike an interval, a baud rate of zero is refused.
    QTest::newRow("zero") << "0" << -1;
    QTest::newRow("letters") << "fast" << -1;
    QTest::newRow("fraction") << "9600.5" << -1;
    QTest::newRow("line settings") << "9600,n,8,1" << -1;
    QTest::newRow("initial space") << " " << -1;
}

void TestConversions::baudRate()
{
    QFETCH(QString, text);
    QFETCH(int, rate);
    QCOMPARE(baudRateFromText(text).value_or(-1), rate);
}

void TestConversions::split_data()
{
    QTest::addColumn<QString>("packet");
    QTest::addColumn<QString>("delimiter");
    QTest::addColumn<QStringList>("values");
    QTest::newRow("two values") << "27.8,28.9"
                                << "," << QStringList{"27.8", "28.9"};
    QTest::newRow("empty between") << "1,,3"
                                   << "," << QStringList{"1", "", "3"};
    // Every delimiter separates two values, even at the ends, so a packet with n delimiters gives
    // n + 1 values. Dropping empty ones would shift later values to the wrong position.
    QTest::newRow("at both ends") << ",1,"
                                  << "," << QStringList{"", "1", ""};
    QTest::newRow("leading space kept") << "27.8, 28.9"
                                        << "," << QStringList{"27.8", " 28.9"};
    QTest::newRow("long delimiter") << "1, 2"
                                    << ", " << QStringList{"1", "2"};
    QTest::newRow("long delimiter absent") << "1,2"
                                           << ", " << QStringList{"1,2"};
    // The search goes on after the end of each match: "aa" is found at 0 and at 2, which leaves
    // two empty values and the last "a". Overlapping matches would give more.
    QTest::newRow("no overlap") << "aaaaa"
                                << "aa" << QStringList{"", "", "a"};
    QTest::newRow("case-sensitive") << "1x2X3"
                                    << "x" << QStringList{"1", "2X3"};
    QTest::newRow("initial space") << "1 2"
                                   << " " << QStringList{"1", "2"};
    // Splitting does not trim, so a carriage return stays part of the last value.
    QTest::newRow("CR kept") << "1,2\r"
                             << "," << QStringList{"1", "2\r"};
    // An empty packet has no values at all, whereas a lone delimiter, in the last row, has two
    // empty ones.
    QTest::newRow("empty packet") << ""
                                  << "," << QStringList{};
    // An empty delimiter would match everywhere; the whole packet comes back as one value instead.
    QTest::newRow("empty delimiter") << "1,2"
                                     << "" << QStringList{"1,2"};
    QTest::newRow("delimiter alone") << ","
                                     << "," << QStringList{"", ""};
}

void TestConversions::split()
{
    QFETCH(QString, packet);
    QFETCH(QString, delimiter);
    QFETCH(QStringList, values);
    // The vector starts with an old entry to show that the result replaces its content. The empty
    // packet row needs this most, as there the vector must end up empty.
    std::vector<QString> got{QStringLiteral("left from before")};
    splitPacket(packet, delimiter, &got);
    QCOMPARE(QStringList(got.begin(), got.end()), values);
}

// The edges of reading a value as a number; the common forms and refusals are in the
// Readings window's table (TestReadingsModel), which reads values the same way. NaN stands
// for a value that is not a number.
void TestConversions::number_data()
{
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("number");
    QTest::newRow("no digits after the point") << "5." << 5.0;
    QTest::newRow("exponent with plus") << "-1e+2" << -100.0;
    QTest::newRow("leading zeros") << "007" << 7.0;
    // Leading zeros do not count against the length: 403 characters still read as 1.5.
    QTest::newRow("many digits") << QString(400, u'0') + "1.5" << 1.5;
    // The 1 stands at the 299th decimal place, so the value is 1e-299, still within the range of a
    // double.
    QTest::newRow("300 digits, small") << "0." + QString(298, u'0') + "1" << 1e-299;
    // 1e-401 is below the smallest positive double. It must not quietly become 0, so it counts as
    // not a number, as does 1e-400 in the next row.
    QTest::newRow("too small without exponent") << "0." + QString(400, u'0') + "1" << nan;
    QTest::newRow("too small") << "1e-400" << nan;
    QTest::newRow("sign alone") << "-" << nan;
    QTest::newRow("point alone") << "." << nan;
    QTest::newRow("exponent sign alone") << "1e+" << nan;
    QTest::newRow("plus alone") << "+" << nan;
    // Unicode classes U+0663 as a decimal digit, but only the ASCII digits make a number here.
    QTest::newRow("Arabic-Indic digit") << QString(QChar(0x0663)) << nan;
}

void TestConversions::number()
{
    QFETCH(QString, text);
    QFETCH(double, number);
    const double got = valueAsNumber(text);
    // The two functions have to agree: isNumber is true exactly where valueAsNumber gives
    // something other than NaN.
    QCOMPARE(isNumber(text), !std::isnan(number));
    // NaN is unequal even to itself, so it is tested with isnan and not by comparison.
    if (std::isnan(number))
        QVERIFY2(std::isnan(got), qPrintable(QString::number(got)));
    else
        QCOMPARE(got, number);
}

void TestConversions::logLine_data()
{
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QByteArray>("line");
    const QByteArray time = "2026-12-22T10:15:00+01:00";
    QTest::newRow("plain") << QStringList{"27.8", "45.0"} << time + ",27.8,45.0\r\n";
    QTest::newRow("one value") << QStringList{"7"} << time + ",7\r\n";
    QTest::newRow("empty value") << QStringList{"1", "", "3"} << time + ",1,,3\r\n";
    // A field is quoted only if it holds a comma, a double quote, a CR or an LF; a quote inside is
    // doubled, so a"b becomes "a""b". Spaces alone do not cause quoting.
    QTest::newRow("comma") << QStringList{"1,5"} << time + ",\"1,5\"\r\n";
    QTest::newRow("double quote") << QStringList{"a\"b"} << time + ",\"a\"\"b\"\r\n";
    QTest::newRow("CR") << QStringList{"2\r"} << time + ",\"2\r\"\r\n";
    QTest::newRow("LF") << QStringList{"a\nb"} << time + ",\"a\nb\"\r\n";
    QTest::newRow("spaces kept unquoted") << QStringList{" 28.9 "} << time + ", 28.9 \r\n";
    // The character U+00B0 must be written as the single byte B0. In UTF-8 it would become the two
    // bytes C2 B0 and differ from what the device sent.
    QTest::newRow("byte above 127 as received")
        << QStringList{QString::fromLatin1("21\xB0")} << time + ",21\xB0\r\n";
}

void TestConversions::logLine()
{
    QFETCH(QStringList, values);
    QFETCH(QByteArray, line);
    // The 999 ms must be cut off and not rounded, or the line would say 10:15:01. The zone is a
    // fixed 3600 s ahead of UTC, which gives +01:00.
    const QDateTime time(QDate(2026, 12, 22), QTime(10, 15, 0, 999), QTimeZone(3600));
    const std::vector<QString> list(values.begin(), values.end());
    QCOMPARE(logFileLine(time, list), line);
}

void TestConversions::timestampOffsets_data()
{
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QTime>("time");
    QTest::addColumn<int>("offset");
    QTest::addColumn<QString>("text");
    const QDate june(2026, 6, 1);
    const QTime eight(8, 0, 5);
    QTest::newRow("UTC") << june << eight << 0 << "2026-06-01T08:00:05+00:00";
    // The offset is -12600 s. The sign is written once, and both the hours and the minutes come
    // from the magnitude, giving -03:30.
    QTest::newRow("behind") << june << eight << -(3 * 3600 + 30 * 60)
                            << "2026-06-01T08:00:05-03:30";
    QTest::newRow("ahead") << june << eight << (5 * 3600 + 45 * 60)
                           << "2026-06-01T08:00:05+05:45";
    // The calendar's edges, in the time as shown.
    QTest::newRow("leap day") << QDate(2024, 2, 29) << QTime(23, 59, 59) << 0
                              << "2024-02-29T23:59:59+00:00";
    // 2000 is divisible by 400 and has a 29 February; 2100, in the next row, is divisible by 100
    // only and has none.
    QTest::newRow("leap century") << QDate(2000, 2, 29) << QTime(12, 0) << 0
                                  << "2000-02-29T12:00:00+00:00";
    QTest::newRow("century not leap") << QDate(2100, 3, 1) << QTime(0, 0) << 0
                                      << "2100-03-01T00:00:00+00:00";
    QTest::newRow("new year") << QDate(2026, 12, 31) << QTime(23, 59, 59) << 0
                              << "2026-12-31T23:59:59+00:00";
    // This is -1 s from the epoch. Division that truncates towards zero would put it on 1 January
    // 1970.
    QTest::newRow("before 1970") << QDate(1969, 12, 31) << QTime(23, 59, 59) << 0
                                 << "1969-12-31T23:59:59+00:00";
    // The year is padded to four digits.
    QTest::newRow("year 1") << QDate(1, 1, 1) << QTime(0, 0) << 0
                            << "0001-01-01T00:00:00+00:00";
    QTest::newRow("year 9999") << QDate(9999, 12, 31) << QTime(23, 59, 59) << 0
                               << "9999-12-31T23:59:59+00:00";
}

void TestConversions::timestampOffsets()
{
    QFETCH(QDate, date);
    QFETCH(QTime, time);
    QFETCH(int, offset);
    QFETCH(QString, text);
    QCOMPARE(isoTimestamp(QDateTime(date, time, QTimeZone(offset))), text);
}

// The time stamp's own calendar against Qt's, a day and a second apart at a time over the
// years that it writes.
void TestConversions::timestampCalendarIsQts()
{
    const qint64 first = QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
    const qint64 last = QDateTime(QDate(9999, 12, 31), QTime(0, 0), Qt::UTC).toSecsSinceEpoch();
    // The step is 608407 s, that is 7 days, 1 hour and 7 seconds, so the hour and the second move
    // on as well as the date. It gives roughly half a million samples over the whole range.
    for (qint64 s = first; s <= last; s += 86400 * 7 + 3607) {
        const QDateTime time = QDateTime::fromSecsSinceEpoch(s, QTimeZone(0));
        const QString expected =
            time.toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QStringLiteral("+00:00");
        // QFAIL returns from the function, so the loop ends at the first time stamp that differs,
        // with both texts in the message.
        if (isoTimestamp(time) != expected)
            QFAIL(qPrintable(isoTimestamp(time) + QStringLiteral(" for ") + expected));
    }
}

// The zone's offset is looked up once per minute of the time shown: across a change of
// daylight saving time, the minutes on either side still get their own offsets.
void TestConversions::utcShownInLocalTime()
{
    // A null result means that TZ was not set, which is not the same as set but empty; the restore
    // below relies on that difference.
    const QByteArray zone = qgetenv("TZ");
    // This POSIX rule needs no zone database: one hour ahead of UTC, two from the last Sunday in
    // March at 02:00, which on 29 March 2026 is 01:00 UTC. The C library takes up a changed TZ
    // reliably only after tzset.
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    ::tzset();
    const auto at = [](int hour, int minute, int second) {
        return QDateTime(QDate(2026, 3, 29), QTime(hour, minute, second), Qt::UTC);
    };
    // The order matters: the first call sets the offset for 00:59 UTC, the second falls in the
    // same minute, and the third starts the next minute, when the offset has changed.
    const QString before = isoTimestamp(at(0, 59, 30));
    const QString sameMinute = isoTimestamp(at(0, 59, 59));
    const QString after = isoTimestamp(at(1, 0, 0));
    // The zone is put back before the comparisons, since a failing QCOMPARE returns at once and
    // would leave the changed zone in the process.
    if (zone.isNull())
        qunsetenv("TZ");
    else
        qputenv("TZ", zone);
    ::tzset();
    QCOMPARE(before, QStringLiteral("2026-03-29T01:59:30+01:00"));
    QCOMPARE(sameMinute, QStringLiteral("2026-03-29T01:59:59+01:00"));
    // 01:00 UTC plus two hours. An offset kept from the minute before would show 02:00:00+01:00.
    QCOMPARE(after, QStringLiteral("2026-03-29T03:00:00+02:00"));
}

QTEST_GUILESS_MAIN(TestConversions)
#include "TestConversions.moc"
