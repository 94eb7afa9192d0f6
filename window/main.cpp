/*
 * Starts the program: reads its own options before Qt sees the command line, answers --help and
 * --version without needing a display, and rejects an empty --port with status 2. It then makes
 * the application, the main window and the stop-signal handling, and shows the window. Given a
 * port, the window is opened on it once the event loop runs.
 */
#include "window/Core.h"
#include "serial/StandardStreams.h"
#include "window/StopSignals.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

const char* const Help = R"(Usage: trelvo [OPTION]...
Services serial-line measuring instruments in one window: open a session with the instrument on a
serial port, then read and write its identity and settings, collect live readings into a reference
point, edit its calibration tables, read and export its archive pages, and browse its memory.

Options:
  --port NAME         open a session on the port NAME at start, as choosing it in the port list
                      and pressing Open does: COM1 to COM4, a device name such as ttyUSB0, or a
                      device path. When it does not open, the log says why, as for Open.
  --help              show this help and exit.
  --version           show the version and exit.
  -platform NAME      Qt's platform plugin (xcb, wayland, offscreen); like -style NAME and
                      Qt's other options, taken as by every Qt program.

Ports:
  The port list offers COM1 to COM4, then the serial devices present (USB adapters such as
  ttyUSB0 and ttyACM0, and built-in ports with hardware behind them); a device path, such as a
  /dev/serial/by-id name or a pseudo-terminal, can be typed into it. Opening a port needs read
  and write access to its device: on Debian, membership of the dialout group.

Environment:
  TRELVO_COM1 to TRELVO_COM4
                      the devices of the ports COM1 to COM4 (TRELVO_COM1=/dev/ttyUSB0 for a USB
                      serial adapter); without them, /dev/ttyS0 to /dev/ttyS3.

Files:
  $XDG_CONFIG_HOME/trelvo/trelvo.conf, else ~/.config/trelvo/trelvo.conf
                      the port, page, export folder and window position of the last run.
  $XDG_STATE_HOME/trelvo/session-*.log, else ~/.local/state/trelvo/session-*.log
                      the log of each session, named by its start and the instrument's serial
                      number; the newest 200 are kept.

Signals:
  SIGTERM, SIGINT and SIGHUP end the program as closing its window does: the session end goes
  out on the line, the port is closed and its lock file removed.
)";

}  // namespace

int main(int argc, char** argv)
{
    // Before anything opens a file or a device, so that none of them can become a standard descriptor.
    OpenMissingStandardStreams();
    // Read before the application object exists, so that they work without a display.
    std::optional<std::string> port;
    // Options this loop does not know, such as Qt's -platform, are passed over and left in argv
    // for QApplication.
    for (int i = 1; i < argc; ++i) {
        // Options act in the order given: "--help --version" prints only the help, and an empty
        // --port before --help ends with status 2 first.
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(Help, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            std::puts("trelvo " TRELVO_VERSION);
            return 0;
        }
        const std::string_view option = argv[i];
        if (option == "--port" || option.starts_with("--port=")) {
            // "--port ttyUSB0" takes the next argument, "--port=ttyUSB0" the text after the seven
            // characters of "--port="; "--port" as the last argument, or "--port=" alone, gives an
            // empty name. A later --port replaces an earlier one.
            port = option == "--port" ? (i + 1 < argc ? argv[++i] : "") : std::string(option.substr(7));
            if (port->empty()) {
                std::fputs("trelvo: --port needs a port name\nTry 'trelvo --help' for the options.\n", stderr);
                return 2;
            }
        }
    }

    QApplication application(argc, argv);
    TFCore FCore;
    // Declared after the window, so it is destroyed before the window is.
    const TStopSignals stopSignals;
    FCore.show();
    if (port) {
        // Opened once the window is up, as a click on Open would open it.
        FCore.CBPort->setCurrentText(QString::fromStdString(*port));
        // A zero-delay timer runs BPortClick from the event loop, after show has taken effect.
        QTimer::singleShot(0, &FCore, &TFCore::BPortClick);
    }
    application.exec();
    // The event loop's own result is not passed on; the program ends with status 0.
    return 0;
}
