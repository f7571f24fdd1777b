#include "RecUser.h"

#include <QTest>

class TestRecUser : public QObject {
    Q_OBJECT
private slots:
    void ResetEmptiesEveryTextAndSetsNumbers();
    void ResetKeepsOnlyBuffersTheRecordAloneHolds();
};

void TestRecUser::ResetEmptiesEveryTextAndSetsNumbers()
{
    RecUser user;
    QList<QString*> texts{&user.SpareText1, &user.AccountState, &user.SpareText2, &user.Login,       &user.Password,
                          &user.SpareText3, &user.FirstName,    &user.LastName,   &user.SpareText4,  &user.FullName,
                          &user.Department, &user.SpareText5,   &user.Telephone,  &user.Email,       &user.JobTitle,
                          &user.Birth,      &user.SpareText6,   &user.Office,     &user.Description, &user.SpareText7,
                          &user.SpareText8};
    for (QString* text : texts)
        *text = QStringLiteral("Ётот текст");
    user.Id = 42;
    user.SpareNumber1 = 7;
    user.SpareNumber2 = 8;
    user.SpareWord = 0xCAFE;
    user.TrailingBytes.fill(0x5A);

    ResetUserRecord(user);

    for (QString* text : texts)
        QVERIFY(text->isEmpty());
    QCOMPARE(user.Id, -1);
    QCOMPARE(user.SpareNumber1, -1);
    QCOMPARE(user.SpareNumber2, 0);
    QCOMPARE(user.SpareWord, 0xCAFEu);
    for (auto byte : user.TrailingBytes)
        QCOMPARE(byte, std::uint8_t{0x5A});
}

// A record filled again and again reuses its buffers; a copy that shares
// one keeps its text.
void TestRecUser::ResetKeepsOnlyBuffersTheRecordAloneHolds()
{
    RecUser user;
    user.FullName = QStringLiteral("Ann Lee, ") + QString::number(42);
    user.Login = QStringLiteral("alee") + QString::number(7);
    const RecUser copy = user;
    user.FullName.detach();
    const QChar* buffer = user.FullName.constData();
    const qsizetype capacity = user.FullName.capacity();

    ResetUserRecord(user);

    QVERIFY(user.FullName.isEmpty());
    QVERIFY(user.Login.isEmpty());
    QCOMPARE(user.FullName.constData(), buffer);
    QCOMPARE(user.FullName.capacity(), capacity);
    QCOMPARE(copy.FullName, QStringLiteral("Ann Lee, 42"));
    QCOMPARE(copy.Login, QStringLiteral("alee7"));
}

QTEST_GUILESS_MAIN(TestRecUser)
#include "TestRecUser.moc"
