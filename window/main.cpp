#include "Core.h"
#include "StopSignals.h"

#include <QApplication>

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    TFCore FCore;
    const TStopSignals stopSignals;
    FCore.show();
    application.exec();
    return 0;
}
