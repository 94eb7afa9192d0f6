// The service records of the window's sessions: one recorder a session, begun before the session starts
// and ended after it ended, and "Records..." in the event log's menu.
#include "service/SessionRecording.h"
#include "window/Core.h"
#include "window/RecordsView.h"
#include "window/WindowMemory.h"

#include <QMetaObject>

void TFCore::BeginRecording(const QString& port)
{
    EndRecording();
    TRecordsLocation location;
    try {
        location = WindowRecordsLocation();
    } catch (const TRecordsError& error) {
        LogMessage(QStringLiteral("> records not saved: ") + QString::fromUtf8(error.what()));
        return;
    }
    auto said = std::make_shared<bool>(false);
    // Said from the recorder's thread: the log is written on the window's, once a session.
    Recorder = std::make_unique<TServiceRecorder>(location, [this, said](const QString& reason) {
        QMetaObject::invokeMethod(this, [this, said, reason] {
            if (!std::exchange(*said, true))
                LogMessage(QStringLiteral("> records not saved: ") + reason);
        }, Qt::QueuedConnection);
    });
    Recording = std::make_unique<TSessionRecording>(*this, *Recorder, QStringLiteral("window"), port);
}

void TFCore::EndRecording()
{
    // The recording first: a session still open in it (a device gone) is ended in the records.
    Recording.reset();
    Recorder.reset();
}

void TFCore::RecordStoredPoint(const TTableEntry& entry)
{
    if (!StoredPoint || StoredPoint->Code != entry.Code)
        return;
    StoredPoint->Gap = entry.Gap;
    RecordReferencePoint(*this, *std::exchange(StoredPoint, std::nullopt));
    // The next point begins a list of its own.
    PointsFiltered = false;
}

void TFCore::ShowRecords()
{
    if (!RecordsView)
        RecordsView = new TRecordsView(this);
    try {
        RecordsView->ShowInstrument(WindowRecordsLocation(), LastSerial);
    } catch (const TRecordsError& error) {
        ShowError(QString::fromUtf8(error.what()));
    }
}
