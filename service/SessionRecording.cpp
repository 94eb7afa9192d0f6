/*
 * Keeps a process-wide map from each link to the recording attached to it, guarded by a mutex, so
 * workflow code that holds only a link can find where to record. Construction attaches and
 * destruction ends any open session and detaches. Started opens the recorder's session and forgets
 * the identity, settings and tables remembered from before. Each later read or write records an
 * event and updates that memory, so a write's "before" is the value last read or written at that
 * place in the same session, or none.
 */
#include "service/SessionRecording.h"

#include "serial/Commport.h"

#include <mutex>
#include <utility>

namespace {

// Every port's run may attach its recording from a thread of its own.
std::mutex AttachedLock;
// Keyed by the link's address; the constructor adds the entry and the destructor erases it.
std::map<const TInstrumentLink*, TSessionRecording*> Attached;

}  // namespace

TSessionRecording::TSessionRecording(TInstrumentLink& link, TServiceRecorder& recorder, QString frontEnd, QString port)
    : Link(link), Recorder(recorder), FrontEnd(std::move(frontEnd)), Port(std::move(port))
{
    const std::lock_guard guard(AttachedLock);
    Attached[&Link] = this;
}

TSessionRecording::~TSessionRecording()
{
    // Ended runs before detaching, so the recorder's session is closed even when the workflow
    // never reported an end.
    Ended();
    const std::lock_guard guard(AttachedLock);
    Attached.erase(&Link);
}

void TSessionRecording::Started(const TIdentity& identity)
{
    // The recorder's session is opened before any record goes out, and the memory is cleared so a
    // first write here gets no "before" from an earlier session.
    Recorder.BeginSession(FrontEnd, Port, QString::fromStdString(TCommPort::DevicePath(Port.toStdString())));
    Open = true;
    Identity.reset();
    Settings.reset();
    Tables.clear();
    IdentityRead(identity);
}

void TSessionRecording::Ended()
{
    // std::exchange clears Open and returns its old value, so EndSession runs at most once per
    // Started however often Ended is called, the destructor included.
    if (std::exchange(Open, false))
        Recorder.EndSession();
}

void TSessionRecording::IdentityRead(const TIdentity& identity)
{
    Identity = identity;
    Recorder.Record(TIdentityReadEvent{identity});
}

void TSessionRecording::IdentityWritten(const TIdentity& identity)
{
    // std::exchange yields the remembered identity as Before (empty if none was read or written)
    // and stores the new one. Example: read A, write B gives Before A; a later write C gives
    // Before B.
    Recorder.Record(TIdentityWritten{std::exchange(Identity, identity), identity});
}

void TSessionRecording::SettingsRead(const TSettings& settings)
{
    Settings = settings;
    Recorder.Record(TSettingsReadEvent{settings});
}

void TSessionRecording::SettingsWritten(const TSettings& settings)
{
    Recorder.Record(TSettingsWritten{std::exchange(Settings, settings), settings});
}

void TSessionRecording::TableRead(const TTableLocation& place, const TTableValues& table)
{
    Tables[place] = table;
    Recorder.Record(TTableReadEvent{place, table});
}

void TSessionRecording::TableWritten(const TTableLocation& place, const TTableValues& table)
{
    std::optional<TTableValues> before;
    // A place not read or written earlier in this session gives no Before.
    if (const auto known = Tables.find(place); known != Tables.end())
        before = known->second;
    Tables[place] = table;
    Recorder.Record(TTableWritten{place, std::move(before), table});
}

void TSessionRecording::TableVerified(const TTableLocation& place, const TTableValues& expected,
                                      const TTableValues& found)
{
    Recorder.Record(TTableVerified{place, expected, found});
}

void TSessionRecording::PageRead(int page, std::span<const std::uint16_t> values)
{
    Recorder.Record(TArchivePageRead{page, {values.begin(), values.end()}});
}

void TSessionRecording::Point(const TReferencePoint& point)
{
    Recorder.Record(point);
}

void TSessionRecording::Failed(const QString& operation, const std::string& reason)
{
    Recorder.Record(TFailure{operation, QString::fromStdString(reason)});
}

TSessionRecording* RecordingOf(const TInstrumentLink& link)
{
    const std::lock_guard guard(AttachedLock);
    const auto found = Attached.find(&link);
    // Null when nothing is attached, so callers must check before use.
    return found == Attached.end() ? nullptr : found->second;
}

void RecordReferencePoint(const TInstrumentLink& link, const TReferencePoint& point)
{
    if (TSessionRecording* recording = RecordingOf(link))
        recording->Point(point);
}
