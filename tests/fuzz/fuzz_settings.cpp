// Arbitrary bytes as nimbrel.ini and device.ini: both loads take them without failing, and
// once saved, the files read back to settings that save to the same bytes again. (The
// first save may differ from its input: blanks at a value's ends are not kept.)
#include "gateway/GatewayState.h"
#include "platform/FileSystem.h"
#include "settings/SettingsFiles.h"
#include "settings/SettingsFormat.h"
#include "tests/support/RecordingView.h"

#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace
{

class NoStore : public nimbrel::CredentialStore
{
public:
    void write(const QString &, const QString &, const QString &) override {}
    void read(const QString &, const QString &) override {}
};

struct Loaded {
    nimbrel::SettingsTable boxes;
    nimbrel::GatewayState state{boxes};
    nimbrel::test::RecordingView view;
    NoStore store;
    nimbrel::SettingsFiles files;

    explicit Loaded(const QString &dir) : files(state.settings, state.slotTable, store, view, dir)
    {
        files.setStoredPassword(nimbrel::CredentialStore::ReadStatus::NotFound, {}, {});
        files.loadFeed();
        files.loaddev();
    }
};

QByteArray fileBytes(const QString &path)
{
    QByteArray bytes;
    nimbrel::fs::readFile(path, &bytes, nullptr);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    nimbrel::readSettingsFields(nimbrel::fs::fromCodePage(input));

    static QTemporaryDir dir;
    const qsizetype cut = input.isEmpty() ? 0 : static_cast<uint8_t>(input[0]) % input.size();
    nimbrel::fs::writeFileAtomic(dir.filePath(QStringLiteral("nimbrel.ini")), input.left(cut),
                                 nullptr);
    nimbrel::fs::writeFileAtomic(dir.filePath(QStringLiteral("device.ini")), input.mid(cut),
                                 nullptr);

    {
        // A save may be refused (a value the format cannot carry); the files then stay.
        Loaded first(dir.path());
        first.files.saveFeed();
        first.files.savedev();
    }
    Loaded second(dir.path());
    second.files.saveFeed();
    second.files.savedev();
    const QByteArray feed = fileBytes(second.files.feedFilePath());
    const QByteArray device = fileBytes(second.files.deviceFilePath());

    Loaded third(dir.path());
    third.files.saveFeed();
    third.files.savedev();
    if (fileBytes(third.files.feedFilePath()) != feed ||
        fileBytes(third.files.deviceFilePath()) != device)
        std::abort();
    return 0;
}
