/*
 * Runs one port's session on its own thread and shares standard error, progress and the stop
 * request among all ports. StopAllPorts sets a process-wide status that StopIfAsked and
 * StopRequest read at safe points, and EndStopRequest clears it for a later run. TDiagnostics
 * serializes every port's writes under one mutex and redraws a single progress line from each
 * port's share. Run calls Session, which creates the port, opens the trace when asked, opens the
 * port and the session, keeps the identity and profile, then hands over to RunCommand. Run then
 * turns any exception into an exit status, closes the session, port and trace, and writes the
 * identity record if still due and then the status record.
 */
#include "cli/PortRun.h"

#include "cli/Commands.h"
#include "serial/OutputFile.h"
#include "serial/PrintableText.h"
#include "serial/TraceFormat.h"
#include "service/Formats.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include <unistd.h>

namespace {

// The exit status that stops every port at its next safe point, 0 while none is asked; set from a signal
// handler, so lock-free.
std::atomic<int> StopStatus{0};
static_assert(std::atomic<int>::is_always_lock_free);

}  // namespace

void StopAllPorts(int status)
{
    int none = 0;
    // The status is stored only while the value is still 0, so the first request wins: Stopped
    // followed by OutputClosed keeps Stopped.
    StopStatus.compare_exchange_strong(none, status);
}

void EndStopRequest()
{
    StopStatus = 0;
}

TDiagnostics::TDiagnostics(std::ostream& err, bool progress, const std::vector<std::string>& ports)
    : Err(err), ShowsProgress(progress), Ports(ports), Shares(ports.size())
{
}

void TDiagnostics::Say(const std::string& port, const std::string& text)
{
    const std::lock_guard<std::mutex> guard(Lock);
    // A drawn progress line is cleared first so the diagnostic starts at the left edge; Line()
    // then redraws it below.
    if (Width > 0)
        Draw({});
    Err << PrintableText(port + ": " + text) << "\n" << std::flush;
    Draw(Line());
}

void TDiagnostics::Progress(std::size_t port, const std::string& share)
{
    if (!ShowsProgress)
        return;
    const std::lock_guard<std::mutex> guard(Lock);
    // Shares is sized to the port list in the constructor, so `port` must be an index into that
    // list.
    Shares[port] = share;
    Draw(Line());
}

void TDiagnostics::Finish()
{
    const std::lock_guard<std::mutex> guard(Lock);
    Draw({});
}

std::string TDiagnostics::Line() const
{
    std::string line;
    for (std::size_t i = 0; i < Ports.size(); ++i) {
        // Ports with no share are left out, and shares are joined by two spaces, as in "COM1 3/8
        // pages  COM2 5/8 pages".
        if (!Shares[i].empty())
            line += (line.empty() ? "" : "  ") + PrintableText(Ports[i]) + " " + Shares[i];
    }
    return line;
}

// Overwrites the line drawn before; the empty line clears it and leaves the cursor at its start.
void TDiagnostics::Draw(const std::string& line)
{
    // Nothing is written when progress is off, or when asked to clear a line that was never drawn.
    if (!ShowsProgress || (line.empty() && Width == 0))
        return;
    // Pads with spaces up to the previous width so a shorter line hides the old tail: after a
    // 16-character line, drawing "COM1 done" (9) adds 7 spaces.
    Err << "\r" << line << std::string(Width > line.size() ? Width - line.size() : 0, ' ') << (line.empty() ? "\r" : "")
        << std::flush;
    Width = line.size();
}

TPortRun::TPortRun(const TCommandLine& line, const TRecordsLocation& records, std::size_t index, TRecordWriter& out,
                   TDiagnostics& diagnostics)
    : Line(line), PortName(line.Ports[index]), Out(out), Index(index), Diagnostics(diagnostics),
      Recorder(records, [this](const QString& reason) {
          // Beside the run's own diagnostics: the records do not change how the run went.
          if (!std::exchange(RecordsFailureSaid, true))
              Diagnostics.Say("trelvo-cli: " + PortName, "records not saved: " + reason.toStdString());
      })
{
}

TPortRun::~TPortRun()
{
    if (TraceFile)
        std::fclose(TraceFile);
}

