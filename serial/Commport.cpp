#include "serial/Commport.h"
#include "serial/PrintableText.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <linux/major.h>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

bool BaudToSpeed(std::int32_t baud, speed_t& speed)
{
    static constexpr struct {
        std::int32_t Baud;
        speed_t Speed;
    } rates[] = {
        {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
        {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400},
    };
    for (const auto& rate : rates) {
        if (rate.Baud == baud) {
            speed = rate.Speed;
            return true;
        }
    }
    return false;
}

constexpr const char* LockFolder = "/var/lock";

// A lock file that names no process may be one that its program has just created and not yet written.
constexpr time_t YoungLockSeconds = 5;

// What a file is, for a message: "a FIFO".
const char* FileKind(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a folder";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFLNK: return "a symbolic link";
    case S_IFBLK: return "a block device";
    case S_IFCHR: return "a character device";
    default: return "a special file";
    }
}

// Why the file is not a serial device, or empty when it may be one (a character device; whether it answers
// as a terminal only an open can tell).
std::string NotASerialDevice(const std::string& path, const struct stat& file)
{
    if (!S_ISCHR(file.st_mode))
        return path + " is " + FileKind(file.st_mode) + ", not a serial device";
    // /dev/ptmx hands out a new pseudo-terminal master on every open. A master ignores the line settings
    // (they belong to its terminal side), so a read on it would wait for good instead of timing out.
    const unsigned kind = major(file.st_rdev);
    if ((kind == TTYAUX_MAJOR && minor(file.st_rdev) == 2) || kind == PTY_MASTER_MAJOR ||
        (kind >= UNIX98_PTY_MASTER_MAJOR && kind < UNIX98_PTY_MASTER_MAJOR + UNIX98_PTY_MAJOR_COUNT))
        return path + " is a pseudo-terminal master, not a serial device: name its terminal side, a /dev/pts/N";
    return {};
}

// What a lock file says about its owner.
struct TLockOwner {
    enum { NoFile, Process, Unparsable, NotALockFile } Kind = NoFile;
    pid_t Pid = 0;
    bool Young = false;         // for Unparsable: written within the last few seconds
    const char* What = "";      // for NotALockFile: what is there instead ("a FIFO")
    dev_t Device = 0;           // which file was read
    ino_t Inode = 0;
};

// Reads the owner's PID in either form that serial programs write: ASCII digits ("      1234\n") or a
// 4-byte binary number. Anyone may create files in the lock folder, so whatever is at the name is opened
// without waiting (a FIFO would wait for a writer for good) and without following a link, and only a
// regular file is read.
TLockOwner ReadLockOwner(const std::string& lockFile)
{
    TLockOwner owner;
    struct stat info {};
    const int fd = open(lockFile.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A link (ELOOP) or a socket (ENXIO) cannot be opened so; a regular file we may not read names no
        // process we can see.
        if (errno == ENOENT || lstat(lockFile.c_str(), &info) != 0)
            return owner;
    } else if (fstat(fd, &info) != 0) {
        close(fd);
        return owner;
    }
    owner.Device = info.st_dev;
    owner.Inode = info.st_ino;
    if (!S_ISREG(info.st_mode)) {
        if (fd >= 0)
            close(fd);
        owner.Kind = TLockOwner::NotALockFile;
        owner.What = FileKind(info.st_mode);
        return owner;
    }
    char text[32] = {};
    const ssize_t length = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0)
        close(fd);
    owner.Kind = TLockOwner::Unparsable;
    const time_t age = time(nullptr) - info.st_mtime;
    owner.Young = age > -2 && age < YoungLockSeconds;

    long pid = 0;
    int digitsEnd = 0;
    if (length > 0 && std::sscanf(text, " %ld%n", &pid, &digitsEnd) == 1 &&
        std::strspn(text + digitsEnd, " \t\r\n") == static_cast<size_t>(length - digitsEnd)) {
        // ASCII; a 4-byte file of digits is read this way too.
    } else if (length == 4) {
        std::int32_t binary = 0;
        std::memcpy(&binary, text, sizeof binary);
        pid = binary;
    } else {
        return owner;
    }
    if (pid > 0 && pid <= INT_MAX) {
        owner.Kind = TLockOwner::Process;
        owner.Pid = static_cast<pid_t>(pid);
    }
    return owner;
}

