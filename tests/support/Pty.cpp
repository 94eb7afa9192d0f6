/*
 * Wraps a raw pseudo-terminal whose master the test writes and reads directly; construction throws
 * with the opener's error text.
 */
#include "tests/support/Pty.h"

#include <poll.h>
#include <stdexcept>
#include <unistd.h>

TPty::TPty()
{
    std::string error;
    if (!Line.Open(error))
        throw std::runtime_error(error);
}

void TPty::Write(const std::vector<std::uint8_t>& bytes)
{
    // An empty write is skipped, and a short write counts as a failure.
    if (!bytes.empty() && write(Line.Master(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("cannot write to the pseudo-terminal");
}

std::vector<std::uint8_t> TPty::Read(int waitMs)
{
    std::vector<std::uint8_t> bytes;
    pollfd pending{Line.Master(), POLLIN, 0};
    // Each chunk restarts the wait, so reading stops only after waitMs without data; nothing
    // arriving gives an empty result.
    while (poll(&pending, 1, waitMs) == 1 && (pending.revents & POLLIN)) {
        std::uint8_t buffer[256];
        const ssize_t count = read(Line.Master(), buffer, sizeof buffer);
        if (count <= 0)
            break;
        bytes.insert(bytes.end(), buffer, buffer + count);
    }
    return bytes;
}
