// A session's service records, kept beside its link: while one is attached to a link, the device workflows
// run over that link record what they did (each result, and each failure with its reason), so that both
// front ends record alike and in one place. A front end attaches one before StartSession; the session's
// start opens the recorder's session and its end closes it.
#pragma once

#include "protocol/InstrumentLink.h"
#include "service/ServiceRecorder.h"
#include "service/ServiceRecords.h"

#include <QString>

#include <map>
#include <optional>
#include <span>
#include <string>

class TSessionRecording {
public:
    // `frontEnd` is "window" or "cli", `port` the port as the technician named it.
    TSessionRecording(TInstrumentLink& link, TServiceRecorder& recorder, QString frontEnd, QString port);
    // Detaches; a session still open is ended in the records.
    ~TSessionRecording();
    TSessionRecording(const TSessionRecording&) = delete;
    TSessionRecording& operator=(const TSessionRecording&) = delete;

    // For the workflows.
    void Started(const TIdentity& identity);
    void Ended();
    void IdentityRead(const TIdentity& identity);
    void IdentityWritten(const TIdentity& identity);
    void SettingsRead(const TSettings& settings);
    void SettingsWritten(const TSettings& settings);
    void TableRead(const TTableLocation& place, const TTableValues& table);
    void TableWritten(const TTableLocation& place, const TTableValues& table);
    void TableVerified(const TTableLocation& place, const TTableValues& expected, const TTableValues& found);
    void PageRead(int page, std::span<const std::uint16_t> values);
    void Point(const TReferencePoint& point);
    void Failed(const QString& operation, const std::string& reason);

private:
    TInstrumentLink& Link;
    TServiceRecorder& Recorder;
    const QString FrontEnd;
    const QString Port;
    bool Open = false;
    // What the instrument holds as the session last read or wrote it: the "before" of the next write.
    std::optional<TIdentity> Identity;
    std::optional<TSettings> Settings;
    std::map<TTableLocation, TTableValues> Tables;
};

// The recording attached to `link`, none when the link's session is not recorded.
TSessionRecording* RecordingOf(const TInstrumentLink& link);

// A reference point stored to the table being built (the window's "Store" from its readings, with the gap
// it was added at), recorded in the link's session when it is recorded.
void RecordReferencePoint(const TInstrumentLink& link, const TReferencePoint& point);
