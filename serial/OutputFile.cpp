#include "serial/OutputFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// As many links as the kernel follows in one name.
constexpr int MaxLinks = 40;

// What a name comes to once our own links are followed.
struct TTarget {
    enum TKind {
        Missing,
        OurFile,
        OthersFile,  // a regular file of another user's: replaced, never written into
        OthersLink,  // replaced, never followed
    };
    std::string Path;
    TKind Kind = Missing;
    mode_t Mode = 0;  // our file's read, write and execute permissions
};

std::string Reason(int error)
{
    return std::strerror(error);
}

// Why another user's file or link at the name could not be replaced.
std::string ReplaceReason(const TTarget& target, int error)
{
    if (target.Kind == TTarget::OthersLink && (error == EPERM || error == EACCES))
        return "it is another user's symbolic link, which is never followed, and this folder does not let us "
               "replace it";
    if (target.Kind == TTarget::OthersFile && (error == EPERM || error == EACCES))
        return "it is another user's file, which is never written into, and this folder does not let us replace it";
    return Reason(error);
}

// The folder part of a path, with its final '/'; empty for a name in the current folder.
std::string FolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::optional<std::string> Resolve(const std::string& name, TTarget& target)
{
    std::string path = name;
    for (int links = 0; links <= MaxLinks; ++links) {
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0) {
            if (errno != ENOENT)
                return Reason(errno);
            target = {path, TTarget::Missing, 0};
            return std::nullopt;
        }
        if (S_ISREG(status.st_mode)) {
            target = {path, status.st_uid == geteuid() ? TTarget::OurFile : TTarget::OthersFile,
                      static_cast<mode_t>(status.st_mode & 0777)};
            return std::nullopt;
        }
        if (!S_ISLNK(status.st_mode))
            return std::string("it is not a regular file");
        if (status.st_uid != geteuid()) {
            target = {path, TTarget::OthersLink, 0};
            return std::nullopt;
        }
        std::vector<char> link(static_cast<std::size_t>(status.st_size) + 2);
        const ssize_t length = readlink(path.c_str(), link.data(), link.size());
        if (length < 0)
            return Reason(errno);
        if (static_cast<std::size_t>(length) >= link.size())  // the link changed meanwhile
            return Reason(EAGAIN);
        const std::string next(link.data(), static_cast<std::size_t>(length));
        path = next.starts_with('/') ? next : FolderOf(path) + next;
    }
    return Reason(ELOOP);
}

bool WriteAll(int descriptor, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t count = write(descriptor, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

// A new file of a name of its own in `folder`, created with `mode` (less the umask).
int CreateUniqueFile(const std::string& folder, mode_t mode, std::string& path)
{
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
        path = folder + ".trelvo-" + suffix;
        const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (descriptor >= 0 || errno != EEXIST)
            return descriptor;
    }
    errno = EEXIST;
    return -1;
}

}  // namespace

std::optional<std::string> ReplaceFile(const std::string& path, std::string_view bytes)
{
    TTarget target;
    if (const auto failure = Resolve(path, target))
        return failure;
    // A file that replaces one of ours is never readable by more than the old one was, not even for a moment;
    // another user's file lends it no permissions.
    const bool keepsMode = target.Kind == TTarget::OurFile;
    std::string temporary;
    const int descriptor = CreateUniqueFile(FolderOf(target.Path), keepsMode ? 0600 : 0666, temporary);
    if (descriptor < 0)
        return Reason(errno);
    const auto fail = [&](int error) {
        close(descriptor);
        unlink(temporary.c_str());
        return Reason(error);
    };
    if (keepsMode && fchmod(descriptor, target.Mode) != 0)
        return fail(errno);
    if (!WriteAll(descriptor, bytes) || fsync(descriptor) != 0)
        return fail(errno);
    if (close(descriptor) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return Reason(error);
    }
    // rename() replaces whatever is at the name by then, a link included, and never writes through it.
    if (rename(temporary.c_str(), target.Path.c_str()) != 0) {
        const int error = errno;
        unlink(temporary.c_str());
        return ReplaceReason(target, error);
    }
    return std::nullopt;
}

int OpenOutputFile(const std::string& path, std::string& failure)
{
    TTarget target;
    if (const auto resolveFailure = Resolve(path, target)) {
        failure = *resolveFailure;
        return -1;
    }
    // Another user's file or link goes, and ours is made anew: what they made is never written into.
    const bool ours = target.Kind == TTarget::OurFile;
    if ((target.Kind == TTarget::OthersFile || target.Kind == TTarget::OthersLink) &&
        unlink(target.Path.c_str()) != 0 && errno != ENOENT) {
        failure = ReplaceReason(target, errno);
        return -1;
    }
    // Non-blocking, so that a FIFO put there meanwhile cannot hold the open up; it is refused below.
    const int descriptor = open(target.Path.c_str(),
                                O_WRONLY | O_CREAT | (ours ? 0 : O_EXCL) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (descriptor < 0) {
        failure = errno == ELOOP || errno == EEXIST ? "another file or link was put there meanwhile" : Reason(errno);
        return -1;
    }
    // Emptied only once it is known to be a regular file of ours.
    struct stat status {};
    if (fstat(descriptor, &status) != 0)
        failure = Reason(errno);
    else if (!S_ISREG(status.st_mode))
        failure = "it is not a regular file";
    else if (status.st_uid != geteuid())
        failure = "another user's file was put there meanwhile";
    else if (ftruncate(descriptor, 0) != 0 || fcntl(descriptor, F_SETFL, 0) != 0)
        failure = Reason(errno);
    else
        return descriptor;
    close(descriptor);
    return -1;
}

std::optional<std::string> MakeOutputFolder(const std::string& path)
{
    struct stat status {};
    if (lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode) && status.st_uid != geteuid())
        return std::string("it is another user's symbolic link, which is never followed");
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error)
        return error.message();
    return std::nullopt;
}
