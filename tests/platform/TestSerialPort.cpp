// The serial layer against a pseudo-terminal made here: the test plays the device on the
// master side, the port under test opens the slave side.
#include "platform/QtSerialPort.h"
#include "tests/support/PtyPair.h"

#include <QFile>
#include <QFileInfo>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>

using nimbrel::QtSerialPort;
using nimbrel::SerialPort;
using nimbrel::test::PtyPair;

namespace
{

// The 256 bytes from 0 to 255 include NUL, carriage return, line feed and the flow control
// characters, which a terminal not in raw mode would change or swallow.
QByteArray allByteValues()
{
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes.append(char(i));
    return bytes;
}

// User plus system time of the whole process, with the microseconds scaled to seconds: 1 s and
// 250000 us give 1.25. It grows only while the process works, so the difference across a wait
// shows whether the event loop was idle.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace

// Tests that need a terminal make their own PtyPair, so one that is hung up or left closed does
// not disturb the next test. Incoming bytes and losses are reported from the event loop, so the
// checks for them wait with QTRY or qWait.
class TestSerialPort : public QObject
{
    Q_OBJECT

    // Opens port on the slave side of pty the way the acquisition cycle does.
    static bool openOn(QtSerialPort &port, const PtyPair &pty, QString *reason, qint32 speed = 9600)
    {
        // The chain stops at the first refusal, so reason holds the message of the step that
        // failed. Port and speed are both set before the opening.
        return port.setCommPort(pty.slavePath(), reason) && port.setSpeed(speed, reason) &&
               port.setPortOpen(true, reason);
    }

private slots:
    // The rows fix three outcomes: a whole number from 1 to 65535 becomes a numbered system port,
    // a whole number outside that range is refused, and other text is taken as a device name with
    // the blanks around it removed.
    void portNaming_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("reason");
#ifdef Q_OS_WIN
        QTest::newRow("1") << "1"
                           << "COM1"
                           << "";
        QTest::newRow("12") << "12"
                            << "COM12"
                            << "";
        QTest::newRow("65535") << "65535"
                               << "COM65535"
                               << "";
        QTest::newRow("blanks around") << " 4 "
                                       << "COM4"
                                       << "";
#else
        // Settings count from 1 but ttyS devices from 0, so the path holds one less: 12 gives
        // ttyS11 and 65535 gives ttyS65534.
        QTest::newRow("1 is ttyS0") << "1"
                                    << "/dev/ttyS0"
                                    << "";
        QTest::newRow("12") << "12"
                            << "/dev/ttyS11"
                            << "";
        QTest::newRow("65535") << "65535"
                               << "/dev/ttyS65534"
                               << "";
        QTest::newRow("blanks around") << " 4 "
                                       << "/dev/ttyS3"
                                       << "";
        QTest::newRow("plus sign") << "+2"
                                   << "/dev/ttyS1"
                                   << "";
#endif
        QTest::newRow("0") << "0"
                           << ""
                           << "the port number 0 is not between 1 and 65535";
        QTest::newRow("negative") << "-3"
                                  << ""
                                  << "the port number -3 is not between 1 and 65535";
        QTest::newRow("65536") << "65536"
                               << ""
                               << "the port number 65536 is not between 1 and 65535";
        // Too large even for a 64-bit integer, yet it must be refused as a number, with its digits
        // quoted in full, and not pass as a device name.
        QTest::newRow("huge") << "99999999999999999999"
                              << ""
                              << "the port number 99999999999999999999 is not between 1 and 65535";
        QTest::newRow("empty") << ""
                               << ""
                               << "no serial port is set";
        // Once the blanks are removed nothing is left, so this counts as no port at all.
        QTest::newRow("start-up blank") << " "
                                        << ""
                                        << "no serial port is set";
        QTest::newRow("device name") << "ttyUSB0"
                                     << "ttyUSB0"
                                     << "";
        QTest::newRow("device path") << "/dev/ttyACM0"
                                     << "/dev/ttyACM0"
                                     << "";
        QTest::newRow("pty path") << "/dev/pts/5"
                                  << "/dev/pts/5"
                                  << "";
        QTest::newRow("by-id link") << "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0"
                                    << "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0"
                                    << "";
        QTest::newRow("path with blanks around") << "  /dev/ttyUSB1\t"
                                                 << "/dev/ttyUSB1"
                                                 << "";
        QTest::newRow("windows name") << "COM3"
                                      << "COM3"
                                      << "";
        // Digits alone do not make a port number: with a fraction the text passes through
        // unchanged as a name.
        QTest::newRow("not a whole number") << "2.5"
                                            << "2.5"
                                            << "";
    }

