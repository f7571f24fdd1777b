#include "AddressSelection.h"
#include "VelmoraError.h"

#include <QTest>

class TestAddressSelection : public QObject {
    Q_OBJECT
private slots:
    void SplitTextPieces_data();
    void SplitTextPieces();
    void FindTextPositions_data();
    void FindTextPositions();
    void Select_data();
    void Select();
    void SelectErrors_data();
    void SelectErrors();
    void HostAddressesAreIpv4AndBounded();
};

void TestAddressSelection::SplitTextPieces_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("pieces");
    QTest::newRow("four parts") << "1.2.3.4" << QStringList{"1", "2", "3", "4"};
    QTest::newRow("leading delimiter") << ".1.2" << QStringList{"1", "2"};
    QTest::newRow("trailing delimiter") << "1.2." << QStringList{"1", "2"};
    QTest::newRow("adjacent delimiters") << "1..2" << QStringList{"1", "", "2"};
    QTest::newRow("one delimiter") << "." << QStringList{};
    QTest::newRow("two delimiters") << ".." << QStringList{""};
    QTest::newRow("no delimiter") << "abc" << QStringList{"abc"};
    QTest::newRow("empty") << "" << QStringList{};
    QTest::newRow("mask with trailing dot") << "192.168.1.*." << QStringList{"192", "168", "1", "*"};
    QTest::newRow("both ends") << ".a.b." << QStringList{"a", "b"};
}

void TestAddressSelection::SplitTextPieces()
{
    QFETCH(QString, text);
    QFETCH(QStringList, pieces);
    QCOMPARE(SplitText(text, u'.'), pieces);
}

void TestAddressSelection::FindTextPositions_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("position");
    QTest::newRow("first") << "."
                           << "1.2.3" << 1 << 2;
    QTest::newRow("from later start") << "."
                                      << "1.2.3" << 3 << 4;
    QTest::newRow("start on match") << "."
                                    << "1.2.3" << 4 << 4;
    QTest::newRow("start below one") << "."
                                     << "1.2" << -5 << 2;
    QTest::newRow("not found") << "x"
                               << "1.2" << 1 << 0;
    QTest::newRow("empty pattern") << ""
                                   << "1.2" << 1 << 0;
    QTest::newRow("empty text") << "."
                                << "" << 1 << 0;
    QTest::newRow("start beyond last possible") << "23"
                                                << "123" << 3 << 0;
    QTest::newRow("start at last possible") << "23"
                                            << "123" << 2 << 2;
    QTest::newRow("case sensitive") << "A"
                                    << "abA" << 1 << 3;
}

void TestAddressSelection::FindTextPositions()
{
    QFETCH(QString, pattern);
    QFETCH(QString, text);
    QFETCH(int, start);
    QFETCH(int, position);
    QCOMPARE(FindText(pattern, text, start), position);
}

void TestAddressSelection::Select_data()
{
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("chosen");
    const QStringList two{"10.0.0.5", "192.168.1.20"};
    QTest::newRow("mask picks second") << two << "192.168.*.*"
                                       << "192.168.1.20";
    QTest::newRow("all-star mask picks first") << two << "*.*.*.*"
                                               << "10.0.0.5";
    QTest::newRow("unmatched mask gives first") << two << "172.16.*.*"
                                                << "10.0.0.5";
    QTest::newRow("empty setting gives first") << two << ""
                                               << "10.0.0.5";
    QTest::newRow("exact address") << two << "192.168.1.20"
                                   << "192.168.1.20";
    QTest::newRow("contained in joined text") << two << "192.168.1.2"
                                              << "192.168.1.2";
    QTest::newRow("spanning the comma") << two << "5,192"
                                        << "5,192";
    QTest::newRow("absent address gives empty") << two << "10.0.0.7"
                                                << "";
    QTest::newRow("star inside a part") << two << "1*.0.0.*"
                                        << "10.0.0.5";
    QTest::newRow("leading zero does not match") << two << "010.0.0.*"
                                                 << "10.0.0.5";
    QTest::newRow("leading zero no match, second") << QStringList{"10.0.0.5", "192.168.1.20"} << "192.168.001.*"
                                                   << "10.0.0.5";
    QTest::newRow("trailing delimiter is a valid mask") << two << "192.168.1.*."
                                                        << "192.168.1.20";
    QTest::newRow("empty part matches nothing") << two << "192..*.1"
                                                << "10.0.0.5";
    QTest::newRow("first match in list order")
        << QStringList{"10.0.0.5", "192.168.1.20", "192.168.2.30"} << "192.168.*.*"
        << "192.168.1.20";
    QTest::newRow("one address ignores bad mask") << QStringList{"10.0.0.5"} << "192.168.*"
                                                  << "10.0.0.5";
    QTest::newRow("one address ignores absent setting") << QStringList{"10.0.0.5"} << "1.2.3.4"
                                                        << "10.0.0.5";
    QStringList twelve;
    for (int i = 1; i <= 12; ++i)
        twelve << QStringLiteral("10.0.0.%1").arg(i);
    QTest::newRow("twelfth address never chosen by mask") << twelve << "10.0.0.12*"
                                                          << "10.0.0.1";
    QTest::newRow("twelfth address not in joined text") << twelve << "10.0.0.12"
                                                        << "";
    QTest::newRow("eleventh address chosen") << twelve << "*.*.*.11"
                                             << "10.0.0.11";
}

void TestAddressSelection::Select()
{
    QFETCH(QStringList, addresses);
    QFETCH(QString, setting);
    QFETCH(QString, chosen);
    QCOMPARE(SelectLocalAddress(addresses, setting, QStringLiteral("/etc/velmora/velmora.ini")), chosen);
}

void TestAddressSelection::SelectErrors_data()
{
    QTest::addColumn<QStringList>("addresses");
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("message");
    const QStringList two{"10.0.0.5", "192.168.1.20"};
    QTest::newRow("three-part mask") << two << "192.168.*"
                                     << "/srv/cfg/velmora.ini not correct IP parameter";
    QTest::newRow("five-part mask") << two << "1.2.3.4.*"
                                    << "/srv/cfg/velmora.ini not correct IP parameter";
    QTest::newRow("10.1.*") << two << "10.1.*"
                            << "/srv/cfg/velmora.ini not correct IP parameter";
    QTest::newRow("no address") << QStringList{} << ""
                                << "IP not found. Check network settings.";
    QTest::newRow("no address with mask") << QStringList{} << "*.*.*.*"
                                          << "IP not found. Check network settings.";
}

void TestAddressSelection::SelectErrors()
{
    QFETCH(QStringList, addresses);
    QFETCH(QString, setting);
    QFETCH(QString, message);
    try {
        SelectLocalAddress(addresses, setting, QStringLiteral("/srv/cfg/velmora.ini"));
        QFAIL("no error raised");
    } catch (const VelmoraError& error) {
        QCOMPARE(error.Message(), message);
    }
}

void TestAddressSelection::HostAddressesAreIpv4AndBounded()
{
    QStringList list{"stale"};
    const int count = GetHostAddresses(list);
    QCOMPARE(count, list.size());
    QVERIFY(count <= MaxHostAddresses);
    QVERIFY(!list.contains("stale"));
    for (const QString& address : list) {
        QCOMPARE(SplitText(address, u'.').size(), 4);
        QCOMPARE(list.count(address), 1);
    }
}

QTEST_GUILESS_MAIN(TestAddressSelection)
#include "TestAddressSelection.moc"
