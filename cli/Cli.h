// trelvo-cli: the command-line front end, for scripted and batch service of one or many instruments.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

// Exit statuses; with several ports the worst (the highest) of theirs.
namespace ExitStatus {
constexpr int Done = 0;
constexpr int InstrumentFailed = 1;  // a transaction failed; the reason is printed
constexpr int Usage = 2;             // a bad command line, value or file; nothing was sent
constexpr int PortFailed = 3;        // the port could not be opened; the reason is printed
constexpr int NothingToExport = 4;   // archive --export found no page with values; no file was written
constexpr int Stopped = 130;         // stopped by a signal (Ctrl-C) at a safe point; the sessions were ended
constexpr int OutputClosed = 141;    // stopped because standard output's reader went away (a closed pipe), as
                                     // a shell reports a program that SIGPIPE ended; the sessions were ended
}  // namespace ExitStatus

// Asks every port to stop at its next safe point: between two readings or two archive pages, never inside a
// write. `status` (Stopped or OutputClosed) is the exit status the stopped ports report; the first request
// decides it. The request lasts until the run under way has ended. Safe to call from a signal handler.
void StopAllPorts(int status);

// Output written straight to a descriptor, each piece in one write, so that a record (one line) is never
// split. A reader that went away (a closed pipe: EPIPE, with SIGPIPE ignored) asks every port to stop with
// OutputClosed, so that the sessions still end on the line and the locks are released.
class TDescriptorOutput : public std::streambuf {
public:
    explicit TDescriptorOutput(int descriptor) : Descriptor(descriptor) {}

protected:
    std::streamsize xsputn(const char* text, std::streamsize size) override;
    int_type overflow(int_type c) override;

private:
    int Descriptor;
};

// Runs one command line (without the program name). Records go to `out`, diagnostics to `err`; the progress
// line goes to `err` only when `progress` is set (the program sets it when standard error is a terminal).
int RunCommandLine(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err, bool progress);
