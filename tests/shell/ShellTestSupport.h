#pragma once

#include "MainForm.h"
#include "PasswordStore.h"
#include "TestSupport.h"

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTest>
#include <QTimer>
#include <QUuid>

#include <optional>

#include <functional>
#include <stdexcept>

// Checks one control of a window against its design: class, caption (for
// an edit, the label above it, 3 pixels apart, naming it) and place; an
// empty size in geometry means "sized to its text".
inline void VerifyDesignedControl(QWidget& window, const QString& name, const QString& className, const QString& text,
                                  const QRect& geometry)
{
    QWidget* control = window.findChild<QWidget*>(name);
    QVERIFY2(control, qPrintable(name));
    QCOMPARE(QString::fromLatin1(control->metaObject()->className()), className);
    if (auto* label = qobject_cast<QLabel*>(control)) {
        QCOMPARE(label->text(), text);
    } else if (auto* button = qobject_cast<QPushButton*>(control)) {
        QCOMPARE(button->text(), text);
    } else if (className == QLatin1String("QLineEdit")) {
        auto* label = window.findChild<QLabel*>(name + QStringLiteral("Label"));
        QVERIFY(label);
        QCOMPARE(label->text(), text);
        QCOMPARE(label->buddy(), control);
        QCOMPARE(label->x(), geometry.x());
        QCOMPARE(label->geometry().bottom() + 1 + 3, geometry.y());
    }
    if (geometry.size().isEmpty())
        QCOMPARE(control->pos(), geometry.topLeft());
    else
        QCOMPARE(control->geometry(), geometry);
}

// The object names the keyboard focus passes through, starting with the
// focused widget, for the given number of Tab presses.
inline QStringList TabOrder(int presses)
{
    QStringList order{QApplication::focusWidget()->objectName()};
    for (int i = 0; i < presses; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget()->objectName();
    }
    return order;
}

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

// Clicks a button that starts a run and waits until the run has ended
// (its boxes answered, its lines in the panes).
inline bool ClickAndWaitForRun(MainForm& window, QPushButton* button, int timeoutMs = 60000)
{
    QTest::mouseClick(button, Qt::LeftButton);
    return QTest::qWaitFor([&window] { return !window.IsRunInProgress(); }, timeoutMs);
}

// Records the modal box that the next action opens and closes it with its
// first button, or with a key when one is given.
struct ModalBoxWatcher {
    QString objectName;
    QString title;
    QString text;
    int buttons = 0;
    int seen = 0;
    std::optional<Qt::Key> key;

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
            if (key)
                QTest::keyClick(box, *key);
            else
                QTest::mouseClick(box->buttons().first(), Qt::LeftButton);
        });
    }
};

inline QStringList QueryRows(const QString& path, const QString& sql)
{
    return QuerySqliteRows(path, sql);
}