bool ProcessLives(pid_t pid)
{
    return kill(pid, 0) == 0 || errno != ESRCH;
}

// "process 1234 (minicom)", the name where /proc lets us read it.
std::string ProcessText(pid_t pid)
{
    std::string text = "process " + std::to_string(pid);
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (std::getline(comm, name) && !name.empty())
        text += " (" + name + ")";
    return text;
}

// The process that holds a lock on the device in the kernel's lock list, or 0 when none does.
pid_t DeviceLockHolder(const std::string& devicePath)
{
    struct stat device {};
    if (stat(devicePath.c_str(), &device) != 0)
        return 0;
    // "1: FLOCK  ADVISORY  WRITE 1234 00:05:87 0 EOF"
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string id, kind, mode, access, where;
        long pid = 0;
        // A waiting lock's line has "->" in the second field: it holds nothing yet.
        if (!(fields >> id >> kind >> mode >> access) || kind == "->")
            continue;
        if (!(fields >> pid >> where))
            continue;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        if (std::sscanf(where.c_str(), "%x:%x:%lu", &major, &minor, &inode) == 3 && major == major(device.st_dev) &&
            minor == minor(device.st_dev) && inode == device.st_ino && pid > 0)
            return static_cast<pid_t>(pid);
    }
    return 0;
}

// Another process that has the device open, or 0 when none can be seen: a program that keeps others out
// with TIOCEXCL alone names itself nowhere else. Only the processes we may look into are seen.
pid_t DeviceOpenBy(const std::string& devicePath)
{
    std::error_code error;
    const std::string self = std::to_string(getpid());
    for (const auto& process : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = process.path().filename();
        if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::error_code unreadable;
        for (const auto& fd : std::filesystem::directory_iterator(process.path() / "fd", unreadable)) {
            std::error_code gone;
            if (std::filesystem::read_symlink(fd.path(), gone) == devicePath && !gone)
                return static_cast<pid_t>(std::stol(pid));
        }
    }
    return 0;
}

std::string HeldReason(const std::string& devicePath)
{
    pid_t holder = DeviceLockHolder(devicePath);
    if (holder == 0) {
        const TLockOwner owner = ReadLockOwner(TCommPort::LockFilePath(devicePath));
        // Our own open may have written the lock file already.
        if (owner.Kind == TLockOwner::Process && owner.Pid != getpid() && ProcessLives(owner.Pid))
            holder = owner.Pid;
    }
    if (holder == 0)
        holder = DeviceOpenBy(devicePath);
    return devicePath + " is held by " + (holder > 0 ? ProcessText(holder) : std::string("another program"));
}

// No access: the fix is membership of the group that may use the device, and a new login for it to count.
std::string PermissionReason(const std::string& devicePath)
{
    struct stat device {};
    if (stat(devicePath.c_str(), &device) == 0 && (device.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP) &&
        device.st_gid != 0) {
        // The reentrant form: ports open on threads of their own.
        group entry{};
        group* owners = nullptr;
        char buffer[4096];
        if (getgrgid_r(device.st_gid, &entry, buffer, sizeof buffer, &owners) == 0 && owners)
            return "no permission for " + devicePath + ": join group " + owners->gr_name + ", then log in again";
    }
    return "no permission for " + devicePath + ": ask the administrator for read and write access";
}

// The device is not there: for a COMn alias the reason says which device was tried.
std::string MissingReason(const std::string& name, const std::string& devicePath, int error)
{
    const char* what = error == ENOENT ? "does not exist" : "has no hardware behind it";
    if (TCommPort::IsComAlias(name))
        return name + " is " + devicePath + ", which " + what;
    return devicePath + " " + what;
}

// A system call, again when a signal interrupted it.
template <typename Call>
ssize_t Retrying(Call call)
{
    ssize_t result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

}  // namespace

TCommPort::~TCommPort()
{
    if (IsOpen)
        Close();
}

bool TCommPort::IsComAlias(const std::string& name)
{
    return name.size() == 4 && name.rfind("COM", 0) == 0 && name[3] >= '1' && name[3] <= '4';
}

std::string TCommPort::DevicePath(const std::string& name)
{
    if (IsComAlias(name)) {
        const std::string variable = "TRELVO_" + name;
        if (const char* path = std::getenv(variable.c_str()); path && *path)
            return path;
        return std::string("/dev/ttyS") + static_cast<char>(name[3] - 1);
    }
    if (!name.empty() && name.find('/') == std::string::npos && name != "." && name != "..")
        return "/dev/" + name;
    return name;
}

