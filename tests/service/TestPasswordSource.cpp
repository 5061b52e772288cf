/*
 * Checks how PasswordSource::read chooses between a named password file and a systemd credentials
 * folder, and which files it refuses. The table in firstSourceFound_data describes both sources as
 * bytes, modes and markers; firstSourceFound builds them on disk, calls read with both paths and
 * compares the kind, password, refusal and warning. The last test leaves out the second argument,
 * so that the folder comes from CREDENTIALS_DIRECTORY. The files live in a temporary folder that
 * init replaces before every test function and table row, so no row sees another's files.
 */
#include "service/PasswordSource.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

using nimbrel::PasswordSource;

// QTest stores table cells by meta type, so the enum has to be declared before addColumn and
// QFETCH can use it. The macro must stand outside any namespace.
Q_DECLARE_METATYPE(nimbrel::PasswordSource::Kind)

namespace
{

// Returns false if the open, the write or the chmod fails; empty data is fine, as 0 bytes written
// equals a size of 0.
bool writeFile(const QString &path, const QByteArray &data, mode_t mode)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(data) != data.size())
        return false;
    f.close();
    // The mode is set last and by chmod: the umask cannot alter it, and a 0400 file can still be
    // filled first.
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

} // namespace

// QTest runs the private slots as tests, except init, which it calls before them, and the _data
// slot, which supplies the rows for the slot of the same name.
class TestPasswordSource : public QObject
{
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> m_tmp;

private slots:
    void init()
    {
        // Assigning the new folder destroys the previous QTemporaryDir, which removes its folder
        // and everything in it.
        m_tmp = std::make_unique<QTemporaryDir>();
        QVERIFY(m_tmp->isValid());
    }

    void firstSourceFound_data()
    {
        // file: the --password-file's bytes ("<none>": not given, "<missing>": given, absent,
        // "<folder>", "<fifo>", "<device>", "<loop>": what they say); credential:
        // $CREDENTIALS_DIRECTORY/feedpassword's ("<none>": no credentials folder, "<missing>": a
        // folder without the credential).
        QTest::addColumn<QByteArray>("file");
        // Octal permission bits for writeFile. The folder, FIFO, device and loop rows carry a mode
        // too, but it is not applied to them.
        QTest::addColumn<int>("fileMode");
        QTest::addColumn<QByteArray>("credential");
        QTest::addColumn<int>("credentialMode");
        // None is expected both when nothing was found and when a file was refused; the refusal
        // column tells the two apart.
        QTest::addColumn<PasswordSource::Kind>("kind");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("refusal"); // %1: the password file's path

        using K = PasswordSource::Kind;
        const QByteArray none("<none>");
        const QByteArray missing("<missing>");

        QTest::newRow("file, LF") << QByteArray("s3cret\nsecond line\n") << 0600 << none << 0
                                  << K::File << "s3cret"
                                  << "";
        // The CR before the LF belongs to the line end, so it must not become the last character
        // of the password.
        QTest::newRow("file, CR LF")
            << QByteArray("s3cret\r\nsecond line") << 0600 << none << 0 << K::File << "s3cret"
            << "";
        QTest::newRow("file without a line end")
            << QByteArray("s3cret") << 0400 << none << 0 << K::File << "s3cret"
            << "";
        QTest::newRow("blanks are the password's")
            << QByteArray(" s3 cret \n") << 0600 << none << 0 << K::File << " s3 cret "
            << "";
        QTest::newRow("UTF-8") << QByteArray("p\xc3\xa4ss\n") << 0600 << none << 0 << K::File
                               << QStringLiteral("p\u00e4ss") << "";
        // A file that exists but holds nothing still counts as the source: the kind is File, not
        // None, and the credential is not looked for.
        QTest::newRow("empty file: an empty password")
            << QByteArray() << 0600 << none << 0 << K::File << ""
            << "";
        // 0700 has no bit for group or others (0700 & 077 is 0), so it passes just as 0600 does.
        QTest::newRow("owner's execute bit")
            << QByteArray("s3cret\n") << 0700 << none << 0 << K::File << "s3cret"
            << "";
        QTest::newRow("file before the credential")
            << QByteArray("s3cret\n") << 0600 << QByteArray("other\n") << 0400 << K::File
            << "s3cret"
            << "";

        // The two-argument arg fills both places in one pass: %1 is replaced by the text "%1" and
        // %2 by the mode. For 0640 the result reads "password file %1 may be ... (mode 0640)", and
        // the path goes in later, when the test knows it.
        const QString others = QStringLiteral(
            "password file %1 may be read or written by others (mode %2); allow only its owner "
            "(chmod 600)");
        // This row and the next three set one forbidden bit each: 040, 004, 020 and 002. A check
        // that forgot one of them would fail in its own row.
        QTest::newRow("group may read") << QByteArray("s3cret\n") << 0640 << none << 0 << K::None
                                        << "" << others.arg("%1", "0640");
        QTest::newRow("others may read") << QByteArray("s3cret\n") << 0604 << none << 0 << K::None
                                         << "" << others.arg("%1", "0604");
        QTest::newRow("group may write") << QByteArray("s3cret\n") << 0620 << none << 0 << K::None
                                         << "" << others.arg("%1", "0620");
        QTest::newRow("others may write") << QByteArray("s3cret\n") << 0602 << none << 0 << K::None
                                          << "" << others.arg("%1", "0602");
        // A refused file is not passed over for the credential: the operator named it.
        QTest::newRow("refused file, credential there")
            << QByteArray("s3cret\n") << 0644 << QByteArray("other\n") << 0400 << K::None << ""
            << others.arg("%1", "0644");
        QTest::newRow("missing file")
            << missing << 0 << none << 0 << K::None << ""
            << "password file %1 cannot be read: No such file or directory";
        QTest::newRow("a folder") << QByteArray("<folder>") << 0700 << none << 0 << K::None << ""
                                  << "password file %1 is a folder, not a regular file";
        // A FIFO would keep the open waiting for a writer; a device would never end.
        QTest::newRow("a FIFO") << QByteArray("<fifo>") << 0600 << none << 0 << K::None << ""
                                << "password file %1 is a FIFO, not a regular file";
        QTest::newRow("a device") << QByteArray("<device>") << 0600 << none << 0 << K::None << ""
                                  << "password file %1 is a device, not a regular file";
        QTest::newRow("a loop of links")
            << QByteArray("<loop>") << 0600 << none << 0 << K::None << ""
            << "password file %1 cannot be read: too many levels of symbolic links";

        // systemd makes the credential 0400 or 0440 and the service's own: not checked.
        QTest::newRow("credential")
            << none << 0 << QByteArray("cr3d\r\n") << 0400 << K::Credentials << "cr3d"
            << "";
        QTest::newRow("credential readable by the group")
            << none << 0 << QByteArray("cr3d\n") << 0440 << K::Credentials << "cr3d"
            << "";
        QTest::newRow("empty credential: an empty password")
            << none << 0 << QByteArray() << 0400 << K::Credentials << ""
            << "";
        // Unlike a missing password file, a missing credential is no refusal: the result is the
        // same as with no source at all.
        QTest::newRow("credentials folder without it") << none << 0 << missing << 0 << K::None << ""
                                                       << "";
        QTest::newRow("no source") << none << 0 << none << 0 << K::None << ""
                                   << "";
    }

