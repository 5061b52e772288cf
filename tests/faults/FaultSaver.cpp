// nimbrel-fault-saver DIR: saves nimbrel.ini and device.ini in DIR over and over, with the
// two contents in turn, until it is killed. Prints "SAVING" once the first pair is saved.

#include "platform/FileSystem.h"
#include "settings/SettingsFiles.h"
#include "tests/faults/FaultSettings.h"

#include <QCoreApplication>

#include <cstdio>

using namespace nimbrel;

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fputs("usage: nimbrel-fault-saver DIR\n", stderr);
        return 2;
    }
    SettingsTable boxes;
    VariableSlots slotTable;
    test::SilentStore store;
    LocalFileStore fileStore;
    SettingsFiles files(boxes, slotTable, store, fileStore, QString::fromLocal8Bit(argv[1]));
    files.feedPasswordEdited();
    for (unsigned long long i = 0;; ++i) {
        test::applySettingsContents(boxes, slotTable, int(i % 2));
        files.saveFeed();
        files.savedev();
        if (i == 0) {
            std::puts("SAVING");
            std::fflush(stdout);
        }
    }
}
