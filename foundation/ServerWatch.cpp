/*
 * One background thread sleeps until Arm sets a deadline, then shuts the socket down if Disarm has
 * not come first; all state is shared under one mutex.
 */
#include "ServerWatch.h"

#include <sys/socket.h>

ServerWatch::ServerWatch()
{
    thread_ = std::thread([this] { Watch(); });
}

ServerWatch::~ServerWatch()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ServerWatch::Arm(int socket, std::chrono::milliseconds limit)
{
    {
        const std::lock_guard lock(mutex_);
        socket_ = socket;
        deadline_ = std::chrono::steady_clock::now() + limit;
        // A negative socket leaves the watch unarmed, so nothing is shut.
        armed_ = socket >= 0;
        fired_ = false;
    }
    // Wakes the thread so it waits on the new deadline instead of the old one.
    wake_.notify_all();
}

bool ServerWatch::Disarm()
{
    const std::lock_guard lock(mutex_);
    armed_ = false;
    return fired_;
}

void ServerWatch::Watch()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!armed_) {
            wake_.wait(lock);
            continue;
        }
        // A wait can end early or spuriously, so the deadline is checked again on each pass of the
        // loop.
        if (std::chrono::steady_clock::now() >= deadline_) {
            ::shutdown(socket_, SHUT_RDWR);
            fired_ = true;
            armed_ = false;
            continue;
        }
        wake_.wait_until(lock, deadline_);
    }
}
