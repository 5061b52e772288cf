/*
 * Drives a save dialog that blocks inside showSave(), by way of a polling timer that finds the
 * file dialog from within the modal loop and accepts or rejects it. The tests then check that the
 * name is empty until a file is chosen, survives a cancel and is offered again. whenShown() must
 * come before each showSave(), because the lines after that call run only once the dialog has
 * closed.
 */
#include "platform/QtSaveFileDialog.h"

#include <QApplication>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>

using nimbrel::QtSaveFileDialog;

class TestSaveFileDialog : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // Runs act on the file dialog once it is up, from inside the modal showSave().
    static void whenShown(std::function<void(QFileDialog *)> act)
    {
        auto *poll = new QTimer;
        // The timer stops before act runs, so act is called once. It is deleted later because this
        // is its own signal.
        QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
            if (auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget())) {
                poll->stop();
                poll->deleteLater();
                act(dialog);
            }
        });
        poll->start(10);
    }

private slots:
    void fileNameIsEmptyAtFirst()
    {
        QWidget window;
        QtSaveFileDialog dialog(&window);
        QCOMPARE(dialog.fileName(), QString());
    }

    void chosenNameIsKeptAndShownAgain()
    {
        QVERIFY(m_dir.isValid());
        QWidget window;
        QtSaveFileDialog dialog(&window);
        const QString chosen = m_dir.filePath(QStringLiteral("packets.log"));

        whenShown([&](QFileDialog *shown) {
            shown->selectFile(chosen);
            // accept() is protected in QFileDialog but public in QDialog; being virtual, it still
            // runs QFileDialog's version.
            static_cast<QDialog *>(shown)->accept(); // QFileDialog hides it
        });
        dialog.showSave();
        QCOMPARE(dialog.fileName(), chosen);

        // The next showing opens on the last name; cancelling keeps it.
        QStringList offered;
        whenShown([&](QFileDialog *shown) {
            offered = shown->selectedFiles();
            shown->reject();
        });
        dialog.showSave();
        QCOMPARE(offered, QStringList{chosen});
        QCOMPARE(dialog.fileName(), chosen);
    }

    void cancelAtFirstLeavesItEmpty()
    {
        QWidget window;
        QtSaveFileDialog dialog(&window);
        whenShown([](QFileDialog *shown) { shown->reject(); });
        dialog.showSave();
        QCOMPARE(dialog.fileName(), QString());
    }
};

int main(int argc, char **argv)
{
    // Also runnable by hand without a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform plugin is chosen during this construction, so the variable has to be set by
    // now.
    QApplication app(argc, argv);
    TestSaveFileDialog test;
    return QTest::qExec(&test, argc, argv);
}

#include "TestSaveFileDialog.moc"
