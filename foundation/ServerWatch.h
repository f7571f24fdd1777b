#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Bounds each wait for a server (the user database's, the directory's TLS
// handshake) from the client's side. A server whose process is frozen or
// whose host vanished leaves the connection open (the kernel even
// acknowledges what is sent), so neither the server's own timeouts nor TCP
// keep-alives end the wait; this watch shuts the socket down when a call
// takes longer than its limit, which makes the blocked call return with an
// error.
class ServerWatch {
public:
    ServerWatch();
    ~ServerWatch();
    ServerWatch(const ServerWatch&) = delete;
    ServerWatch& operator=(const ServerWatch&) = delete;

    // Starts watching one call on the socket.
    void Arm(int socket, std::chrono::milliseconds limit);
    // Ends the watch; true when the limit passed and the socket was shut.
    bool Disarm();

private:
    void Watch();

    std::mutex mutex_;
    std::condition_variable wake_;
    int socket_ = -1;
    std::chrono::steady_clock::time_point deadline_;
    bool armed_ = false;
    bool fired_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: it reads every member above from its start
};
