// One port's run, on a thread of its own: its port, link, trace, records, progress and the stop request.
#pragma once

#include "cli/CommandLine.h"
#include "cli/RecordWriter.h"
#include "protocol/InstrumentLink.h"
#include "service/DeviceWorkflows.h"
#include "service/PartProfiles.h"
#include "service/RecordStore.h"
#include "service/ServiceRecorder.h"
#include "service/SessionRecording.h"
#include "service/SettingsRecord.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

// A command's failure on one port: its exit status and the reason.
struct TPortError {
    int Status;
    std::string Reason;
};

// Standard error, shared by every port: diagnostics, one a line, and on a terminal one progress line with
// every port's share ("COM1 3/8 pages  COM2 5/8 pages"), redrawn in place. A diagnostic clears the progress
// line, takes a line of its own, and the progress line comes back below it.
class TDiagnostics {
public:
    TDiagnostics(std::ostream& err, bool progress, const std::vector<std::string>& ports);

    void Say(const std::string& port, const std::string& text);
    // The port's share ("3/8 pages"); the empty text takes it off the line.
    void Progress(std::size_t port, const std::string& share);
    // Takes the progress line off the terminal.
    void Finish();

private:
    void Draw(const std::string& line);
    std::string Line() const;

    std::ostream& Err;
    const bool ShowsProgress;
    std::mutex Lock;
    std::vector<std::string> Ports;
    std::vector<std::string> Shares;
    std::size_t Width = 0;  // of the progress line on the terminal
};

// Ends the stop request once every port of the run it stopped has stopped, so that a later run in the same
// process starts afresh.
void EndStopRequest();

class TPortRun {
public:
    // The port's session is recorded at `records`.
    TPortRun(const TCommandLine& line, const TRecordsLocation& records, std::size_t index, TRecordWriter& out,
             TDiagnostics& diagnostics);
    ~TPortRun();
    TPortRun(const TPortRun&) = delete;
    TPortRun& operator=(const TPortRun&) = delete;

    // Opens the port and the session, runs the command, ends the session and writes the status record.
    // Returns the port's exit status.
    int Run();

    // For the commands.
    const TCommandLine& Line;
    const std::string PortName;
    TRecordWriter& Out;
    TInstrumentLink Link;
    TIdentity Identity;
    const TPartProfile* Profile = nullptr;  // set once the session opened

    // The port's first record: the identity as read, or every field empty when no session opened.
    void WriteIdentity();
    void Say(const std::string& text);
    void Progress(int done, int total, const char* unit);
    // Throws TPortError at a safe point once StopAllPorts was called.
    static void StopIfAsked();
    // What the workflows ask between two exchanges of a long read.
    static TStopRequest StopRequest();
    // Throws TPortError with `what` and the failed step when the task failed.
    static void Check(const std::string& what, const TTaskResult& result);

private:
    void Session();
    void OpenTrace();

    const std::size_t Index;
    bool IdentityWritten = false;
    bool SessionOpen = false;
    TDiagnostics& Diagnostics;
    std::string TracePath;
    std::FILE* TraceFile = nullptr;
    // Whether the records' failure was said: once a port, by the recorder's thread alone.
    bool RecordsFailureSaid = false;
    // Made before the session opens and gone after it ended, with every record stored or spooled.
    TServiceRecorder Recorder;
    std::unique_ptr<TSessionRecording> Recording;
};
