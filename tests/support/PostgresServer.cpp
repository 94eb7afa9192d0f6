#include "tests/support/PostgresServer.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int Port = 5432;  // only names the socket file; nothing listens on the network

// The newest PostgreSQL installed where Debian puts it.
std::string ServerPrograms()
{
    namespace fs = std::filesystem;
    std::string newest;
    int newestVersion = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", error)) {
        const int version = std::atoi(entry.path().filename().c_str());
        if (version > newestVersion && fs::exists(entry.path() / "bin/pg_ctl")) {
            newestVersion = version;
            newest = (entry.path() / "bin").string();
        }
    }
    if (newest.empty())
        throw std::runtime_error("PostgreSQL is not installed (no /usr/lib/postgresql/*/bin/pg_ctl)");
    return newest;
}

// A folder of the server's user, which root (and the test's own user) may enter.
std::string ServerFolder(const std::string& path, mode_t mode)
{
    if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0 ||
        (RunningAsRoot() && chown(path.c_str(), NobodyUid, NobodyGid) != 0))
        throw std::runtime_error("cannot make the server's folder " + path);
    return path;
}

std::string FileText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

TPostgresServer::TPostgresServer()
    : Bin(ServerPrograms())
{
    // The server's user must reach its folders through this one.
    chmod(Folder.Path().c_str(), 0755);
    Data = ServerFolder(Folder.File("data"), 0700);
    Socket = ServerFolder(Folder.File("run"), 0755);
    Run("initdb", "--pgdata=" + Data + " --username=" + Superuser +
                      " --auth-local=trust --auth-host=reject --encoding=UTF8 --no-locale --no-sync");
    // Every other role signs in with its password, so that the records' password handling meets a real check.
    std::ofstream(Data + "/pg_hba.conf") << "local all " << Superuser << " trust\n"
                                         << "local all all scram-sha-256\n";
    Start();
}

TPostgresServer::~TPostgresServer()
{
    if (Running) {
        try {
            Stop();
        } catch (const std::exception&) {
            // The folder goes anyway; a server that outlived pg_ctl stop has nothing left to serve.
        }
    }
}

void TPostgresServer::Start()
{
    Run("pg_ctl", "--pgdata=" + Data + " --log=" + Socket + "/server.log --wait --silent start --options=\"-k " +
                      Socket + " -p " + std::to_string(Port) + " -c listen_addresses='' -c fsync=off\"");
    Running = true;
}

void TPostgresServer::Stop()
{
    Run("pg_ctl", "--pgdata=" + Data + " --wait --silent --mode=immediate stop");
    Running = false;
}

std::string TPostgresServer::Url(const std::string& user) const
{
    std::string encoded;
    for (char c : Socket)
        encoded += c == '/' ? std::string("%2F") : std::string(1, c);
    return "postgresql://" + user + "@" + encoded + ":" + std::to_string(Port) + "/postgres";
}

// Runs a PostgreSQL program as the server's user, through the shell for its quoted options; its output goes
// to a file that is shown when it fails.
void TPostgresServer::Run(const std::string& program, const std::string& arguments)
{
    const std::string output = Folder.File("command.out");
    const std::string command = Bin + "/" + program + " " + arguments;
    const pid_t child = fork();
    if (child < 0)
        throw std::runtime_error("cannot start " + program);
    if (child == 0) {
        const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0 || dup2(fd, STDERR_FILENO) < 0 || !BecomeOrdinaryUser() ||
            chdir("/") != 0)
            _exit(126);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(program + " failed: " + FileText(output) + FileText(Socket + "/server.log"));
}
