/*
 * Keeps records in a line file while their database cannot take them, and hands them on later.
 * Append and Deliver both hold an exclusive flock on a lock file beside the spool, so appends and
 * deliveries from several programs never interleave. An append is written from one buffer and
 * synced to disk before it returns. Deliver reads the whole spool under the lock, then removes it
 * or rewrites it with only the lines still waiting.
 */
#include "service/RecordSpool.h"

#include "serial/OutputFile.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// This reads errno, so callers must build the message before any other call can change it; the
// lock's constructor builds it before close for that reason.
std::string Reason(const QString& what)
{
    return (what + ": ").toStdString() + std::strerror(errno);
}

// The spool's lock, held while the object lives.
class TSpoolLock {
public:
    explicit TSpoolLock(const QString& spool)
    {
        const QString path = spool + ".lock";
        // O_NOFOLLOW refuses a symbolic link at the lock's path. The mode 0600 applies only when
        // the file is created here.
        Fd = open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (Fd < 0)
            throw TRecordsError(Reason("cannot open the spool's lock " + path));
        // This blocks until no other program holds the lock. A wait that a signal interrupts is
        // retried.
        while (flock(Fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const std::string reason = Reason("cannot lock " + path);
                close(Fd);
                throw TRecordsError(reason);
            }
        }
    }
    // Closing the descriptor releases the flock.
    ~TSpoolLock() { close(Fd); }
    TSpoolLock(const TSpoolLock&) = delete;
    TSpoolLock& operator=(const TSpoolLock&) = delete;

private:
    int Fd = -1;
};

void WriteAll(int fd, const QByteArray& bytes, const QString& path)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t written = write(fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes also counts as a failure, so the loop cannot spin without making
        // progress.
        if (written <= 0)
            throw TRecordsError(Reason("cannot write " + path));
        done += written;
    }
}

void AppendBytes(const QString& path, const QByteArray& bytes)
{
    // O_APPEND puts every write at the file's current end.
    const int fd = open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw TRecordsError(Reason("cannot open " + path));
    try {
        WriteAll(fd, bytes, path);
        // The bytes are forced to disk before Append or Deliver goes on.
        if (fdatasync(fd) != 0)
            throw TRecordsError(Reason("cannot write " + path));
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
}

}  // namespace

void MakeRecordsFolder(const QString& folder)
{
    const QFileInfo info(folder);
    if (info.isDir())
        return;
    const QString parent = info.absolutePath();
    // At the root the parent path equals the path itself, which ends the recursion.
    if (parent != info.absoluteFilePath())
        MakeRecordsFolder(parent);
    // Only folders made here get 0700; existing parents keep their permissions.
    if (mkdir(QFile::encodeName(folder).constData(), 0700) == 0)
        return;
    if (errno != EEXIST)
        throw TRecordsError("cannot make the folder " + folder.toStdString() + ": " + std::strerror(errno));
    // Made by another program at the same moment, or something else is in the way.
    if (!QFileInfo(folder).isDir())
        throw TRecordsError(folder.toStdString() + " is in the way of a folder");
}

TRecordSpool::TRecordSpool(QString path)
    : File(std::move(path))
{
}

void TRecordSpool::Append(const std::vector<TServiceRecord>& records)
{
    // The folder is made before locking because the lock file lives in it. All lines are joined
    // first, so one locked append writes them. An empty list still creates the files but adds
    // nothing.
    MakeRecordsFolder(QFileInfo(File).absolutePath());
    QByteArray bytes;
    for (const TServiceRecord& record : records)
        bytes += RecordLine(record) + "\n";
    const TSpoolLock lock(File);
    AppendBytes(File, bytes);
}

bool TRecordSpool::Empty() const
{
    struct stat info {};
    // This is checked without the lock, so the answer can be stale by the time it is used. A
    // missing file counts as empty.
    return stat(QFile::encodeName(File).constData(), &info) != 0 || info.st_size == 0;
}

int TRecordSpool::Deliver(const std::function<void(const TServiceRecord&)>& deliver)
{
    // Returns at once when nothing waits, without taking the lock.
    if (Empty())
        return 0;
    const TSpoolLock lock(File);
    QFile spool(File);
    if (!spool.open(QIODevice::ReadOnly))
        return 0;  // delivered by another program while this one waited for the lock
    const QList<QByteArray> lines = spool.readAll().split('\n');
    spool.close();

    int delivered = 0;
    QByteArray rejected;
    QByteArray kept;
    std::exception_ptr stopped;
    // For example, lines A (fine), B (unreadable), C (deliver throws) and D give one delivery. B
    // moves to the rejected file, the spool is rewritten as C and D, and C's error is then
    // rethrown. Once delivery has stopped, lines are kept without being parsed.
    for (const QByteArray& line : lines) {
        if (line.isEmpty())
            continue;
        if (stopped) {
            kept += line + "\n";
            continue;
        }
        std::optional<TServiceRecord> record;
        try {
            record = RecordFromLine(line);
        } catch (const TRecordsError&) {
            rejected += line + "\n";
            continue;
        }
        try {
            deliver(*record);
            ++delivered;
        } catch (const TRecordsError&) {
            stopped = std::current_exception();
            kept += line + "\n";
        }
    }
    // Rejected lines are saved aside before the spool is rewritten, so a failed rewrite loses none
    // of them.
    if (!rejected.isEmpty())
        AppendBytes(File + ".rejected", rejected);
    // Nothing is left, so the spool is removed; a file that is already gone is fine.
    if (kept.isEmpty()) {
        if (unlink(QFile::encodeName(File).constData()) != 0 && errno != ENOENT)
            throw TRecordsError(Reason("cannot empty " + File));
    } else if (delivered > 0 || !rejected.isEmpty()) {
        if (const auto failure = ReplaceFile(File.toStdString(), std::string_view(kept.constData(), kept.size())))
            throw TRecordsError("cannot rewrite " + File.toStdString() + ": " + *failure);
    }
    // Rethrown only once the spool matches what was delivered.
    if (stopped)
        std::rethrow_exception(stopped);
    return delivered;
}
