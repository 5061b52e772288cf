// Arbitrary bytes as nimbrel.ini and device.ini, in memory: both loads take them without
// failing; what a save writes reads back to the very settings that were saved, nothing lost
// or changed; and those save to the same bytes again. (The first save may differ from its
// input: blanks at the ends of a value written without quotes are not kept.)
#include "settings/DeviceFile.h"
#include "settings/FeedFile.h"
#include "settings/SettingsWording.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{

using namespace nimbrel;

struct Files {
    QByteArray feed;
    QByteArray device;
};

// What the boxes and slots held after a load, and whether each save was refused.
struct Loaded {
    SettingsTable boxes;
    VariableSlots slotTable;
    bool feedSaved = false;
    bool deviceSaved = false;
};

// What the reader gives back for a text the writer wrote: the blanks at its ends are not
// kept unless the value was quoted, which a comma or a line end in it makes it.
QString readBack(const QString &text)
{
    if (text.contains(QLatin1Char(',')) || text.contains(QLatin1Char('\r')) ||
        text.contains(QLatin1Char('\n')))
        return text;
    const auto blank = [&](qsizetype i) { return text[i] == u' ' || text[i] == u'\t'; };
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blank(begin))
        ++begin;
    while (end > begin && blank(end - 1))
        --end;
    return text.sliced(begin, end - begin);
}

void lost(const char *what, const QString &saved, const QString &read)
{
    std::fprintf(stderr, "%s saved as \"%s\" read back as \"%s\"\n", what,
                 saved.toUtf8().constData(), read.toUtf8().constData());
    std::abort();
}

// The settings each file holds came back from its save as they went in.
void checkNothingLost(const Loaded &before, const Loaded &after)
{
    const auto text = [&](Setting setting, const char *what) {
        const QString saved = before.boxes.setting(setting);
        if (readBack(saved) != after.boxes.setting(setting))
            lost(what, saved, after.boxes.setting(setting));
    };
    if (before.feedSaved) {
        text(Setting::MemberSignIn, "MEMBER");
        text(Setting::FeedPath, "FEEDUSER");
        for (int i = 0; i < kSlotCount; ++i) {
            const VarSlot &saved = before.slotTable[i];
            const VarSlot &read = after.slotTable[i];
            const QString savedName = saved.varName.value_or(QString());
            const QString readName = read.varName.value_or(QStringLiteral("(unset)"));
            if (readBack(savedName).isEmpty() ? read.varName.has_value()
                                              : readName != readBack(savedName))
                lost("a slot's name", savedName, readName);
            const VarFlag expected = saved.varUsed.kind == VarFlag::Kind::Text
                                         ? VarFlag::fromText(readBack(saved.varUsed.text))
                                         : saved.varUsed;
            if (read.varUsed.kind != expected.kind || read.varUsed.number != expected.number ||
                read.varUsed.text != expected.text)
                lost("a slot's flag", saved.varUsed.text + QString::number(saved.varUsed.number),
                     read.varUsed.text + QString::number(read.varUsed.number));
        }
    }
    if (before.deviceSaved) {
        text(Setting::ComPort, "PORT");
        text(Setting::PortSpeed, "SPEED");
        text(Setting::Interval, "INTERVAL");
        text(Setting::TimeOut, "TIMEOUT");
        text(Setting::Trigger, "TRIGGER");
        // Read back from ENDCODE, which holds the whole text.
        text(Setting::EndOfData, "ENDCODE");
        // The code of its first character.
        const QString delimiter = before.boxes.setting(Setting::Delimiter);
        if (delimiter.left(1) != after.boxes.setting(Setting::Delimiter))
            lost("DELIMIT", delimiter, after.boxes.setting(Setting::Delimiter));
    }
}

// One run of the program: a load into boxes and slots at their start-up state, then both
// saves. A refused save leaves its file as it was.
Files loadAndSave(const Files &files, Loaded *loaded)
{
    static const SettingsTable startUp;
    loaded->boxes = startUp;
    loaded->slotTable = {};
    SettingsTable &boxes = loaded->boxes;
    VariableSlots &slotTable = loaded->slotTable;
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
    loaded->feedSaved = !feedBytes.refusal;
    if (!feedBytes.refusal)
        saved.feed = feedBytes.bytes;
    else
        (void)saveRefusalText(*feedBytes.refusal);
    const SettingsBytes deviceBytes = deviceFileBytes(boxes);
    loaded->deviceSaved = !deviceBytes.refusal;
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
    Loaded fromInput;
    Loaded fromFirst;
    Loaded fromSecond;
    const Files first = loadAndSave({input.left(cut), input.mid(cut)}, &fromInput);
    const Files second = loadAndSave(first, &fromFirst);
    checkNothingLost(fromInput, fromFirst);
    const Files third = loadAndSave(second, &fromSecond);
    checkNothingLost(fromFirst, fromSecond);
    if (third.feed != second.feed || third.device != second.device)
        std::abort();
    return 0;
}
