/*
 * Finds the project's built programs from this test program's own location, runs them as child
 * processes whose standard output and error come back through pipes, and parses trace lines. The
 * constructor forks and execs, as an ordinary user from a reachable copy when root asks for one.
 * FirstLine reads standard output a byte at a time, and Finish drains both pipes until each closes
 * and then reaps the child. The destructor kills and reaps any child that Finish has not reaped,
 * so each TProgram owns its process from start to end.
 */
#include "tests/support/Program.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// The running process's environment, copied into the child's below.
extern char** environ;

std::string BuiltProgram(const std::string& folder, const std::string& name)
{
    // /proc/self/exe is this test program, e.g. <build>/tests/x, so two parents up is <build> and
    // the result is <build>/sim/trelvo-sim.
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    return (self.parent_path().parent_path() / folder / name).string();
}

std::string SimulatorProgram()
{
    return BuiltProgram("sim", "trelvo-sim");
}

std::string CommandLineProgram()
{
    return BuiltProgram("cli", "trelvo-cli");
}

namespace {

// A copy of the program that anyone may run, in a folder anyone may enter; empty when it cannot be made.
std::string ReachableCopy(const std::string& program, TTempFolder& folder)
{
    namespace fs = std::filesystem;
    const std::string copy = folder.File(fs::path(program).filename());
    std::error_code error;
    // mkdtemp makes the folder 0700, so it is opened to 0755 for another user to enter.
    fs::permissions(folder.Path(), fs::perms(0755), error);
    // copy_file may report failure by its result, by the error code, or by both; any of them gives
    // an empty result.
    if (error || !fs::copy_file(program, copy, error) || error)
        return {};
    fs::permissions(copy, fs::perms(0755), error);
    return error ? std::string() : copy;
}

}  // namespace

TProgram::TProgram(const std::string& givenProgram, const std::vector<std::string>& arguments, TRunAs runAs,
                   const std::vector<std::string>& environment)
{
    // Only root has to drop to another user; any other user already is ordinary, so the program
    // runs from where it is.
    const bool asOrdinaryUser = runAs == TRunAs::OrdinaryUser && RunningAsRoot();
    std::string program = givenProgram;
    if (asOrdinaryUser) {
        // The copy's folder is held by the object and removed with it, after the destructor has
        // killed the child.
        ProgramCopy = std::make_unique<TTempFolder>();
        program = ReachableCopy(givenProgram, *ProgramCopy);
        // Returning here leaves Pid at -1, so Started() is false.
        if (program.empty())
            return;
    }
    int out[2];
    int err[2];
    // O_CLOEXEC closes these ends at execve; the copies that dup2 makes on descriptors 1 and 2 do
    // not keep the flag, so the program holds only those.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return;
    std::vector<char*> argv = {const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> variables = environment;
    for (char** variable = environ; *variable; ++variable) {
        const std::string_view entry(*variable);
        // The name keeps its '=', so "HOME=" does not match a given "HOMEDIR=x"; e.g. inherited
        // "HOME=/root" is dropped when "HOME=/tmp" is given.
        const std::string_view name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(environment.begin(), environment.end(), [&](const std::string& given) { return given.starts_with(name); }))
            variables.emplace_back(entry);
    }
    // The pointers point into `variables`, which lives until execve has copied them.
    std::vector<char*> envp;
    for (std::string& variable : variables)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    Pid = fork();
    // Any failure in the child before or at execve ends it with 127, which Finish returns as the
    // exit status.
    if (Pid == 0) {
        // chdir("/") gives the dropped program a working folder it can reach.
        if (dup2(out[1], STDOUT_FILENO) < 0 || dup2(err[1], STDERR_FILENO) < 0 ||
            (runAs == TRunAs::OrdinaryUser && (!BecomeOrdinaryUser() || chdir("/") != 0)))
            _exit(127);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent closes its write ends so that reads see end of file once the child and its copies
    // are gone.
    close(out[1]);
    close(err[1]);
    Out = out[0];
    Err = err[0];
}

TProgram::~TProgram()
{
    if (Pid > 0) {
        kill(Pid, SIGKILL);
        waitpid(Pid, nullptr, 0);
    }
    for (int fd : {Out, Err})
        if (fd >= 0)
            close(fd);
}

std::string TProgram::FirstLine()
{
    std::string line;
    // poll waits 100 ms at a time, so the deadline is checked often; on timeout the partial line
    // read so far is returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd ready{Out, POLLIN, 0};
        if (poll(&ready, 1, 100) <= 0)
            continue;
        char c = 0;
        // End of file, an error and the newline all end the line; the newline is not kept.
        if (read(Out, &c, 1) != 1 || c == '\n')
            break;
        line += c;
    }
    return line;
}

int TProgram::Finish(int signal)
{
    // Never kill(-1, ...): that would reach every process we may signal.
    if (Pid <= 0)
        return -1;
    if (signal)
        kill(Pid, signal);
    // Both outputs are read while the program runs, so that a full pipe never holds it up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool killed = false;
    // A drained pipe is marked by fd -1, which poll skips; the loop ends when both are.
    pollfd pipes[2] = {{Out, POLLIN, 0}, {Err, POLLIN, 0}};
    std::string* texts[2] = {&StandardOutput, &StandardError};
    while (pipes[0].fd >= 0 || pipes[1].fd >= 0) {
        // SIGKILL is sent once, ten seconds after Finish began; the loop then goes on until the
        // pipes close.
        if (!killed && std::chrono::steady_clock::now() > deadline) {
            kill(Pid, SIGKILL);
            killed = true;
        }
        if (poll(pipes, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (!pipes[i].revents)
                continue;
            char buffer[4096];
            // Zero (end of file, also after POLLHUP) or an error stops reading that pipe.
            const ssize_t n = read(pipes[i].fd, buffer, sizeof buffer);
            if (n > 0)
                texts[i]->append(buffer, static_cast<std::size_t>(n));
            else
                pipes[i].fd = -1;
        }
    }
    int status = 0;
    waitpid(Pid, &status, 0);
    Pid = -1;
    // A death by signal gives -1; e.g. a program ended by SIGTERM that does not catch it returns
    // -1, not 143.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A trace line "SECONDS.MICROSECONDS D XX" as "DXX"; empty when the line has another form.
std::string TraceItem(const std::string& line)
{
    const auto dot = line.find('.');
    // E.g. "  12.345678 > 1F": the dot is at 4, the size is 16 = 4 + 12, positions 11 and 13 are
    // spaces, 12 holds '>', and the result is ">1F".
    if (dot == std::string::npos || dot == 0 || line.size() != dot + 12 || line[dot + 7] != ' ' || line[dot + 9] != ' ')
        return {};
    const std::string seconds = line.substr(0, dot);
    // Leading spaces are allowed before the seconds, but at least one digit must follow them.
    const auto firstDigit = seconds.find_first_not_of(' ');
    if (firstDigit == std::string::npos || seconds.find_first_not_of("0123456789", firstDigit) != std::string::npos ||
        line.substr(dot + 1, 6).find_first_not_of("0123456789") != std::string::npos)
        return {};
    const char direction = line[dot + 8];
    const std::string byte = line.substr(dot + 10);
    // Only the two upper-case hexadecimal characters are taken; "1f" gives an empty result.
    if ((direction != '<' && direction != '>') || byte.find_first_not_of("0123456789ABCDEF") != std::string::npos)
        return {};
    return direction + byte;
}
