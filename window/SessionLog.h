// The session log: every message of the event log with its clock time, kept whole for as long as the window
// is open (the event log itself shows only its last rows), and each session's part of it written to a file
// as it happens, so that what a technician did with an instrument can be looked up afterwards.
#pragma once

#include "window/TextDialog.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>


struct TLogEntry {
    QDateTime At;
    QString Text;

    // "2026-12-13 01:05:12  + Port open: COM1"
    QString Line() const;
};

class TSessionLog : public QObject {
    Q_OBJECT

public:
    // The session files of the newest sessions are kept, the older ones deleted when a session begins.
    static constexpr int FilesKept = 200;

    // $XDG_STATE_HOME/trelvo, else ~/.local/state/trelvo: where the simulator keeps its instrument too.
    static QString Folder();

    ~TSessionLog() override;

    // Adds a message at the current time; during a session it goes to the session's file too. The first
    // time the file cannot be written, the reason is returned for the log; the session goes on without it.
    std::optional<QString> Add(const QString& text);

    // A session begins with its first message, which Add brings next; one still running ends first.
    void BeginSession();
    // The instrument's serial number names the session's file once it is known.
    void NameInstrument(int serialNo);
    void EndSession();
    bool InSession() const { return Session; }
    // The session's file, empty outside a session or when it could not be made.
    QString SessionPath() const { return Path; }

    const QList<TLogEntry>& Entries() const { return Log; }
    // The whole log, a line a message.
    QString Text() const;

signals:
    void Added(const TLogEntry& entry);

private:
    // Opens the session's file; the reason when it cannot be written.
    std::optional<QString> OpenFile();
    std::optional<QString> Write(const TLogEntry& entry);
    void DeleteOldFiles() const;
    // "session-2026-12-13T010512-0300", without the serial number while it is not known.
    QString FileName(int serialNo) const;
    // The file's path in the folder under a name no other file has.
    QString FreePath(int serialNo) const;

    QList<TLogEntry> Log;
    bool Session = false;
    QDateTime SessionStart;
    int SerialNo = -1;
    bool FileTried = false;
    // A failure is told once a session.
    bool FileFailed = false;
    int File = -1;
    QString Path;
};

// The whole session log in a window of its own, growing as messages come; "Save..." writes it to a file.
class TSessionLogView : public TTextDialog {
    Q_OBJECT

public:
    TSessionLogView(const TSessionLog& log, QWidget* parent);

private:
    void Append(const TLogEntry& entry);
    std::string SavedText() const override;

    const TSessionLog& Log;
};
