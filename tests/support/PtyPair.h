#pragma once

#include <QByteArray>
#include <QString>

namespace nimbrel::test
{

// A pseudo-terminal pair made in the test process: the code under test opens slavePath()
// as its serial device, the test plays the device on the master side. The line is raw
// (no echo, no newline translation), so bytes pass unchanged both ways.
class PtyPair
{
public:
    PtyPair();
    ~PtyPair();
    PtyPair(const PtyPair &) = delete;
    PtyPair &operator=(const PtyPair &) = delete;

    bool isOpen() const { return m_master >= 0; }
    // Why the pair could not be made.
    QString errorString() const { return m_error; }

    int masterFd() const { return m_master; }
    // The device path of the slave side, like /dev/pts/7.
    QString slavePath() const { return m_slavePath; }

    // Writes all bytes to the master side, as the device sending them.
    bool write(const QByteArray &bytes);
    // What the code under test has sent so far and not yet been taken; never blocks.
    QByteArray readAvailable();
    // Runs the event loop (the serial port writes from it) until count bytes have come
    // or timeoutMs has passed; returns what came, which may be fewer.
    QByteArray readBytes(int count, int timeoutMs = 5000);

    // Closes the master side: to the slave this is the device going away.
    void closeMaster();
    // Closes the test's own descriptor of the slave side, so that the code under test
    // holds the only one.
    void closeSlave();

private:
    int m_master = -1;
    int m_slave = -1;
    QString m_slavePath;
    QString m_error;
};

} // namespace nimbrel::test