    void firstSourceFound()
    {
        QFETCH(QByteArray, file);
        QFETCH(int, fileMode);
        QFETCH(QByteArray, credential);
        QFETCH(int, credentialMode);
        QFETCH(PasswordSource::Kind, kind);
        QFETCH(QString, password);
        QFETCH(QString, refusal);
        using K = PasswordSource::Kind;

        QString passwordFile;
        if (file != "<none>") {
            // The blank in the name shows that the path reaches the message whole.
            passwordFile = m_tmp->filePath(QStringLiteral("feed password"));
            if (file == "<folder>")
                QVERIFY(QDir().mkpath(passwordFile));
            else if (file == "<fifo>")
                QVERIFY(::mkfifo(QFile::encodeName(passwordFile).constData(), 0600) == 0);
            else if (file == "<device>")
                QVERIFY(QFile::link(QStringLiteral("/dev/zero"), passwordFile));
            else if (file == "<loop>")
                QVERIFY(QFile::link(passwordFile, passwordFile));
            else if (file != "<missing>")
                QVERIFY(writeFile(passwordFile, file, mode_t(fileMode)));
        }
        QString credentials;
        if (credential != "<none>") {
            credentials = m_tmp->filePath(QStringLiteral("credentials"));
            QVERIFY(QDir().mkpath(credentials));
            if (credential != "<missing>")
                QVERIFY(writeFile(credentials + QStringLiteral("/feedpassword"), credential,
                                  mode_t(credentialMode)));
        }

        const PasswordSource source = PasswordSource::read(passwordFile, credentials);
        QCOMPARE(source.kind, kind);
        QCOMPARE(source.password, password);
        // arg is called only for a text with a %1; on an empty one it would print a warning about
        // a missing argument.
        QCOMPARE(source.refusal, refusal.isEmpty() ? QString() : refusal.arg(passwordFile));
        QCOMPARE(source.refused(), !refusal.isEmpty());
        // An empty password is taken, and said to be odd.
        QCOMPARE(source.warning.isEmpty(), kind == K::None || !password.isEmpty());
        QVERIFY(!source.warning.contains(QStringLiteral("s3cret")));
        // The password is in no message.
        QVERIFY(!source.refusal.contains(QStringLiteral("s3cret")));
    }

    void credentialsFolderFromTheEnvironment()
    {
        const QString credentials = m_tmp->filePath(QStringLiteral("credentials"));
        QVERIFY(QDir().mkpath(credentials));
        QVERIFY(writeFile(credentials + QStringLiteral("/feedpassword"), "cr3d\n", 0400));
        qputenv("CREDENTIALS_DIRECTORY", QFile::encodeName(credentials));
        const PasswordSource source = PasswordSource::read(QString());
        // Unset before the comparisons, because a failed QCOMPARE returns at once and would leave
        // the variable set for whatever runs next.
        qunsetenv("CREDENTIALS_DIRECTORY");
        QCOMPARE(source.kind, PasswordSource::Kind::Credentials);
        QCOMPARE(source.password, QStringLiteral("cr3d"));
        // The second call finds nothing, so the variable is looked up at each call and not
        // remembered from the first.
        QCOMPARE(PasswordSource::read(QString()).kind, PasswordSource::Kind::None);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc include after it is
// required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestPasswordSource)
#include "TestPasswordSource.moc"