    void portNaming()
    {
        QFETCH(QString, setting);
        QFETCH(QString, path);
        QFETCH(QString, reason);
        QString why;
        // A refused setting gives an empty path along with its reason; an accepted one must leave
        // the reason empty.
        QCOMPARE(nimbrel::resolvePortName(setting, &why), path);
        QCOMPARE(why, reason);
    }

    void devicePathIsWhatOpenUses()
    {
        QtSerialPort port;
        QString reason;
        QVERIFY(port.setCommPort(QStringLiteral("3"), &reason));
#ifndef Q_OS_WIN
        QCOMPARE(port.devicePath(), QStringLiteral("/dev/ttyS2"));
        QVERIFY(port.setCommPort(QStringLiteral("ttyUSB0"), &reason));
        // resolvePortName leaves a bare name as it is, as the table above shows; the folder
        // appears only in devicePath().
        QCOMPARE(port.devicePath(), QStringLiteral("/dev/ttyUSB0"));
#endif
        // A refused setting leaves the earlier choice.
        QVERIFY(!port.setCommPort(QStringLiteral("0"), &reason));
        // The path must still be that of the last accepted setting. Only its presence is checked,
        // as this line runs on Windows too.
        QVERIFY(!port.devicePath().isEmpty());
    }

    // A NUL would cut the name short where the system reads it, and leave Qt's lock file
    // for the cut name ("LCK..") behind for ever; no such name comes near a lock.
    void namesNoDeviceCanHaveAreRefused_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        // The length 5 is given because the text would otherwise end at its first NUL. Three NULs
        // go in but the reason shows a single \x00: it names one control character, not each.
        QTest::newRow("NUL bytes") << QString::fromLatin1("\0\0\0/x", 5) << "\\x00";
        QTest::newRow("escape") << "/dev/tty\x1b[2J"
                                << "\\x1b";
        // A line end is refused even as the last character, though a tab in that place is trimmed
        // by resolvePortName in the table above.
        QTest::newRow("line end") << "/dev/ttyS0\n"
                                  << "\\x0a";
        QTest::newRow("DEL") << "tty\x7f"
                             << "\\x7f";
    }

    void namesNoDeviceCanHaveAreRefused()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        QtSerialPort port;
        QString reason;
        QVERIFY(!port.setCommPort(name, &reason));
        QCOMPARE(reason, QStringLiteral("the COM port holds the control character ") + shown +
                             QStringLiteral(", which no device name can hold"));
        // Nothing was accepted before on this port, so it must still have no path, and opening it
        // must fail.
        QVERIFY(port.devicePath().isEmpty());
        QVERIFY(!port.setPortOpen(true, &reason));
        for (const char *folder : {"/run/lock", "/var/lock", "/tmp"})
            QVERIFY(!QFileInfo::exists(QLatin1String(folder) + QLatin1String("/LCK..")));
    }

    void speed_data()
    {
        QTest::addColumn<qint32>("speed");
        QTest::addColumn<QString>("reason");
        QTest::newRow("usual") << 9600 << "";
        QTest::newRow("fast") << 115200 << "";
        // A closed port accepts speeds that are not standard rates; here the number only has to be
        // above zero.
        QTest::newRow("odd speed") << 12345 << "";
        // The reason quotes the whole line settings built around the speed, so 0 shows up as
        // "0,n,8,1".
        QTest::newRow("zero speed")
            << 0
            << "the line settings \"0,n,8,1\" have no valid speed: \"0\" is "
               "not a positive whole number";
        QTest::newRow("negative speed") << -9600
                                        << "the line settings \"-9600,n,8,1\" have no valid speed: "
                                           "\"-9600\" is not a positive whole number";
    }

    void speed()
    {
        QFETCH(qint32, speed);
        QFETCH(QString, reason);
        QtSerialPort port;
        QString why;
        // The empty reason doubles as the expected result: setSpeed() must return true in just
        // those rows, and must then leave no message.
        QCOMPARE(port.setSpeed(speed, &why), reason.isEmpty());
        QCOMPARE(why, reason);
    }

    void bytesBothWays()
    {
        PtyPair pty;
        QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
        QtSerialPort port;
        QString reason;
        QVERIFY2(openOn(port, pty, &reason), qPrintable(reason));
        QVERIFY(port.portOpen());

        // Out: every byte value, unchanged.
        QVERIFY2(port.output(allByteValues(), &reason), qPrintable(reason));
        QCOMPARE(pty.readBytes(256), allByteValues());

        // In: every byte, in order, in reads that are never empty.
        QByteArray got;
        QList<qsizetype> readSizes;
        // The packet may arrive in several pieces, so they are joined for the comparison and their
        // sizes kept for the check on empty reads.
        connect(&port, &SerialPort::dataRead, this, [&](const QByteArray &bytes) {
            readSizes.append(bytes.size());
            got += bytes;
        });
        // The packet is 9 characters, a carriage return and 256 byte values, 266 bytes in all.
        const QByteArray packet = QByteArrayLiteral("27.8,45.0") + '\r' + allByteValues();
        QVERIFY(pty.write(packet));
        QTRY_COMPARE(got.size(), packet.size());
        QCOMPARE(got, packet);
        QCOMPARE(readSizes.count(0), 0);
    }

    void oneWriteArrivesAsOneRead()
    {
        PtyPair pty;
        QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
        QtSerialPort port;
        QString reason;
        QVERIFY2(openOn(port, pty, &reason), qPrintable(reason));
        QList<QByteArray> reads;
        connect(&port, &SerialPort::dataRead, this,
                [&](const QByteArray &bytes) { reads.append(bytes); });
        QVERIFY(pty.write("1,2\r3"));
        QTRY_COMPARE(reads.join(), QByteArray("1,2\r3"));
        // The bytes after the carriage return belong to the same read: the port passes on what
        // came in and does not split it into lines. Waiting on the joined bytes first lets a split
        // show up here as a wrong count.
        QCOMPARE(reads.size(), 1);
    }

    // A listener may keep what it was handed: later reads, longer or shorter, leave it as it
    // was.
    void keptReadsStayAsTheyWere()
    {
        PtyPair pty;
        QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
        QtSerialPort port;
        QString reason;
        QVERIFY2(openOn(port, pty, &reason), qPrintable(reason));
        QList<QByteArray> reads;
        connect(&port, &SerialPort::dataRead, this,
                [&](const QByteArray &bytes) { reads.append(bytes); });
        // The lengths are 10, 2, 300 and 4, so shorter and longer reads follow one another. If a
        // kept array shared a buffer that the port reuses, an earlier entry would change.
        const QList<QByteArray> sent = {"27.8,45.0\r", "1\r", QByteArray(300, 'x'), "2,3\r"};
        for (const QByteArray &bytes : sent) {
            const QByteArray before = reads.join();
            QVERIFY(pty.write(bytes));
            // Waiting for each piece before sending the next keeps two of them from merging into
            // one read. The joined comparison also checks the earlier reads again each time.
            QTRY_COMPARE(reads.join(), before + bytes);
        }
        QCOMPARE(reads.join(), sent.join());
    }

    void bytesSentWhileClosedAreDiscardedAtOpen()
    {
        PtyPair pty;
        QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
        QtSerialPort port;
        QString reason;
        QVERIFY2(openOn(port, pty, &reason), qPrintable(reason));
        QByteArray got;
        connect(&port, &SerialPort::dataRead, this, [&](const QByteArray &bytes) { got += bytes; });
        QVERIFY(port.setPortOpen(false, &reason));
        // The device talks while nobody listens: an old answer, then the port opens again.
        QVERIFY(pty.write("stale,1\r"));
        // Gives the old bytes time to reach the terminal's input queue, so that the opening really
        // has something to discard.
        QTest::qWait(20);
        QVERIFY2(port.setPortOpen(true, &reason), qPrintable(reason));
        QVERIFY(pty.write("fresh\r"));
        // The listener stayed connected throughout, so a stale byte let through would stand in
        // front of "fresh" and the comparison would fail.
        QTRY_COMPARE(got, QByteArray("fresh\r"));
    }

    void listenerClosingThePortStopsTheRest()
    {
        PtyPair pty;
        QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
        QtSerialPort port;
        QString reason;
        QVERIFY2(openOn(port, pty, &reason), qPrintable(reason));
        QList<QByteArray> reads;
        // The port is closed from inside its own dataRead signal, so the port's code must cope
        // with being closed when the listener returns. A null reason is allowed here.
        connect(&port, &SerialPort::dataRead, this, [&](const QByteArray &bytes) {
            reads.append(bytes);
            port.setPortOpen(false, nullptr);
        });
        QVERIFY(pty.write("xyz"));
        QTRY_COMPARE(reads.size(), 1);
        QVERIFY(pty.write("more"));
        // That nothing arrives can only be shown by waiting; the bytes sent after the close must
        // not reach the listener.
        QTest::qWait(20);
        QCOMPARE(reads, QList<QByteArray>{"xyz"});
        QVERIFY(!port.portOpen());
    }

    void closedPortTakesNoOutput()
    {
        QtSerialPort port;
        QString reason;
        QVERIFY(!port.output("x", &reason));
        QCOMPARE(reason, QStringLiteral("the serial port is not open"));
        // Closing a closed port is harmless.
        QVERIFY(port.setPortOpen(false, &reason));
        QVERIFY(!port.portOpen());
    }

    void openWithoutPortIsRefused()
    {
        QtSerialPort port;
        QString reason;
        QVERIFY(!port.setPortOpen(true, &reason));
        QCOMPARE(reason, QStringLiteral("no serial port is set"));
    }

    void pseudoTerminalTakesAnySpeed_data()
    {
        QTest::addColumn<qint32>("speed");
        QTest::newRow("9600") << 9600;
        // Not one of the standard terminal rates, so it shows that the opening does not depend on
        // a fixed list.
        QTest::newRow("any speed") << 31250;
    }

    void pseudoTerminalTakesAnySpeed()
    {
        QFETCH(qint32, speed);
        PtyPair pty;
        QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
        QtSerialPort port;
        QString reason;
        QVERIFY2(openOn(port, pty, &reason, speed), qPrintable(reason));
        // Taken on an open port too; a speed refused there leaves the port open as it was.
        QVERIFY2(port.setSpeed(115200, &reason), qPrintable(reason));
        // The refusal must come without closing the port or disturbing the line; the byte sent
        // below proves that it still works.
        QVERIFY(!port.setSpeed(0, &reason));
        QVERIFY(port.portOpen());
        QVERIFY(port.output("k", &reason));
        QCOMPARE(pty.readBytes(1), QByteArray("k"));
    }

    void missingModemLinesAreNotFatal()
    {
        PtyPair pty;
        QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
        {
            // The premise: a pseudo-terminal has no DTR or RTS to set.
            QSerialPort raw(pty.slavePath());
            // The raw port lives only in this block. It has to be closed before the port under
            // test opens the same slave, which would otherwise be in use.
            QVERIFY(raw.open(QIODevice::ReadWrite));
            QVERIFY(!raw.setDataTerminalReady(true));
            QVERIFY(!raw.setRequestToSend(true));
        }
        QtSerialPort port;
        QString reason;
        QVERIFY2(openOn(port, pty, &reason), qPrintable(reason));
        QSignalSpy lost(&port, &SerialPort::deviceLost);
        QVERIFY(port.output("ok", &reason));
        QCOMPARE(pty.readBytes(2), QByteArray("ok"));
        // The failed attempt to set DTR and RTS must not be mistaken for a lost device.
        QCOMPARE(lost.count(), 0);
    }

    void missingDeviceNamesItsPath()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("no-such-tty"));
        QtSerialPort port;
        QString reason;
        QVERIFY(port.setCommPort(path, &reason));
        QVERIFY(!port.setPortOpen(true, &reason));
        QVERIFY(!port.portOpen());
        // The path is followed by the system's own text for a missing file, so the message tells
        // which device was tried.
        QCOMPARE(reason, QStringLiteral("cannot open %1: No such file or directory").arg(path));
    }

    void busyDeviceNamesItsPath()
    {
        PtyPair pty;
        QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
        QtSerialPort first;
        QString reason;
        QVERIFY2(openOn(first, pty, &reason), qPrintable(reason));
        QtSerialPort second;
        QVERIFY(second.setCommPort(pty.slavePath(), &reason));
        // The first port still holds the device, so this opening must fail and leave the second
        // port closed.
        QVERIFY(!second.setPortOpen(true, &reason));
        QVERIFY(!second.portOpen());
        QCOMPARE(reason, pty.slavePath() + QStringLiteral(" is in use by another program"));
        // Callers can tell a busy device from other failures by this value, without reading the
        // message.
        QCOMPARE(second.lastOpenFailure(), SerialPort::OpenFailure::InUse);
        // The first keeps working.
        QVERIFY(first.output("still", &reason));
        QCOMPARE(pty.readBytes(5), QByteArray("still"));
    }

    void otherEndClosingIsReportedOnceAndClosesThePort()
    {
        PtyPair pty;
        QVERIFY2(pty.isOpen(), qPrintable(pty.errorString()));
        QtSerialPort port;
        QString reason;
        QVERIFY2(openOn(port, pty, &reason), qPrintable(reason));
        QSignalSpy lost(&port, &SerialPort::deviceLost);
        pty.closeSlave();
        // With the master side gone the terminal is hung up, and the port's next read from the
        // slave fails.
        pty.closeMaster();
        QTRY_COMPARE(lost.count(), 1);
        // The port has closed itself by the time the loss is seen; the listener does not have to
        // do it.
        QVERIFY(!port.portOpen());
        QCOMPARE(lost.at(0).at(0).toString(),
                 QStringLiteral("lost the serial device %1: reading from it failed")
                     .arg(pty.slavePath()));
        // No busy loop of read errors is left behind: the event loop idles.
        const double before = cpuSeconds();
        QTest::qWait(200);
        // A loop spinning on read errors would use close to 0.2 s of processor time in the 200 ms
        // wait, well over the limit of 0.1.
        QVERIFY2(cpuSeconds() - before < 0.1, "the event loop kept busy after the loss");
        QCOMPARE(lost.count(), 1);
    }

    void reopensWhenTheDeviceIsBack()
    {
        // A stable link to the device, as /dev/serial/by-id gives, re-pointed when the
        // device comes back under a new name.
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString link = dir.filePath(QStringLiteral("logger"));
        // Held by pointer so that the terminal can be destroyed in the middle of the test, which
        // stands for pulling the plug.
        auto first = std::make_unique<PtyPair>();
        QVERIFY2(first->isOpen(), qPrintable(first->errorString()));
        QVERIFY(QFile::link(first->slavePath(), link));

        QtSerialPort port;
        QString reason;
        QVERIFY(port.setCommPort(link, &reason));
        QVERIFY(port.setSpeed(9600, &reason));
        QVERIFY2(port.setPortOpen(true, &reason), qPrintable(reason));
        QSignalSpy lost(&port, &SerialPort::deviceLost);
        first.reset();
        QTRY_COMPARE(lost.count(), 1);
        // The message names the link that was set, not the /dev/pts path it leads to.
        QVERIFY(lost.at(0).at(0).toString().contains(link));
        // An unplugged device's link goes with it. (The old /dev/pts number may already
        // serve another test's terminal, so the link is not left pointing there.)
        QVERIFY(QFile::remove(link));
        // With the link gone the opening fails, but the port keeps its settings for the next
        // attempt.
        QVERIFY(!port.setPortOpen(true, &reason));

        PtyPair second;
        QVERIFY2(second.isOpen(), qPrintable(second.errorString()));
        QVERIFY(QFile::link(second.slavePath(), link));
        // Neither port nor speed is set again: both outlast the loss and the failed attempt, and
        // the link is followed afresh at each opening, so it now leads to the second terminal.
        QVERIFY2(port.setPortOpen(true, &reason), qPrintable(reason));
        QByteArray got;
        connect(&port, &SerialPort::dataRead, this, [&](const QByteArray &bytes) { got += bytes; });
        QVERIFY(second.write("back"));
        QTRY_COMPARE(got, QByteArray("back"));
        QVERIFY(port.output("!", &reason));
        QCOMPARE(second.readBytes(1), QByteArray("!"));
    }
};

QTEST_GUILESS_MAIN(TestSerialPort)
#include "TestSerialPort.moc"
