#include "Core.h"
#include "StopSignals.h"

#include <QApplication>

#include <cstdio>
#include <cstring>

namespace {

const char* const Help = R"(Usage: trelvo [OPTION]...
Services serial-line measuring instruments in one window: open a session with the instrument on a
serial port, then read and write its identity and settings, collect live readings into a reference
point, edit its calibration tables, read and export its archive pages, and browse its memory.

Options:
  --help              show this help and exit.
  --version           show the version and exit.
  -platform NAME      Qt's platform plugin (xcb, wayland, offscreen); like -style NAME and
                      Qt's other options, taken as by every Qt program.

Environment:
  TRELVO_COM1 to TRELVO_COM4
                      the devices of the ports COM1 to COM4 (TRELVO_COM1=/dev/ttyUSB0 for a USB
                      serial adapter); without them, /dev/ttyS0 to /dev/ttyS3. Opening a port needs
                      read and write access to its device: on Debian, membership of the dialout group.
)";

}  // namespace

int main(int argc, char** argv)
{
    // Answered before the application object exists, so that they work without a display.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(Help, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("trelvo " TRELVO_VERSION);
            return 0;
        }
    }

    QApplication application(argc, argv);
    TFCore FCore;
    const TStopSignals stopSignals;
    FCore.show();
    application.exec();
    return 0;
}