bool TCommPort::Fail(const std::string& what)
{
    // The names in a reason come from outside: the port name as given, files in the lock folder, the
    // name a lock holder gave its process.
    Error = PrintableText(what);
    return false;
}

std::string TCommPort::LockFilePath(const std::string& devicePath)
{
    std::string name = devicePath.rfind("/dev/", 0) == 0 ? devicePath.substr(5) : devicePath.substr(devicePath.rfind('/') + 1);
    std::replace(name.begin(), name.end(), '/', '_');
    return std::string(LockFolder) + "/LCK.." + name;
}

namespace {

// Why a lock file found in place keeps us from the device; empty when it is stale (its process gone, or
// it names none and is old) or gone.
std::string LockRefusal(const std::string& devicePath, const std::string& lockFile, const TLockOwner& owner)
{
    switch (owner.Kind) {
    case TLockOwner::Process:
        if (owner.Pid == getpid() || ProcessLives(owner.Pid))
            return devicePath + " is held by " + ProcessText(owner.Pid);
        return {};
    case TLockOwner::Unparsable:
        if (owner.Young)
            return devicePath + " is held by another program (" + lockFile + " is being written)";
        return {};
    case TLockOwner::NotALockFile:
        // Not ours to remove: we cannot tell who made it, nor what for.
        return "cannot lock " + devicePath + ": " + lockFile + " is " + owner.What + ", not a lock file";
    case TLockOwner::NoFile:
        break;
    }
    return {};
}

// Names for stale lock files moved aside, unique within this process; the PID makes them unique among processes.
std::atomic<unsigned> StaleLocksMoved{0};

}  // namespace

// Taking over a stale lock races with any other program that found the same stale file: it may remove
// it and write its own lock between our read and our removal, and an unlink by name would then remove
// that fresh lock, leaving its holder without one. So the stale file is first renamed aside (atomically,
// to a name no other program uses, never replacing a file) and read again under that name: only when it
// is still the very file that was judged stale, and still stale, is it removed. Otherwise it is another
// program's fresh lock, which goes back under its name and is respected. (The device lock is not taken
// first instead: other serial programs honour only the lock file, and while it names a live program we
// must not even open the device, which raises its control lines.)
bool TCommPort::TakeLockFile(const std::string& devicePath)
{
    // A lock folder we may not write protects nothing; the device lock still does.
    if (access(LockFolder, W_OK) != 0)
        return true;
    const std::string lockFile = LockFilePath(devicePath);
    // One retry: a stale lock (its process gone) is removed, and the lock taken afresh.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = open(lockFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd >= 0) {
            char text[16];
            const int length = std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
            const bool written = write(fd, text, static_cast<size_t>(length)) == length;
            close(fd);
            if (!written) {
                unlink(lockFile.c_str());
                return Fail("cannot write the lock file " + lockFile);
            }
            LockFile = lockFile;
            return true;
        }
        if (errno != EEXIST)
            return true;  // a lock directory we cannot use protects nothing; the device lock still does
        const TLockOwner owner = ReadLockOwner(lockFile);
        if (const std::string refusal = LockRefusal(devicePath, lockFile, owner); !refusal.empty())
            return Fail(refusal);
        if (OnStaleLock)
            OnStaleLock(lockFile);
        const std::string aside =
            lockFile + ".stale." + std::to_string(getpid()) + "." + std::to_string(++StaleLocksMoved);
        if (renameat2(AT_FDCWD, lockFile.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == ENOENT)
                continue;  // another program removed it first
            // A stale lock we may not move (another user's, in the sticky lock folder): the device lock
            // alone decides.
            return true;
        }
        const TLockOwner moved = ReadLockOwner(aside);
        if (moved.Device == owner.Device && moved.Inode == owner.Inode &&
            LockRefusal(devicePath, lockFile, moved).empty()) {
            unlink(aside.c_str());
            continue;
        }
        // Should a third program have taken the name meanwhile, the moved lock stays aside rather than
        // be destroyed; the name is locked either way.
        renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, lockFile.c_str(), RENAME_NOREPLACE);
        const std::string refusal = LockRefusal(devicePath, lockFile, moved);
        return Fail(refusal.empty() ? devicePath + " is locked by " + lockFile : refusal);
    }
    return Fail(devicePath + " is locked by " + lockFile);
}

