// The DataBase field's password shown as asterisks and kept apart: where a
// URI's passwords stand, how an edited masked text maps back, and the field
// as the operator types into it.

#include "DataBasePasswordMask.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>

class TestDataBasePasswordMask : public QObject {
    Q_OBJECT
private slots:
    void MaskedAndBack_data();
    void MaskedAndBack();
    void EditedMaskedText_data();
    void EditedMaskedText();
    void FieldMasksWhenTheEditingEnds();
};

void TestDataBasePasswordMask::MaskedAndBack_data()
{
    QTest::addColumn<QString>("uri");
    QTest::addColumn<QString>("masked");
    QTest::addColumn<QStringList>("passwords");

    QTest::newRow("user part") << "postgresql://velmora:S3cret@db.example.org:5432/usersdb"
                               << "postgresql://velmora:********@db.example.org:5432/usersdb" << QStringList{"S3cret"};
    QTest::newRow("postgres scheme, upper case") << "POSTGRES://velmora:S3cret@db/usersdb"
                                                 << "POSTGRES://velmora:********@db/usersdb" << QStringList{"S3cret"};
    QTest::newRow("setting after ?, any case, encoded key")
        << "postgresql://velmora@db/usersdb?sslmode=require&PassWord=S3cret&pass%77ord=Two#frag"
        << "postgresql://velmora@db/usersdb?sslmode=require&PassWord=********&pass%77ord=********#frag"
        << QStringList{"S3cret", "Two"};
    QTest::newRow("both places") << "postgresql://velmora:One@db/usersdb?password=Two"
                                 << "postgresql://velmora:********@db/usersdb?password=********"
                                 << QStringList{"One", "Two"};
    QTest::newRow("encoded @ and : in the password")
        << "postgresql://velmora:p%40ss%3Aw@[::1]:5432/usersdb"
        << "postgresql://velmora:********@[::1]:5432/usersdb" << QStringList{"p%40ss%3Aw", "p@ss:w"};
    QTest::newRow("raw @ in the password: the host follows the last")
        << "postgresql://velmora:p@ss@db/usersdb"
        << "postgresql://velmora:********@db/usersdb" << QStringList{"p@ss"};
    QTest::newRow("no password") << "postgresql://velmora@[::1]:5432/usersdb?sslmode=require"
                                 << "postgresql://velmora@[::1]:5432/usersdb?sslmode=require" << QStringList{};
    QTest::newRow("empty password") << "postgresql://velmora:@db/usersdb?password="
                                    << "postgresql://velmora:@db/usersdb?password=" << QStringList{};
    QTest::newRow("? only in the fragment") << "postgresql://velmora@db/usersdb#?password=x"
                                            << "postgresql://velmora@db/usersdb#?password=x" << QStringList{};
    QTest::newRow("file path that looks like a user part")
        << "/srv/velmora/user:pw@host/UsersDB.sqlite"
        << "/srv/velmora/user:pw@host/UsersDB.sqlite" << QStringList{};
}

void TestDataBasePasswordMask::MaskedAndBack()
{
    QFETCH(QString, uri);
    QFETCH(QString, masked);
    QFETCH(QStringList, passwords);
    QCOMPARE(DataBasePasswordMask::Masked(uri), masked);
    QCOMPARE(DataBasePasswordMask::Unmasked(masked, uri), uri);

    QLineEdit field;
    DataBasePasswordMask mask(&field);
    mask.SetUri(uri);
    QCOMPARE(field.text(), masked);
    QCOMPARE(mask.Uri(), uri);
    QCOMPARE(mask.HasPassword(), !passwords.isEmpty());
    QCOMPARE(mask.Passwords(), passwords);
}

void TestDataBasePasswordMask::EditedMaskedText_data()
{
    QTest::addColumn<QString>("previous");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("uri");

    const QString previous = QStringLiteral("postgresql://velmora:S3cret@db/usersdb?password=Two");
    QTest::newRow("host and database changed")
        << previous << "postgresql://velmora:********@db2.example.org:6432/other?password=********"
        << "postgresql://velmora:S3cret@db2.example.org:6432/other?password=Two";
    QTest::newRow("user changed") << previous << "postgresql://admin:********@db/usersdb"
                                  << "postgresql://admin:S3cret@db/usersdb";
    QTest::newRow("mask replaced") << previous << "postgresql://velmora:new@db/usersdb?password=********"
                                   << "postgresql://velmora:new@db/usersdb?password=Two";
    QTest::newRow("mask shortened: a new password") << previous << "postgresql://velmora:*******@db/usersdb"
                                                    << "postgresql://velmora:*******@db/usersdb";
    QTest::newRow("password removed") << previous << "postgresql://velmora@db/usersdb"
                                      << "postgresql://velmora@db/usersdb";
    QTest::newRow("a file instead") << previous << "/srv/velmora/UsersDB.sqlite"
                                    << "/srv/velmora/UsersDB.sqlite";
    QTest::newRow("mask where none was kept") << "postgresql://velmora@db/usersdb"
                                              << "postgresql://velmora:********@db/usersdb"
                                              << "postgresql://velmora:********@db/usersdb";
}

void TestDataBasePasswordMask::EditedMaskedText()
{
    QFETCH(QString, previous);
    QFETCH(QString, shown);
    QFETCH(QString, uri);
    QCOMPARE(DataBasePasswordMask::Unmasked(shown, previous), uri);
}

void TestDataBasePasswordMask::FieldMasksWhenTheEditingEnds()
{
    QWidget window;
    auto* field = new QLineEdit(&window);
    auto* other = new QLineEdit(&window);
    DataBasePasswordMask mask(field);
    window.show();
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window));

    field->setFocus();
    const QString uri = QStringLiteral("postgresql://velmora:S3cret@db/usersdb");
    QTest::keyClicks(field, uri);
    QCOMPARE(field->text(), uri);
    QCOMPARE(mask.Uri(), uri);

    other->setFocus();
    QCOMPARE(field->text(), QStringLiteral("postgresql://velmora:********@db/usersdb"));
    QCOMPARE(mask.Uri(), uri);
    // Undo cannot bring the typed password back into view.
    field->undo();
    QVERIFY(!field->text().contains(QStringLiteral("S3cret")));

    // The host edited in the masked text: the password stays.
    field->setFocus();
    field->setCursorPosition(field->text().indexOf(QStringLiteral("/usersdb")));
    QTest::keyClicks(field, QStringLiteral("2"));
    QTest::keyClick(field, Qt::Key_Return);
    QCOMPARE(mask.Uri(), QStringLiteral("postgresql://velmora:S3cret@db2/usersdb"));
    QCOMPARE(field->text(), QStringLiteral("postgresql://velmora:********@db2/usersdb"));

    // A text set by the program (the file dialog) replaces it all.
    other->setFocus();
    field->setText(QStringLiteral("/srv/velmora/UsersDB.sqlite"));
    QCOMPARE(mask.Uri(), QStringLiteral("/srv/velmora/UsersDB.sqlite"));
    QVERIFY(!mask.HasPassword());
}

QTEST_MAIN(TestDataBasePasswordMask)
#include "TestDataBasePasswordMask.moc"
