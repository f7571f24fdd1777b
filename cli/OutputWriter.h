#pragma once

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Writes a file descriptor (standard output) from a thread of its own. The
// run hands over each line for the cost of appending it to a buffer; the
// writer writes whatever has gathered at most GatherTime after the first of
// it arrived, in one system call, whatever the run does meanwhile (a long
// wait for a server included). A system call per line would add a tenth to
// a run of 100,000 accounts. Given a progress line, the output goes above it.
class ProgressLine;

class OutputWriter {
public:
    static constexpr std::chrono::milliseconds GatherTime{10};

    explicit OutputWriter(int fd, ProgressLine* progress = nullptr);
    ~OutputWriter();  // writes everything appended first
    OutputWriter(const OutputWriter&) = delete;
    OutputWriter& operator=(const OutputWriter&) = delete;

    void Append(const QByteArray& text);
    // Returns once everything appended so far is written.
    void Flush();

private:
    void WriteLoop();

    int fd_;
    ProgressLine* progress_;
    std::mutex mutex_;
    std::condition_variable changed_;
    QByteArray pending_;
    bool writing_ = false;
    bool flushing_ = false;
    bool stopping_ = false;
    std::thread thread_;
};
