// The tests of the service layer and the command-line tool run with a core application object and no
// widgets, so that they build and run where the window is left out (the ThreadSanitizer build).
#include "tests/support/System.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    // The service records of every session a test runs, and their spool, go to folders of the run's own.
    const TTempFolder userFolders;
    setenv("XDG_DATA_HOME", userFolders.File("data").c_str(), 1);
    setenv("XDG_STATE_HOME", userFolders.File("state").c_str(), 1);
    unsetenv("TRELVO_RECORDS");
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