void TCommPort::ReleaseLockFile()
{
    if (!LockFile.empty()) {
        unlink(LockFile.c_str());
        LockFile.clear();
    }
}

bool TCommPort::Open(const std::string& name, std::int32_t baud, std::int32_t queueSize)
{
    if (IsOpen)
        Close();
    Error.clear();
    SetFault(TPortFault::None, 0);

    std::string path = DevicePath(name);
    if (char* resolved = realpath(path.c_str(), nullptr)) {
        path = resolved;
        std::free(resolved);
    }
    speed_t speed;
    if (!BaudToSpeed(baud, speed))
        return Fail(std::to_string(baud) + " baud is not a rate this port supports");
    // What the name is, before anything is opened: opening some special files has effects of its own
    // (/dev/ptmx makes a new pseudo-terminal).
    if (struct stat device {}; stat(path.c_str(), &device) != 0) {
        if (errno == EACCES)
            return Fail(PermissionReason(path));
        return Fail(MissingReason(name, path, ENOENT));
    } else if (const std::string reason = NotASerialDevice(path, device); !reason.empty()) {
        return Fail(reason);
    }
    if (!TakeLockFile(path))
        return false;

    // Non-blocking, so that the open waits neither for a carrier that may never come nor for the other
    // end of a FIFO put in the device's place meanwhile; the resolved path has no link left to follow.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        ReleaseLockFile();
        switch (error) {
        case EACCES:
        case EPERM:
            return Fail(PermissionReason(path));
        case EBUSY:
            return Fail(HeldReason(path));
        case ENOENT:
        case ENXIO:
        case ENODEV:
        case EIO:
            return Fail(MissingReason(name, path, error));
        default:
            return Fail("cannot open " + path + ": " + std::strerror(error));
        }
    }
    auto failOpen = [&](const std::string& why) {
        close(fd);
        ReleaseLockFile();
        return Fail(why);
    };
    // What was opened is checked again: the name may have been given to another file since.
    if (struct stat device {}; fstat(fd, &device) != 0) {
        return failOpen("cannot open " + path + ": " + std::strerror(errno));
    } else if (const std::string reason = NotASerialDevice(path, device); !reason.empty()) {
        return failOpen(reason);
    }
    // TIOCEXCL keeps out other openers but not root: root keeps out of a device that another program has
    // taken so all the same. The flag outlives a holder that was killed, so it counts only while another
    // program has the device open. The lock on the device keeps out every program that asks.
    if (int exclusive = 0; ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive && DeviceOpenBy(path) != 0)
        return failOpen(HeldReason(path));
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return failOpen(HeldReason(path));
    if (tcgetattr(fd, &SavedTerminal) != 0)
        return failOpen(path + " is not a serial device");
    if (ioctl(fd, TIOCEXCL) != 0)
        return failOpen("cannot take " + path + " exclusively: " + std::strerror(errno));

    // USB adapters hold back what they receive for their latency timer (16 ms on FTDI) unless asked for
    // low latency. Drivers without serial settings (pseudo-terminals) refuse the request, and need none;
    // a driver that has the flag set already is left alone.
    if (ioctl(fd, TIOCGSERIAL, &SavedSerial) == 0 && !(SavedSerial.flags & ASYNC_LOW_LATENCY)) {
        serial_struct lowLatency = SavedSerial;
        lowLatency.flags |= ASYNC_LOW_LATENCY;
        LowLatencySet = ioctl(fd, TIOCSSERIAL, &lowLatency) == 0;
    }

    termios settings = SavedTerminal;
    cfmakeraw(&settings);
    settings.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK | ISTRIP);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    settings.c_cflag |= CS8 | CREAD | CLOCAL;
    // A read returns as soon as one byte is there, or with none after a tenth of a second.
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = ReadTimeoutMs / 100;
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    Handle = fd;
    if (tcsetattr(fd, TCSANOW, &settings) != 0) {
        const std::string reason = "cannot configure " + path + ": " + std::strerror(errno);
        Close();
        return Fail(reason);
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const std::string reason = "cannot make " + path + " blocking: " + std::strerror(errno);
        Close();
        return Fail(reason);
    }
    tcflush(fd, TCIOFLUSH);

    Baud = baud;
    QueueSize = queueSize;
    IsOpen = true;
    TransferOk = true;
    return true;
}

