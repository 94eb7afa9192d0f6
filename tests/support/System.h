// What the tests need of the machine, without Qt: temporary folders, child processes run as an
// ordinary user, and a limit on the size of the files this process writes.
#pragma once

#include <csignal>
#include <functional>
#include <string>

#include <sys/resource.h>
#include <sys/types.h>

// A fresh folder of our own, removed with everything in it at the end.
class TTempFolder {
public:
    TTempFolder();
    ~TTempFolder();
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    const std::string& Path() const { return Folder; }
    std::string File(const std::string& name) const { return Folder + "/" + name; }

private:
    std::string Folder;
};

// The ordinary user a test acts as when it runs as root.
constexpr uid_t NobodyUid = 65534;
constexpr gid_t NobodyGid = 65534;

// Whether the tests run as root, so that they can act as an ordinary user.
bool RunningAsRoot();

// Makes this (child) process an ordinary user: nobody when root, unchanged otherwise. False when it cannot.
bool BecomeOrdinaryUser();

// Runs body in a child process as an ordinary user; its result is the child's exit status (body's
// result), or -1 when the child did not exit normally.
int InChildAsOrdinaryUser(const std::function<int()>& body);

// Runs body in a child process as an ordinary user; its result is the text body returned there, or a text
// that says the child could not become that user or did not finish.
std::string AsOrdinaryUser(const std::function<std::string()>& body);

// An ordinary user's open of the device, in a child process, tried for a few seconds while it fails with
// "Device or resource busy": 0 once it succeeds, else the errno of the last try.
int OrdinaryUserOpens(const std::string& device);

// An ordinary user's program opens the device through the port class, which takes it exclusively as the
// window does, and is killed with SIGKILL while it holds it. Returns what went wrong, empty when nothing did.
// While the program holds the device, another ordinary user's open must fail. The lock file that the
// killed program leaves is removed.
std::string KillProgramHolding(const std::string& device);

// Files this process writes cannot grow beyond the limit while the object lives (a write past it fails
// with EFBIG instead of raising SIGXFSZ), as on a full disk.
class TFileSizeLimit {
public:
    explicit TFileSizeLimit(rlim_t bytes);
    ~TFileSizeLimit();
    TFileSizeLimit(const TFileSizeLimit&) = delete;
    TFileSizeLimit& operator=(const TFileSizeLimit&) = delete;

private:
    rlimit OldLimit{};
    struct sigaction OldAction {};
};

// The processor time this process has used, in seconds.
double ProcessCpuSeconds();
