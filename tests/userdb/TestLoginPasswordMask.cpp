/*
 * Checks through Qt Test's data-driven rows that MaskLoginPasswords replaces every password in a
 * PostgreSQL error about login_pas with DatabaseUri::SecretMask() and returns all other text
 * unchanged. PasswordsMasked_data pairs each raw message with its expected result. PasswordsMasked
 * runs the function on each pair and compares the output whole. Messages about other tables, or
 * ones that quote no password, must pass through untouched.
 */
#include "DatabaseUri.h"
#include "LoginPasswordMask.h"

#include <QtTest>

// A server's error about a login_pas row, as libpq hands it over: the
// password never left in it, every other word kept.
class TestLoginPasswordMask : public QObject {
    Q_OBJECT

private slots:
    void PasswordsMasked_data();
    void PasswordsMasked();
};

void TestLoginPasswordMask::PasswordsMasked_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("masked");

    // Expected strings are built from the mask itself, so the cases hold whatever text the mask
    // is.
    const QString m = DatabaseUri::SecretMask();
    const QString refused = QStringLiteral("ERROR:  refused by the database owner\n"
                                           "CONTEXT:  PL/pgSQL function refuse() line 1 at RAISE\n");
    // The CONTEXT line quotes the rejected COPY row as login, tab, password. Only the part after
    // the tab up to the closing quote becomes the mask, and the ERROR and CONTEXT lines before it
    // stay as they are.
    QTest::newRow("refused line") << refused + "COPY login_pas, line 10000: \"u139999\t605727\""
                                  << refused + "COPY login_pas, line 10000: \"u139999\t" + m + "\"";
    // Quotes and doubled blanks in the login are kept. The password runs from the tab to the last
    // quote on that line, so 60 57"27 is masked whole, and the text after the newline survives.
    QTest::newRow("login with quote and blanks")
        << "COPY login_pas, line 2: \"o\"neil  x\t60 57\"27\"\nnext line"
        << "COPY login_pas, line 2: \"o\"neil  x\t" + m + "\"\nnext line";
    // When the server shortens the quoted line with "...", the ellipsis is masked along with the
    // password.
    QTest::newRow("line cut short by the server")
        << "COPY login_pas, line 7: \"u7\t1234567890...\"" << "COPY login_pas, line 7: \"u7\t" + m + "\"";
    // When the error names the password column, the quoted value is replaced, here 605727123.
    QTest::newRow("refused value of the password column")
        << "ERROR:  value too long for type character varying(6)\n"
           "CONTEXT:  COPY login_pas, line 3, column password: \"605727123\""
        << "ERROR:  value too long for type character varying(6)\n"
           "CONTEXT:  COPY login_pas, line 3, column password: \"" + m + "\"";
    // DETAIL's failing-row list holds the login as well as the password. The whole parenthesised
    // list becomes one mask, and the CONTEXT line is masked after its tab.
    QTest::newRow("check constraint of a set")
        << "ERROR:  new row for relation \"login_pas\" violates check constraint \"strong\"\n"
           "DETAIL:  Failing row contains (newbie, 605727).\n"
           "CONTEXT:  COPY login_pas, line 1: \"newbie\t605727\""
        << "ERROR:  new row for relation \"login_pas\" violates check constraint \"strong\"\n"
           "DETAIL:  Failing row contains (" + m + ").\n"
           "CONTEXT:  COPY login_pas, line 1: \"newbie\t" + m + "\"";
    // There is no CONTEXT line here, so masking DETAIL must not depend on finding one.
    QTest::newRow("check constraint of one row")
        << "ERROR:  new row for relation \"login_pas\" violates check constraint \"strong\"\n"
           "DETAIL:  Failing row contains (newbie, 605727).\n(23514)"
        << "ERROR:  new row for relation \"login_pas\" violates check constraint \"strong\"\n"
           "DETAIL:  Failing row contains (" + m + ").\n(23514)";
    // Other tables' rows hold no password: their words help the administrator.
    const QString users = QStringLiteral(
        "ERROR:  new row for relation \"users\" violates check constraint \"named\"\n"
        "DETAIL:  Failing row contains (ACTIVE, newbie, OFFLINE, null).\n"
        "CONTEXT:  COPY users, line 4: \"ACTIVE\tnewbie\tOFFLINE\t\\N\"");
    // A row of the users table holds no password and comes back unchanged.
    QTest::newRow("users row") << users << users;
    const QString duplicate = QStringLiteral(
        "ERROR:  duplicate key value violates unique constraint \"login_pas_pkey\"\n"
        "DETAIL:  Key (\"Login\")=(newbie) already exists.\nCONTEXT:  COPY login_pas, line 5");
    // The key error names only the login and quotes no row, so nothing is masked.
    QTest::newRow("duplicate login, no line quoted") << duplicate << duplicate;
}

void TestLoginPasswordMask::PasswordsMasked()
{
    QFETCH(QString, text);
    QFETCH(QString, masked);
    QCOMPARE(MaskLoginPasswords(text), masked);
}

QTEST_GUILESS_MAIN(TestLoginPasswordMask)
#include "TestLoginPasswordMask.moc"
