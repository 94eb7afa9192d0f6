// The tests of the service layer and the command-line tool run with a core application object and no
// widgets, so that they build and run where the window is left out (the ThreadSanitizer build).
#include <QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
