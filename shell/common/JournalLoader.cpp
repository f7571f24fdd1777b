/*
 * Runs each reading on a new QThread and brings its result or error text back to the loader's
 * thread through a queued call. Answer applies it only while its generation still matches
 * generation_, so a later Start or a Supersede drops whatever is already going.
 */
#include "JournalLoader.h"

#include "VelmoraError.h"

#include <QMetaObject>
#include <QThread>

#include <algorithm>

JournalLoader::JournalLoader(QObject* parent)
    : QObject(parent)
{
}

JournalLoader::~JournalLoader()
{
    for (QThread* thread : threads_) {
        thread->wait();
        delete thread;
    }
}

void JournalLoader::Start(Reading reading, Failure failed)
{
    // Captured by the thread, this number is how Answer later tells a superseded reading from the
    // newest.
    const quint64 generation = ++generation_;
    loading_ = true;
    QThread* thread = QThread::create([this, generation, reading = std::move(reading), failed = std::move(failed)] {
        Delivery delivery;
        QString error;
        try {
            delivery = reading();
        } catch (...) {
            // No exception crosses the thread: the window shows its text.
            error = DescribeCurrentException();
        }
        QMetaObject::invokeMethod(this, [this, generation, delivery = std::move(delivery), error, failed] {
            Answer(generation, delivery, error, failed);
        });
    });
    thread->setObjectName(QStringLiteral("journal"));
    connect(thread, &QThread::finished, this, [this, thread] {
        // A finished thread leaves threads_ here, so the destructor neither waits for nor deletes
        // a thread already handed to deleteLater.
        threads_.erase(std::remove(threads_.begin(), threads_.end(), thread), threads_.end());
        thread->deleteLater();
    });
    threads_.push_back(thread);
    thread->start();
}

void JournalLoader::Supersede()
{
    ++generation_;
    loading_ = false;
}

void JournalLoader::Answer(quint64 generation, const Delivery& delivery, const QString& error, const Failure& failed)
{
    if (generation != generation_)
        return;
    loading_ = false;
    if (error.isEmpty())
        delivery();
    else
        failed(error);
}
