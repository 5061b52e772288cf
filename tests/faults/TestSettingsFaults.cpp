// The settings files where things go wrong: a program directory that cannot be written, a
// disk that fills up, a save killed at any moment, files of random bytes at start-up.

#include "platform/FileSystem.h"
#include "settings/SettingsFiles.h"
#include "tests/faults/FaultSettings.h"
#include "tests/faults/FaultSupport.h"
#include "tests/support/SettingsRecorder.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <csignal>
#include <memory>
#include <sys/resource.h>
#include <thread>

using namespace nimbrel;
using namespace nimbrel::test;

namespace
{

constexpr int kKilledSaves = 200;
constexpr int kWaitMs = 15000;

// A settings directory with its files, as the main window wires them at start-up.
struct Settings {
    explicit Settings(const QString &directory)
        : files(boxes, slotTable, store, fileStore, directory)
    {
        view.watch(files);
        files.setStoredPassword(CredentialStore::ReadStatus::NotFound, {}, {});
    }
    void load()
    {
        files.loadFeed();
        files.loaddev();
    }

    SettingsTable boxes;
    VariableSlots slotTable;
    SilentStore store;
    LocalFileStore fileStore;
    SettingsRecorder view;
    SettingsFiles files;
};

QByteArray fileBytes(const QString &path)
{
    QByteArray bytes;
    fs::readFile(path, &bytes, nullptr);
    return bytes;
}

QByteArray randomBytes(quint32 seed, qsizetype size)
{
    QRandomGenerator random(seed);
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(random.bounded(256));
    return bytes;
}

// The soft limit on the size of a file this process writes, for as long as it lives.
class FileSizeLimit
{
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &m_old);
        m_oldHandler = std::signal(SIGXFSZ, SIG_IGN); // a write past it then fails with EFBIG
        rlimit limit = m_old;
        limit.rlim_cur = bytes;
        m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &m_old);
        std::signal(SIGXFSZ, m_oldHandler);
    }
    bool isSet() const { return m_set; }

private:
    rlimit m_old{};
    void (*m_oldHandler)(int) = nullptr;
    bool m_set = false;
};

} // namespace

class TestSettingsFaults : public QObject
{
    Q_OBJECT
private slots:
    void unwritableDirectory_data();
    void unwritableDirectory();
    void diskFull();
    void killedSaves();
    void randomFilesAtStartUp_data();
    void randomFilesAtStartUp();
    void controlBytesInAGoodFile();
    void filesThatAreNoFiles();
};

void TestSettingsFaults::unwritableDirectory_data()
{
    QTest::addColumn<QString>("place");
    QTest::newRow("directory under a file") << "under-a-file";
    QTest::newRow("files are directories") << "files-are-directories";
}

// Without root tricks: the program directory lies under a plain file, or each settings
// file is a directory. Both saves say so; both loads go by without a file.
void TestSettingsFaults::unwritableDirectory()
{
    QFETCH(QString, place);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString directory;
    if (place == QLatin1String("under-a-file")) {
        QVERIFY(fs::writeFileAtomic(dir.filePath(QStringLiteral("plain")), "x", nullptr));
        directory = dir.filePath(QStringLiteral("plain/program"));
    } else {
        directory = dir.path();
        QVERIFY(QDir(directory).mkdir(QStringLiteral("nimbrel.ini")));
        QVERIFY(QDir(directory).mkdir(QStringLiteral("device.ini")));
    }

    Settings settings(directory);
    settings.load();
    applySettingsContents(settings.boxes, settings.slotTable, 0);
    settings.files.feedPasswordEdited();
    settings.view.statuses.clear();
    settings.files.saveFeed();
    QCOMPARE(settings.view.statuses.size(), 1);
    QVERIFY2(settings.view.status().startsWith(QStringLiteral("Feed settings not saved: ")),
             qPrintable(settings.view.status()));
    QVERIFY(settings.view.logged(QStringLiteral("Feed settings not saved: cannot write ") +
                                 settings.files.feedFilePath()));
    settings.files.savedev();
    QVERIFY2(settings.view.status().startsWith(QStringLiteral("Device settings not saved: ")),
             qPrintable(settings.view.status()));
    QVERIFY(settings.view.logged(QStringLiteral("Device settings not saved: cannot write ") +
                                 settings.files.deviceFilePath()));
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(),
             place == QLatin1String("under-a-file") ? 1 : 2);
}

