/*
 * Table-driven Qt tests for two free functions: ErrorLineText, which turns a FailureDescription
 * (the message, what was written to the database, and whether the message states that itself) and
 * a secret into the single error line, and FailureExitStatus, which maps the DatabaseWrites kind
 * to an exit status. Each _data method adds named rows, and Qt runs the matching slot once per
 * row, fetching each column by name and type. The rows show that a missing final period is added,
 * indented line breaks collapse to spaces, the secret is masked, and the closing sentence follows
 * `writes`.
 */
#include "ErrorText.h"
#include "ExitStatus.h"
#include "SyncCommand.h"

#include <QtTest>

// The command's error line: its closing words come from what the error says
// was written, never from the words of its message.
class TestErrorText : public QObject {
    Q_OBJECT

private slots:
    void ErrorLineText_data();
    void ErrorLineText();
    void FailureExitStatus_data();
    void FailureExitStatus();
};

// Columns: the message text, the two FailureDescription flags, the string to mask (null when there
// is none), and the line expected back.
void TestErrorText::ErrorLineText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<DatabaseWrites>("writes");
    QTest::addColumn<bool>("saysWrites");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<QString>("line");

    // The leading space is there because this sentence is appended after the message's own final
    // period.
    const QString notChanged = QStringLiteral(" The user database was not changed.");
    QTest::newRow("unstated") << "Cannot open the user database x" << DatabaseWrites::None << false << QString()
                              << "Cannot open the user database x." + notChanged;
    QTest::newRow("unstated, ends a sentence")
        << "The server said no." << DatabaseWrites::None << false << QString() << "The server said no." + notChanged;
    // A library's reason may hold any words: they decide nothing.
    QTest::newRow("reason quoting the words")
        << "The server said: \"nothing was changed\"" << DatabaseWrites::None << false << QString()
        << "The server said: \"nothing was changed\"." + notChanged;
    // The expected line has no notChanged sentence, because with saysWrites true the closing words
    // come from the error itself.
    QTest::newRow("stated")
        << VelmoraError::NothingChanged(QStringLiteral("The user database x has no table")).Message()
        << DatabaseWrites::None << true << QString() << "The user database x has no table: nothing was changed.";
    // Each line break and the indentation after it become one space.
    QTest::newRow("undone, lines joined")
        << "Cannot add \"a\":\n  disk full\nThe run was undone: nothing was changed in the user database."
        << DatabaseWrites::Undone << true << QString()
        << "Cannot add \"a\": disk full The run was undone: nothing was changed in the user database.";
    // The same unstated text as above gets the undone sentence instead of notChanged, so the
    // appended words follow `writes` alone.
    QTest::newRow("undone, unstated") << "Out of memory" << DatabaseWrites::Undone << false << QString()
                                      << "Out of memory. The run was undone: nothing was changed in the user database.";
    QTest::newRow("secret masked") << "bind as x with s3cret refused" << DatabaseWrites::None << false << "s3cret"
                                   << "bind as x with **** refused." + notChanged;
}

void TestErrorText::ErrorLineText()
{
    QFETCH(QString, text);
    QFETCH(DatabaseWrites, writes);
    QFETCH(bool, saysWrites);
    QFETCH(QString, secret);
    QFETCH(QString, line);
    // The :: prefix picks the free function, which the slot of the same name would otherwise hide
    // inside the class.
    QCOMPARE(::ErrorLineText(FailureDescription{text, writes, saysWrites}, secret), line);
}

void TestErrorText::FailureExitStatus_data()
{
    QTest::addColumn<DatabaseWrites>("writes");
    QTest::addColumn<int>("status");
    // Both kinds map to ExitFailed, so an undone run exits the same way as one that wrote nothing.
    QTest::newRow("none") << DatabaseWrites::None << int(ExitFailed);
    QTest::newRow("undone") << DatabaseWrites::Undone << int(ExitFailed);
}

void TestErrorText::FailureExitStatus()
{
    QFETCH(DatabaseWrites, writes);
    QFETCH(int, status);
    // Both sides are cast to int, so QCOMPARE compares plain numbers whatever type
    // FailureExitStatus returns.
    QCOMPARE(int(::FailureExitStatus(writes)), status);
}

QTEST_GUILESS_MAIN(TestErrorText)
#include "TestErrorText.moc"
