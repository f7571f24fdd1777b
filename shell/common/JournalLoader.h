#pragma once

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class QThread;

// Reads the journal on a thread of its own, as runs do, so that the window
// goes on repainting while a large run's page or a slow server answers.
// Only the newest reading is answered: one started later (another run
// selected, another filter) supersedes any still going, whose answer is
// then dropped.
class JournalLoader : public QObject {
    Q_OBJECT
public:
    // What the window does with a reading's result, on the window's thread.
    using Delivery = std::function<void()>;
    // Runs on the loader's thread; owns every database connection it opens.
    using Reading = std::function<Delivery()>;
    using Failure = std::function<void(const QString& text)>;

    explicit JournalLoader(QObject* parent = nullptr);
    // Waits for the readings still going; none is answered.
    ~JournalLoader() override;

    void Start(Reading reading, Failure failed);
    // Drops the answer of the reading going on.
    void Supersede();
    bool IsLoading() const { return loading_; }

private:
    void Answer(quint64 generation, const Delivery& delivery, const QString& error, const Failure& failed);

    std::vector<QThread*> threads_;
    quint64 generation_ = 0;
    bool loading_ = false;
};
