#pragma once

#include <QByteArray>
#include <QString>
#include <QTest>

// A tool of the system that a test needs and does not find: named in one line with the Debian
// package that brings it. In CI (CI=true) that fails the test, since a skip reads as a pass
// there; elsewhere the test is skipped.
#define NIMBREL_NEED_TOOL(found, tool, package)                                                    \
    do {                                                                                           \
        if (!(found)) {                                                                            \
            const QByteArray missing = QByteArrayLiteral(tool " is missing: install the Debian "   \
                                                              "package " package);                 \
            if (qEnvironmentVariable("CI") == QLatin1String("true"))                               \
                QFAIL(missing.constData());                                                        \
            QSKIP(missing.constData());                                                            \
        }                                                                                          \
    } while (false)
