/*
 * Runs a function in a forked child that drops to nobody and nogroup when root, and returns the
 * text it produced through a pipe.
 */
#include "Unprivileged.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

std::string AsOrdinaryUser(const std::function<std::string()>& run)
{
    int result[2];
    if (pipe2(result, O_CLOEXEC) != 0)
        return "no pipe to the child";
    const pid_t child = fork();
    if (child == 0) {
        close(result[0]);
        std::string text = "the child cannot become nobody";
        // Without root the child runs as itself; under root it runs `run` only when all three
        // drops succeed, else it sends the default text.
        if (geteuid() != 0 || (setgroups(0, nullptr) == 0 && setgid(NogroupGid) == 0 && setuid(NobodyUid) == 0))
            text = run();
        [[maybe_unused]] const ssize_t written = write(result[1], text.data(), text.size());
        _exit(0);
    }
    close(result[1]);
    std::string text;
    char buffer[512];
    ssize_t count = 0;
    while ((count = read(result[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(count));
    close(result[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status))
        return "the child did not finish";
    return text;
}
