#include "serial/StandardStreams.h"

#include <cerrno>
#include <cstdlib>

#include <fcntl.h>
#include <unistd.h>

void OpenMissingStandardStreams()
{
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is taken, and every lower one is already in use: this is `descriptor`.
        const int standIn = open("/dev/null", O_RDONLY);
        // Without it any later open could become this descriptor; nothing is safe to do then.
        if (standIn != descriptor)
            std::_Exit(127);
    }
}