void TCommPort::Close()
{
    if (Handle >= 0) {
        // A device that is gone keeps nothing to restore.
        if (LastFault != TPortFault::DeviceGone) {
            if (LowLatencySet)
                ioctl(Handle, TIOCSSERIAL, &SavedSerial);
            // After what is still queued has gone out at the link's own settings.
            tcsetattr(Handle, TCSADRAIN, &SavedTerminal);
        }
        ioctl(Handle, TIOCNXCL);
        close(Handle);  // also releases the device lock
        Handle = -1;
    }
    LowLatencySet = false;
    ReleaseLockFile();
    IsOpen = false;
}

bool TCommPort::ReadByte(std::uint8_t& destination)
{
    if (!IsOpen)
        return Refuse();
    const ssize_t count = Retrying([&] { return read(Handle, &destination, 1); });
    if (count == 1 && Observer)
        Observer(TByteDirection::Received, destination, std::chrono::steady_clock::now());
    return Moved(count, errno, destination);
}

bool TCommPort::ReadChecksumByte(std::uint8_t& destination)
{
    SkipChecksum = true;
    return ReadByte(destination);
}

bool TCommPort::WriteByte(const std::uint8_t& source)
{
    if (!IsOpen)
        return Refuse();
    const ssize_t count = Retrying([&] { return write(Handle, &source, 1); });
    if (count == 1 && Observer)
        Observer(TByteDirection::Sent, source, std::chrono::steady_clock::now());
    return Moved(count, errno, source);
}

std::string PortFaultText(TPortFault fault, int error)
{
    const std::string reason = error != 0 ? std::string(" (") + std::strerror(error) + ")" : std::string();
    switch (fault) {
    case TPortFault::None: return "no fault";
    case TPortFault::TimedOut: return "no answer within " + std::to_string(TCommPort::ReadTimeoutMs) + " ms";
    case TPortFault::DeviceGone: return "the device is gone" + reason;
    case TPortFault::DeviceError: return "the device failed" + reason;
    case TPortFault::NotOpen: return "the port is not open";
    }
    return "unknown fault";
}

bool TCommPort::Refuse()
{
    SkipChecksum = false;
    TransferOk = false;
    SetFault(TPortFault::NotOpen, 0);
    return false;
}

void TCommPort::SetFault(TPortFault fault, int error)
{
    LastFault = fault;
    LastErrno = error;
}

bool TCommPort::Moved(ssize_t count, int error, std::uint8_t byte)
{
    // Summed after every attempt, so that a skip never outlives one byte; a byte that did not come sums
    // what the destination already held.
    AddToChecksum(byte);
    if (count == 1)
        return true;
    TransferOk = false;
    if (count < 0)
        SetFault(error == EIO || error == ENXIO || error == ENODEV ? TPortFault::DeviceGone : TPortFault::DeviceError, error);
    else if (HungUp())
        SetFault(TPortFault::DeviceGone, 0);
    else
        SetFault(TPortFault::TimedOut, 0);
    return false;
}

// A hung-up terminal (an unplugged USB adapter) answers every read at once with nothing, which would
// otherwise pass for a time-out; poll tells the two apart.
bool TCommPort::HungUp() const
{
    pollfd state{Handle, POLLIN, 0};
    return poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR | POLLNVAL));
}

bool TCommPort::IdleLineGone()
{
    if (!IsOpen)
        return false;
    if (LastFault == TPortFault::DeviceGone || HungUp()) {
        SetFault(TPortFault::DeviceGone, 0);
        return true;
    }
    tcflush(Handle, TCIFLUSH);
    return false;
}

void TCommPort::BeginExchange()
{
    Checksum = 0;
    if (IsOpen)
        tcflush(Handle, TCIOFLUSH);
    TransferOk = true;
    if (LastFault != TPortFault::DeviceGone)
        SetFault(TPortFault::None, 0);
}

void TCommPort::AddToChecksum(std::uint8_t b)
{
    if (!SkipChecksum) {
        const unsigned sum = Checksum + b;
        Checksum = static_cast<std::uint8_t>(sum > 255 ? sum - 255 : sum);
    }
    SkipChecksum = false;
}
