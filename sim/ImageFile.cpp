#include "sim/ImageFile.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trelvo::sim {

namespace {

std::string Because(const std::string& what, int error)
{
    return what + ": " + std::strerror(error);
}

std::string Folder(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string LastComponent(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

const char* KindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISFIFO(mode))
        return "a named pipe";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

// A name in the image's folder that no file has: the image's name, hidden, with a unique tail.
std::string TemporaryName(const std::string& path)
{
    static std::atomic<unsigned> counter = 0;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char tail[48];
    std::snprintf(tail, sizeof tail, ".%d.%lx.%u", static_cast<int>(getpid()), static_cast<unsigned long>(now.tv_nsec),
                  counter.fetch_add(1));
    return Folder(path) + "/." + LastComponent(path) + tail;
}

bool WriteAll(int fd, const std::string& text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool TImageFile::Resolve(const std::string& path, std::string& error)
{
    if (char* target = realpath(path.c_str(), nullptr)) {
        Resolved = target;
        std::free(target);
        Found = true;
        return true;
    }
    if (errno != ENOENT) {
        error = Because("cannot find the image file " + path, errno);
        return false;
    }
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0) {
        error = "the image file " + path + " is a symbolic link to a file that does not exist";
        return false;
    }
    char* folder = realpath(Folder(path).c_str(), nullptr);
    if (!folder) {
        error = Because("cannot use the folder of the image file " + path, errno);
        return false;
    }
    Resolved = std::string(folder) + (std::strcmp(folder, "/") == 0 ? "" : "/") + LastComponent(path);
    std::free(folder);
    Found = false;
    return true;
}

std::optional<TImage> TImageFile::Load(std::string& error) const
{
    // Not blocking: a named pipe with no writer must not hold the start up.
    const int fd = open(Resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = Because("cannot open it", errno);
        return std::nullopt;
    }
    struct stat info {};
    std::string text;
    if (fstat(fd, &info) != 0) {
        error = Because("cannot examine it", errno);
    } else if (!S_ISREG(info.st_mode)) {
        error = std::string("it is ") + KindOf(info.st_mode) + ", not a regular file";
    } else if (info.st_size > MaxImageFileBytes) {
        error = "it holds " + std::to_string(info.st_size) + " bytes; an image file holds at most " + std::to_string(MaxImageFileBytes);
    } else {
        // Read up to one byte past the limit, in case the file grows meanwhile.
        text.resize(static_cast<std::size_t>(MaxImageFileBytes) + 1);
        std::size_t got = 0;
        for (;;) {
            const ssize_t n = read(fd, text.data() + got, text.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = Because("cannot read it", errno);
                break;
            }
            got += static_cast<std::size_t>(n);
            if (n == 0 || got == text.size())
                break;
        }
        if (error.empty() && got > static_cast<std::size_t>(MaxImageFileBytes))
            error = "it grew beyond " + std::to_string(MaxImageFileBytes) + " bytes while it was read";
        text.resize(got);
    }
    close(fd);
    if (!error.empty())
        return std::nullopt;
    return TImage::FromText(text, error);
}

bool TImageFile::Save(const TImage& image, std::string& error) const
{
    struct stat old {};
    const bool replacing = stat(Resolved.c_str(), &old) == 0;
    // The new file is born with no more access than the image has: its owner's part of the image's mode
    // (the owner is still we until it is given the image's owner), so that no one else can open it while it
    // is written; the whole mode follows once the owner and group are the image's. A new image gets the
    // mode that the umask leaves, as any new file.
    const mode_t born = replacing ? (old.st_mode & S_IRWXU) : 0666;
    std::string temporary;
    int fd = -1;
    // O_EXCL never opens an existing name, and so never follows a link planted there.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temporary = TemporaryName(Resolved);
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, born);
        if (fd < 0 && errno != EEXIST) {
            error = Because("cannot create a temporary file in " + Folder(Resolved), errno);
            return false;
        }
    }
    if (fd < 0) {
        error = "cannot find a free temporary name in " + Folder(Resolved);
        return false;
    }
    const auto fail = [&](const std::string& what) {
        error = Because(what, errno);
        if (fd >= 0)
            close(fd);
        unlink(temporary.c_str());
        return false;
    };
    if (!WriteAll(fd, image.ToText()))
        return fail("cannot write " + temporary);
    if (replacing) {
        // The owner first: a change of owner may clear the mode's set-id bits.
        // Where the owner may not be given, the group may still be (one we belong to).
        if (fchown(fd, old.st_uid, old.st_gid) != 0)
            (void)!fchown(fd, static_cast<uid_t>(-1), old.st_gid);
        if (fchmod(fd, old.st_mode & 07777) != 0)
            return fail("cannot give " + temporary + " the image file's mode");
    }
    if (fsync(fd) != 0)
        return fail("cannot flush " + temporary + " to disk");
    const int closing = close(fd);
    fd = -1;
    if (closing != 0)
        return fail("cannot write " + temporary);
    if (rename(temporary.c_str(), Resolved.c_str()) != 0)
        return fail("cannot rename " + temporary + " to " + Resolved);
    // The rename is the commit: from here on the file holds the change, so the save has succeeded, and
    // the folder is flushed so that the rename survives a crash as well, as far as the disk allows.
    const int folder = open(Folder(Resolved).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
    return true;
}

}  // namespace trelvo::sim
