/*
 * Keeps every message in memory and, between BeginSession and EndSession, also appends each one to
 * a file of that session's own. The first Add of a session opens the file, after pruning old
 * session files, and each later Add writes one UTF-8 line to it. The first open or write failure
 * closes the file and is returned once; the session then goes on in memory only. TSessionLogView
 * replays the entries already held and then follows the Added signal.
 */
#include "window/SessionLog.h"

#include "serial/OutputFile.h"

#include <QDir>
#include <QFile>
#include <QPlainTextEdit>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

const QString FilePrefix = QStringLiteral("session-");
const QString FileSuffix = QStringLiteral(".log");

// The names begin with the session's start, so that their order is the sessions' order once the suffix is
// left out: "...T010512-0300" began before "...T010512-0300-2".
bool SessionOrder(const QString& one, const QString& other)
{
    // Comparing whole names would put "...-2.log" first, since '-' sorts before '.'; without the
    // suffix, the shorter name is a prefix of the longer one and sorts first.
    return one.chopped(FileSuffix.size()) < other.chopped(FileSuffix.size());
}

std::string Encoded(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

}  // namespace

QString TLogEntry::Line() const
{
    return At.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) + QStringLiteral("  ") + Text;
}

QString TSessionLog::Folder()
{
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    // A relative or empty setting is to be ignored, as for every XDG folder.
    if (!QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/state");
    return base + QStringLiteral("/trelvo");
}

TSessionLog::~TSessionLog()
{
    EndSession();
}

std::optional<QString> TSessionLog::Add(const QString& text)
{
    // The entry is kept and announced before any file work, so the in-memory log and its viewers
    // get it even when the file fails.
    const TLogEntry& entry = Log.emplace_back(TLogEntry{QDateTime::currentDateTime(), text});
    emit Added(entry);
    if (!Session || FileFailed)
        return std::nullopt;
    std::optional<QString> failure = FileTried ? std::nullopt : OpenFile();
    if (!failure && File >= 0)
        failure = Write(entry);
    if (failure) {
        // Later Adds skip the file, so the reason is returned only this once per session.
        FileFailed = true;
        if (File >= 0)
            ::close(File);
        File = -1;
    }
    return failure;
}

void TSessionLog::BeginSession()
{
    // FileTried is cleared so that the next Add opens a new file named after this SessionStart.
    // SerialNo -1 leaves the serial out of that name until NameInstrument gives it.
    EndSession();
    Session = true;
    SessionStart = QDateTime::currentDateTime();
    SerialNo = -1;
    FileTried = false;
    FileFailed = false;
}

void TSessionLog::NameInstrument(int serialNo)
{
    if (!Session || serialNo == SerialNo)
        return;
    SerialNo = serialNo;
    // Before the file opens, storing SerialNo is enough, because OpenFile names the file with it.
    if (File < 0)
        return;
    // The open file keeps being written under its new name; should the rename fail, under the one it has.
    const QString renamed = FreePath(serialNo);
    if (std::rename(Encoded(Path).c_str(), Encoded(renamed).c_str()) == 0)
        Path = renamed;
}

void TSessionLog::EndSession()
{
    if (File >= 0)
        ::close(File);
    File = -1;
    Path.clear();
    Session = false;
}

QString TSessionLog::Text() const
{
    QString text;
    for (const TLogEntry& entry : Log)
        text += entry.Line() + QLatin1Char('\n');
    return text;
}

QString TSessionLog::FreePath(int serialNo) const
{
    // Two sessions begun within a second get names of their own.
    const QString base = QDir(Folder()).filePath(FileName(serialNo));
    QString path = base + FileSuffix;
    for (int n = 2; QFile::exists(path); ++n)
        path = QStringLiteral("%1-%2%3").arg(base).arg(n).arg(FileSuffix);
    return path;
}

QString TSessionLog::FileName(int serialNo) const
{
    QString name = FilePrefix + SessionStart.toString(QStringLiteral("yyyy-MM-ddThhmmss"));
    if (serialNo >= 0)
        name += QStringLiteral("-%1").arg(serialNo, 4, 10, QLatin1Char('0'));
    return name;
}

std::optional<QString> TSessionLog::OpenFile()
{
    FileTried = true;
    const QString folder = Folder();
    if (const auto failure = MakeOutputFolder(Encoded(folder)))
        return QStringLiteral("%1: %2").arg(folder, QString::fromStdString(*failure));
    DeleteOldFiles();
    const QString path = FreePath(SerialNo);
    std::string failure;
    File = OpenOutputFile(Encoded(path), failure);
    if (File < 0)
        return QStringLiteral("%1: %2").arg(path, QString::fromStdString(failure));
    Path = path;
    return std::nullopt;
}

std::optional<QString> TSessionLog::Write(const TLogEntry& entry)
{
    const QByteArray line = (entry.Line() + QLatin1Char('\n')).toUtf8();
    qsizetype done = 0;
    while (done < line.size()) {
        // A write may take only part of the line, so the loop goes on from done. An interrupted
        // call is repeated, and a call that writes nothing is reported as EIO.
        const ssize_t written = ::write(File, line.constData() + done, static_cast<std::size_t>(line.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return QStringLiteral("%1: %2").arg(Path, QString::fromLocal8Bit(std::strerror(written < 0 ? errno : EIO)));
        done += written;
    }
    return std::nullopt;
}

void TSessionLog::DeleteOldFiles() const
{
    QDir folder(Folder());
    QStringList files = folder.entryList({FilePrefix + QLatin1Char('*') + FileSuffix}, QDir::Files);
    std::sort(files.begin(), files.end(), SessionOrder);
    // Sorted oldest first, the front files go until FilesKept - 1 remain: with 250 files, i runs
    // from 0 to 50, so 51 are removed and 199 are left beside the one OpenFile then creates.
    for (qsizetype i = 0; i + FilesKept - 1 < files.size(); ++i)
        folder.remove(files[i]);
}

TSessionLogView::TSessionLogView(const TSessionLog& log, QWidget* parent)
    : TTextDialog(QStringLiteral("Session log"), QSize(480, 420),
                  QStringLiteral("Every message since the window opened. Each session is also kept in ") +
                      TSessionLog::Folder(),
                  QStringLiteral("Text (*.txt *.log)"), parent),
      Log(log)
{
    // Entries held so far are shown first, and later ones arrive through Added. The view keeps a
    // reference, so the log must outlive it.
    for (const TLogEntry& entry : Log.Entries())
        Lines->appendPlainText(entry.Line());
    connect(&Log, &TSessionLog::Added, this, &TSessionLogView::Append);
}

void TSessionLogView::Append(const TLogEntry& entry)
{
    Lines->appendPlainText(entry.Line());
}

std::string TSessionLogView::SavedText() const
{
    return Log.Text().toStdString();
}
