#pragma once

#include "PasswordStore.h"
#include "TestSupport.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <functional>
#include <stdexcept>

// A credential store kept in memory that can also fail or never answer (as a
// keyring waiting for an unlock prompt does): cases a real store cannot be
// made to show on demand.
class FakePasswordStore : public PasswordStore {
public:
    enum class Mode { Answers, Unavailable, NeverAnswers };
    Mode mode = Mode::Answers;
    bool holds = false;
    QString held;
    QStringList calls;

    void Read(Callback done) override
    {
        calls << QStringLiteral("read");
        Answer(std::move(done), [this] {
            PasswordStoreResult result;
            result.status = holds ? PasswordStoreResult::Status::Ok : PasswordStoreResult::Status::NotFound;
            result.password = held;
            return result;
        });
    }
    void Write(const QString& password, Callback done) override
    {
        calls << QStringLiteral("write");
        Answer(std::move(done), [this, password] {
            holds = true;
            held = password;
            return PasswordStoreResult{PasswordStoreResult::Status::Ok, {}, {}};
        });
    }
    void Remove(Callback done) override
    {
        calls << QStringLiteral("remove");
        Answer(std::move(done), [this] {
            const bool had = holds;
            holds = false;
            held.clear();
            return PasswordStoreResult{
                had ? PasswordStoreResult::Status::Ok : PasswordStoreResult::Status::NotFound, {}, {}};
        });
    }

private:
    void Answer(Callback done, std::function<PasswordStoreResult()> outcome)
    {
        if (mode == Mode::NeverAnswers)
            return;
        QTimer::singleShot(0, this, [this, done = std::move(done), outcome = std::move(outcome)] {
            if (mode == Mode::Unavailable)
                done({PasswordStoreResult::Status::Unavailable, {}, QStringLiteral("no keyring")});
            else
                done(outcome());
        });
    }
};

// Records the modal box that the next action opens and closes it with its
// first button.
struct ModalBoxWatcher {
    QString objectName;
    QString title;
    QString text;
    int buttons = 0;
    int seen = 0;

    void Arm()
    {
        QTimer::singleShot(0, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box) {
                Arm();  // the box is not open yet
                return;
            }
            ++seen;
            objectName = box->objectName();
            title = box->windowTitle();
            text = box->text();
            buttons = static_cast<int>(box->buttons().size());
            QTest::mouseClick(box->buttons().first(), Qt::LeftButton);
        });
    }
};

inline QStringList QueryRows(const QString& path, const QString& sql)
{
    return QuerySqliteRows(path, sql);
}
