#pragma once

#include <QStandardPaths>
#include <QTest>

// Finds a program of another package for this test. Missing: under CI=true the test fails
// with one line that names the package, elsewhere it is skipped with that line.
#define NIMBREL_NEED_PROGRAM(variable, program, package)                                           \
    const QString variable = QStandardPaths::findExecutable(QStringLiteral(program));              \
    if (variable.isEmpty()) {                                                                      \
        const char *line = "no " program " on this machine: install the Debian package " package;  \
        if (qgetenv("CI") == "true")                                                               \
            QFAIL(line);                                                                           \
        else                                                                                       \
            QSKIP(line);                                                                           \
    }
