// The project's programs run as a user runs them: command line, standard output and error, exit status.
#pragma once

#include "tests/support/System.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// A program of this build: the test programs live in <build>/tests, the others in <build>/<folder>.
std::string BuiltProgram(const std::string& folder, const std::string& name);
std::string SimulatorProgram();
std::string CommandLineProgram();

enum class TRunAs { Us, OrdinaryUser };

// One run of a program with its standard output and error caught; killed when the object goes.
class TProgram {
public:
    // `environment`: NAME=VALUE entries in place of (or beside) this process's own. Run as an ordinary user by
    // root, the program runs from a copy in a folder of its own, since that user may not be able to reach the
    // build folder (a checkout in /root), and in the root folder.
    TProgram(const std::string& program, const std::vector<std::string>& arguments, TRunAs runAs = TRunAs::Us,
             const std::vector<std::string>& environment = {});
    ~TProgram();
    TProgram(const TProgram&) = delete;
    TProgram& operator=(const TProgram&) = delete;

    bool Started() const { return Pid > 0; }
    pid_t Id() const { return Pid; }

    // The first line of standard output, waiting at most a few seconds for it.
    std::string FirstLine();

    // Sends the signal (none: lets the program end by itself) and returns the exit status, -1 for anything else.
    // A program that has not ended ten seconds later is killed: a hang fails the test instead of holding it up.
    int Finish(int signal = 0);

    std::string StandardOutput;
    std::string StandardError;

private:
    std::unique_ptr<TTempFolder> ProgramCopy;
    pid_t Pid = -1;
    int Out = -1;
    int Err = -1;
};

// A trace line "SECONDS.MICROSECONDS D XX" as "DXX"; empty when the line has another form.
std::string TraceItem(const std::string& line);