int TPortRun::Run()
{
    int status = ExitStatus::Done;
    std::string reason = "done";
    try {
        Session();
    } catch (const TPortError& error) {
        status = error.Status;
        reason = error.Reason;
    } catch (const TUsageError& error) {
        status = ExitStatus::Usage;
        reason = error.Message;
    } catch (const TConversionError& error) {  // a value that does not fit with what the instrument holds
        status = ExitStatus::Usage;
        reason = error.what();
    } catch (const std::exception& error) {
        status = ExitStatus::InstrumentFailed;
        reason = error.what();
    }
    // A session that did not start was ended by its start.
    if (SessionOpen)
        EndSession(Link, TCloseForm::Raw);
    // Also reached when the session never started, for instance when StartSession failed after the
    // port opened.
    if (Link.Port && Link.Port->IsOpen)
        Link.Port->Close();
    // The empty share takes this port off the progress line.
    Diagnostics.Progress(Index, {});
    // A trace with bytes missing is no record of the session: the run failed, whatever the instrument did.
    if (TraceFile) {
        const bool written = !std::ferror(TraceFile);
        // ferror catches fwrite failures from the observer, which are not checked where they
        // happen, and fclose catches the final flush. The exchange leaves nullptr so the
        // destructor does not close the file again.
        if (std::fclose(std::exchange(TraceFile, nullptr)) != 0 || !written) {
            const std::string lost = "cannot write the trace file " + TracePath;
            // When the run had otherwise succeeded, the trace failure becomes the only reason;
            // otherwise it is appended after the first one.
            reason = status == ExitStatus::Done ? lost : reason + "; " + lost;
            // Raises the status to at least InstrumentFailed and keeps a larger one already set.
            status = std::max(status, static_cast<int>(ExitStatus::InstrumentFailed));
        }
    }
    if (status != ExitStatus::Done)
        Say(reason);
    // Covers runs that failed before the command wrote the identity, such as a port that would not
    // open, so the port's output still has an identity record before its status.
    if (!IdentityWritten)
        WriteIdentity();
    Out.Write("status", {{"status", status}, {"reason", reason}});
    return status;
}

void TPortRun::WriteIdentity()
{
    IdentityWritten = true;
    // Profile is still null when no session opened; every field is then written as none, an empty
    // TSV field or JSON null.
    if (!Profile) {
        Out.Write("identity", {{"part", {}}, {"code", {}}, {"year", {}}, {"month", {}}, {"serial", {}}});
        return;
    }
    Out.Write("identity", {{"part", std::string(ProfileAt(PartIndex(Identity.PartCode)).Item)},
                           {"code", Identity.PartCode},
                           {"year", Identity.ProdYear},
                           {"month", Identity.ProdMonth},
                           {"serial", Identity.SerialNo}});
}

void TPortRun::Say(const std::string& text)
{
    Diagnostics.Say(PortName, text);
}

void TPortRun::Progress(int done, int total, const char* unit)
{
    Diagnostics.Progress(Index, std::to_string(done) + "/" + std::to_string(total) + " " + unit);
}

void TPortRun::StopIfAsked()
{
    // Reads the shared status once so both tests see the same value.
    const int status = StopStatus;
    if (status == ExitStatus::OutputClosed)
        throw TPortError{status, "stopped: standard output was closed"};
    if (status != 0)
        throw TPortError{status, "stopped"};
}

TStopRequest TPortRun::StopRequest()
{
    // The lambda captures nothing, so it stays valid beyond this run and reads the current status
    // on each call.
    return [] { return StopStatus != 0; };
}

void TPortRun::Check(const std::string& what, const TTaskResult& result)
{
    if (!result.Ok)
        throw TPortError{ExitStatus::InstrumentFailed, what + ": " + result.Reason()};
}

void TPortRun::OpenTrace()
{
    // With more than one port, each gets its own file, the --trace path plus a suffix from
    // PortFileName; a single port uses the path as given.
    TracePath = Line.Ports.size() > 1 ? Line.Trace + "." + PortFileName(PortName) : Line.Trace;
    std::string failure;
    const int descriptor = OpenOutputFile(TracePath, failure);
    // Failing to create the trace ends the run with the usage status before the port is opened.
    if (descriptor < 0)
        throw TUsageError{"cannot create the trace file " + TracePath + ": " + failure};
    TraceFile = fdopen(descriptor, "w");
    if (!TraceFile) {
        // No FILE owns the descriptor when fdopen fails, so it is closed here.
        close(descriptor);
        throw TUsageError{"cannot create the trace file " + TracePath};
    }
    const auto start = std::chrono::steady_clock::now();
    // Each byte becomes one trace line stamped in microseconds since the trace was opened.
    Link.Port->SetObserver([this, start](TByteDirection direction, std::uint8_t byte, auto at) {
        const std::string line =
            FormatTraceLine(direction, byte, std::chrono::duration_cast<std::chrono::microseconds>(at - start));
        std::fwrite(line.data(), 1, line.size(), TraceFile);
    });
}

void TPortRun::Session()
{
    // Created first because OpenTrace installs its observer on this port.
    Link.Port = std::make_unique<TCommPort>();
    if (!Line.Trace.empty())
        OpenTrace();
    // The observer, when a trace is asked for, is already in place when the port opens.
    if (!Link.Port->Open(PortName, LinkBaud, LinkQueueSize))
        throw TPortError{ExitStatus::PortFailed, "Failed to open port: " + PortName + " (" + Link.Port->ErrorText() + ")"};
    Recording = std::make_unique<TSessionRecording>(Link, Recorder, QStringLiteral("cli"), QString::fromStdString(PortName));
    const TSessionStart start = StartSession(Link);
    Check("OpenSession error", start);
    // Set only after Check passes, so Run ends only a session that actually started.
    SessionOpen = true;
    Identity = start.Identity;
    // The window applies the profile of the part it shows when the session opens.
    Profile = &ProfileAt(PartIndex(Identity.PartCode));
    RunCommand(*this);
}
