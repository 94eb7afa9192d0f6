// A PostgreSQL server of the test's own: made with initdb in a temporary folder, listening only on a Unix
// socket in that folder, stopped and removed with the object. As root, the server runs as the ordinary
// user (PostgreSQL refuses root), in folders that user owns.
#pragma once

#include "tests/support/System.h"

#include <string>

class TPostgresServer {
public:
    // The superuser every connection may use without a password; any other role must give its password.
    static constexpr const char* Superuser = "trelvo";

    // Makes the cluster and starts the server. Throws std::runtime_error, with the server's own words, when
    // PostgreSQL is not installed or does not start.
    TPostgresServer();
    ~TPostgresServer();
    TPostgresServer(const TPostgresServer&) = delete;
    TPostgresServer& operator=(const TPostgresServer&) = delete;

    void Start();
    // Stops the server at once, as a crash or a pulled cable would for its clients.
    void Stop();

    // The folder of the server's socket, and the address of its database "postgres" for `user`.
    const std::string& SocketFolder() const { return Socket; }
    std::string Url(const std::string& user = Superuser) const;

private:
    void Run(const std::string& program, const std::string& arguments);

    TTempFolder Folder;
    std::string Bin;
    std::string Data;
    std::string Socket;
    bool Running = false;
};