// A write cut short (here: past the file size limit): the old files stay as they were.
void TestSettingsFaults::diskFull()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    Settings settings(dir.path());
    settings.files.feedPasswordEdited();
    applySettingsContents(settings.boxes, settings.slotTable, 0);
    settings.files.saveFeed();
    settings.files.savedev();
    const QByteArray feed = fileBytes(settings.files.feedFilePath());
    const QByteArray device = fileBytes(settings.files.deviceFilePath());
    QVERIFY(!feed.isEmpty() && !device.isEmpty());

    applySettingsContents(settings.boxes, settings.slotTable, 1);
    settings.view.statuses.clear();
    {
        FileSizeLimit limit(16);
        QVERIFY(limit.isSet());
        settings.files.saveFeed();
        settings.files.savedev();
    }
    QCOMPARE(settings.view.statuses.size(), 2);
    QVERIFY2(settings.view.statuses[0].startsWith(QStringLiteral("Feed settings not saved: ")),
             qPrintable(settings.view.statuses[0]));
    QVERIFY2(settings.view.statuses[1].startsWith(QStringLiteral("Device settings not saved: ")),
             qPrintable(settings.view.statuses[1]));
    QCOMPARE(fileBytes(settings.files.feedFilePath()), feed);
    QCOMPARE(fileBytes(settings.files.deviceFilePath()), device);
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files).size(), 2);

    // Once there is room again the same save goes through.
    settings.files.saveFeed();
    settings.files.savedev();
    QCOMPARE(settings.view.status(), QStringLiteral("Device settings saved"));
    QVERIFY(fileBytes(settings.files.feedFilePath()) != feed);
}

// A process that saves both files in a loop is killed at random moments: each file is
// always one of the two contents whole, never a mix or a part.
void TestSettingsFaults::killedSaves()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString feedPath = dir.filePath(QStringLiteral("nimbrel.ini"));
    const QString devicePath = dir.filePath(QStringLiteral("device.ini"));
    QByteArray feeds[2];
    QByteArray devices[2];
    for (int which : {1, 0}) {
        Settings settings(dir.path());
        settings.files.feedPasswordEdited();
        applySettingsContents(settings.boxes, settings.slotTable, which);
        settings.files.saveFeed();
        settings.files.savedev();
        feeds[which] = fileBytes(feedPath);
        devices[which] = fileBytes(devicePath);
    }
    QVERIFY(feeds[0] != feeds[1] && devices[0] != devices[1]);
    QVERIFY(feeds[0].size() != feeds[1].size());

    QRandomGenerator random(QRandomGenerator::global()->generate());
    int leftovers = 0;
    for (int attempt = 0; attempt < kKilledSaves; ++attempt) {
        QProcess saver;
        saver.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        saver.start(QStringLiteral(NIMBREL_FAULT_SAVER), {dir.path()});
        QVERIFY(saver.waitForStarted(kWaitMs));
        QVERIFY(saver.waitForReadyRead(kWaitMs));
        QCOMPARE(saver.readLine().trimmed(), QByteArray("SAVING"));
        std::this_thread::sleep_for(std::chrono::microseconds(random.bounded(2000)));
        ::kill(pid_t(saver.processId()), SIGKILL);
        QVERIFY(saver.waitForFinished(kWaitMs));
        QCOMPARE(saver.exitStatus(), QProcess::CrashExit);

        const QByteArray feed = fileBytes(feedPath);
        const QByteArray device = fileBytes(devicePath);
        QVERIFY2(feed == feeds[0] || feed == feeds[1],
                 qPrintable(QStringLiteral("attempt %1: nimbrel.ini is %2")
                                .arg(attempt)
                                .arg(QString::fromLatin1(feed.toPercentEncoding()))));
        QVERIFY2(device == devices[0] || device == devices[1],
                 qPrintable(QStringLiteral("attempt %1: device.ini is %2")
                                .arg(attempt)
                                .arg(QString::fromLatin1(device.toPercentEncoding()))));
        // A save killed half-way leaves its temporary file; nothing reads it.
        for (const QString &name : QDir(dir.path()).entryList(QDir::Files)) {
            if (name != QLatin1String("nimbrel.ini") && name != QLatin1String("device.ini")) {
                ++leftovers;
                QVERIFY(QFile::remove(dir.filePath(name)));
            }
        }
    }
    qInfo("%d of %d killed saves left a temporary file behind", leftovers, kKilledSaves);

    // What is left loads as one of the two whole.
    Settings settings(dir.path());
    settings.load();
    QVERIFY(settings.view.statuses.isEmpty());
    const QString member = settings.boxes.setting(Setting::MemberSignIn);
    QVERIFY2(member == QLatin1String("lab") || member == QLatin1String("station, north field"),
             qPrintable(member));
}

