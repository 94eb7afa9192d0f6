// The far end of a simulated serial line: a pseudo-terminal pair that passes every byte value unchanged.
//
// The master is the line's far end; Path() names the terminal side, the device a serial program opens.
// Used by the simulator, the tests and the benchmark alike.
#pragma once

#include <string>

namespace trelvo::sim {

class TPseudoTerminal {
public:
    TPseudoTerminal() = default;
    ~TPseudoTerminal();
    TPseudoTerminal(TPseudoTerminal&& other) noexcept;
    TPseudoTerminal& operator=(TPseudoTerminal&& other) noexcept;
    TPseudoTerminal(const TPseudoTerminal&) = delete;
    TPseudoTerminal& operator=(const TPseudoTerminal&) = delete;

    // Opens a fresh pair, raw at 19200 baud, without opening the terminal side. False, with error
    // saying why, when it cannot; the object is then closed.
    bool Open(std::string& error);
    // Closes the master: whoever holds the terminal side sees a hang-up, and the device disappears
    // once the last of them has closed it.
    void Close();

    bool IsOpen() const { return MasterFd >= 0; }
    int Master() const { return MasterFd; }
    const std::string& Path() const { return TerminalPath; }

private:
    int MasterFd = -1;
    std::string TerminalPath;
};

// Opens a terminal device for reading and writing, raw, as a serial program does: reads wait for at
// least one byte. Returns the descriptor (close-on-exec), or -1 with errno set.
int OpenRawTerminal(const std::string& path);

}  // namespace trelvo::sim
