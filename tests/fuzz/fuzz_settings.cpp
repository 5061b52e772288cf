// Arbitrary bytes as nimbrel.ini and device.ini, in memory: both loads take them without
// failing, and once saved, the files read back to settings that save to the same bytes
// again. (The first save may differ from its input: blanks at the ends of a value written
// without quotes are not kept.)
#include "settings/DeviceFile.h"
#include "settings/FeedFile.h"
#include "settings/SettingsWording.h"

#include <cstdint>
#include <cstdlib>

namespace
{

using namespace nimbrel;

struct Files {
    QByteArray feed;
    QByteArray device;
};

// One run of the program: a load into boxes and slots at their start-up state, then both
// saves. A refused save leaves its file as it was.
Files loadAndSave(const Files &files)
{
    static const SettingsTable startUp;
    SettingsTable boxes = startUp;
    VariableSlots slotTable;
    const FeedFile feed = parseFeedFile(files.feed);
    applyFeedFile(feed, boxes, slotTable);
    const DeviceFile device = parseDeviceFile(files.device);
    applyDeviceFile(device, boxes);
    // The status texts of what the loads found.
    for (const QList<FileDamage> *damage : {&feed.damage, &device.damage}) {
        if (!damage->isEmpty())
            (void)loadProblemText(LoadProblem{LoadProblem::Kind::Damaged, SettingsFile::Feed,
                                              QString(), QString(), *damage});
    }

    Files saved = files;
    const SettingsBytes feedBytes = feedFileBytes(boxes, slotTable);
    if (!feedBytes.refusal)
        saved.feed = feedBytes.bytes;
    else
        (void)saveRefusalText(*feedBytes.refusal);
    const SettingsBytes deviceBytes = deviceFileBytes(boxes);
    if (!deviceBytes.refusal)
        saved.device = deviceBytes.bytes;
    else
        (void)saveRefusalText(*deviceBytes.refusal);
    return saved;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const qsizetype cut = input.isEmpty() ? 0 : static_cast<uint8_t>(input[0]) % input.size();
    const Files first = loadAndSave({input.left(cut), input.mid(cut)});
    const Files second = loadAndSave(first);
    const Files third = loadAndSave(second);
    if (third.feed != second.feed || third.device != second.device)
        std::abort();
    return 0;
}