void TestSettingsFaults::randomFilesAtStartUp_data()
{
    QTest::addColumn<quint32>("seed");
    QTest::addColumn<int>("size");
    for (int size : {7, 100, 4000}) {
        for (quint32 seed : {1u, 2u, 3u})
            QTest::addRow("%d bytes, seed %u", size, seed) << seed << size;
    }
}

// Both files are random bytes: both loads take what they can, and the status area names
// each file.
void TestSettingsFaults::randomFilesAtStartUp()
{
    QFETCH(quint32, seed);
    QFETCH(int, size);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(fs::writeFileAtomic(dir.filePath(QStringLiteral("nimbrel.ini")),
                                randomBytes(seed, size), nullptr));
    QVERIFY(fs::writeFileAtomic(dir.filePath(QStringLiteral("device.ini")),
                                randomBytes(seed + 1000, size), nullptr));
    Settings settings(dir.path());
    settings.load();
    QVERIFY2(settings.view.status().contains(QStringLiteral("nimbrel.ini")),
             qPrintable(settings.view.status()));
    QVERIFY2(settings.view.status().contains(QStringLiteral("device.ini")),
             qPrintable(settings.view.status()));
    // The boxes hold whatever could be read; a save writes it, or says which box it cannot.
    settings.files.saveFeed();
    settings.files.savedev();
    QVERIFY(QFileInfo::exists(settings.files.feedFilePath()));
}

// A control byte in a value: that value alone is refused, by its key; the others are read.
void TestSettingsFaults::controlBytesInAGoodFile()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const char file[] = "lab user, MEMBER\r\nsi\0te, FEEDUSER\r\n";
    QVERIFY(fs::writeFileAtomic(dir.filePath(QStringLiteral("nimbrel.ini")),
                                QByteArray(file, sizeof file - 1), nullptr));
    Settings settings(dir.path());
    settings.load();
    QCOMPARE(settings.view.status(),
             QStringLiteral("nimbrel.ini is damaged: FEEDUSER holds a control character"));
    QCOMPARE(settings.boxes.setting(Setting::MemberSignIn), QStringLiteral("lab user"));
    QCOMPARE(settings.boxes.setting(Setting::FeedPath), QStringLiteral(" "));
}

// The window's load of a FIFO (which would wait for a writer), a device and a loop of
// links: each named with its reason, the boxes keep their start-up texts, nothing waits.
void TestSettingsFaults::filesThatAreNoFiles()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(::mkfifo(QFile::encodeName(dir.filePath(QStringLiteral("nimbrel.ini"))).constData(),
                     0600) == 0);
    QVERIFY(QFile::link(QStringLiteral("/dev/zero"), dir.filePath(QStringLiteral("device.ini"))));
    Settings settings(dir.path());
    settings.load();
    QCOMPARE(settings.view.status(),
             QStringLiteral("nimbrel.ini not read: it is a FIFO, not a regular file; device.ini "
                            "not read: it is a device, not a regular file"));
    QCOMPARE(settings.boxes.setting(Setting::ComPort), QStringLiteral(" "));

    QVERIFY(QFile::remove(dir.filePath(QStringLiteral("device.ini"))));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("device.ini")),
                        dir.filePath(QStringLiteral("device.ini"))));
    Settings again(dir.path());
    again.load();
    QVERIFY2(again.view.status().endsWith(
                 QStringLiteral("device.ini not read: too many levels of symbolic links")),
             qPrintable(again.view.status()));
}

QTEST_GUILESS_MAIN(TestSettingsFaults)
#include "TestSettingsFaults.moc"
