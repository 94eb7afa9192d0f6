// Every test program runs with an application object, on Qt's offscreen platform unless told otherwise,
// so that window tests and plain tests share one main.
#include "tests/support/System.h"

#include <QApplication>
#include <QSettings>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // What Qt keeps for the user of its own accord (the file dialog's last folder) goes to folders of the
    // run's own, which go when the run ends, and so do the service records of the sessions the tests run.
    // Qt settles where its settings go once, at their first use, which may come within a window test with
    // folders of its own: so it is told here. The window's tests give each test folders of its own besides.
    const TTempFolder userFolders;
    setenv("XDG_CONFIG_HOME", userFolders.File("config").c_str(), 1);
    setenv("XDG_STATE_HOME", userFolders.File("state").c_str(), 1);
    setenv("XDG_DATA_HOME", userFolders.File("data").c_str(), 1);
    unsetenv("TRELVO_RECORDS");
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, QString::fromStdString(userFolders.File("config")));
    QApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
