/*
 * Opens a pseudo-terminal in raw mode at 19200 baud and remembers the path of its terminal side,
 * so another program can open that path as if it were a serial port. The object owns the master
 * descriptor: moves pass it on, and Close and the destructor release it. OpenRawTerminal opens a
 * path with the same raw settings.
 */
#include "sim/PseudoTerminal.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace trelvo::sim {

namespace {

// Every byte value passes unchanged in both directions: no echo, no line editing, no translation.
bool MakeRaw(int fd)
{
    termios mode{};
    if (tcgetattr(fd, &mode) != 0)
        return false;
    cfmakeraw(&mode);
    mode.c_cflag |= CLOCAL | CREAD;
    // A read waits until at least one byte arrives, with no timer.
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    cfsetispeed(&mode, B19200);
    cfsetospeed(&mode, B19200);
    return tcsetattr(fd, TCSANOW, &mode) == 0;
}

}  // namespace

TPseudoTerminal::~TPseudoTerminal()
{
    Close();
}

// The source is left with -1, so its destructor closes nothing.
TPseudoTerminal::TPseudoTerminal(TPseudoTerminal&& other) noexcept
    : MasterFd(std::exchange(other.MasterFd, -1)), TerminalPath(std::move(other.TerminalPath))
{
}

TPseudoTerminal& TPseudoTerminal::operator=(TPseudoTerminal&& other) noexcept
{
    if (this != &other) {
        // Closes the descriptor held until now before taking the other's, so it is not leaked.
        Close();
        MasterFd = std::exchange(other.MasterFd, -1);
        TerminalPath = std::move(other.TerminalPath);
    }
    return *this;
}

bool TPseudoTerminal::Open(std::string& error)
{
    // Calling Open again first releases the earlier terminal.
    Close();
    const auto fail = [&](const char* what) {
        error = std::string(what) + ": " + std::strerror(errno);
        // On any failed step the master is closed and the path is cleared, so a failed Open leaves
        // the object as a closed one.
        Close();
        return false;
    };
    MasterFd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (MasterFd < 0)
        return fail("cannot open a pseudo-terminal");
    char name[256] = {};
    if (grantpt(MasterFd) != 0 || unlockpt(MasterFd) != 0 || ptsname_r(MasterFd, name, sizeof name) != 0)
        return fail("cannot set up the pseudo-terminal");
    // On Linux the master's mode calls reach the terminal side, which need not be open for them.
    if (!MakeRaw(MasterFd))
        return fail("cannot set the terminal mode");
    TerminalPath = name;
    return true;
}

void TPseudoTerminal::Close()
{
    if (MasterFd >= 0)
        close(MasterFd);
    MasterFd = -1;
    TerminalPath.clear();
}

int OpenRawTerminal(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!MakeRaw(fd)) {
        // errno is saved across close, which may change it, so the caller sees why the mode could
        // not be set.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace trelvo::sim
