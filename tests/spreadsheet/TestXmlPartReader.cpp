/*
 * Runs XmlPartReader over XML parts that are packed into an in-memory stored zip and opened
 * through ZipArchive::OpenBuffer under the archive name test.xlsx. Table-driven cases turn every
 * token into one string through Dump and compare it with the expected text. Error cases expect a
 * VelmoraError whose message names the reason, the archive and the part. Two more cases build
 * parts big enough to cross the reader's chunk boundaries many times and read them token by token.
 */
#include "StoredZip.h"
#include "VelmoraError.h"
#include "XmlPartReader.h"
#include "ZipArchive.h"

#include <QTest>

// The XML pull parser under the .xlsx and .ods readers, on parts packed into
// an in-memory zip. Each case gives the part and the tokens it must yield
// (S:name{ns}[attr=value...], E:name, T:text) or the words of its error.
class TestXmlPartReader : public QObject {
    Q_OBJECT

private slots:
    void Tokens_data();
    void Tokens();
    void Errors_data();
    void Errors();
    void LargePartStreamsThroughSmallChunks();
    void CdataAcrossChunksComesOutWhole();
};

namespace {

// Reads the part to its end and joins one item per token with spaces, using local names without
// prefixes, so <x:a xmlns:x="urn:x"> prints as S:a{urn:x}; the loop can leave only through
// EndDocument, so any reader error escapes as an exception to the caller.
QString Dump(const QByteArray& xml)
{
    const QByteArray zip = StoredZip({{"part.xml", xml}});
    std::unique_ptr<ZipArchive> archive = ZipArchive::OpenBuffer(zip, QStringLiteral("test.xlsx"));
    XmlPartReader reader(*archive, QStringLiteral("part.xml"));
    QStringList out;
    for (;;) {
        switch (reader.Next()) {
        case XmlPartReader::StartElement: {
            QString item = QStringLiteral("S:") + QString::fromUtf8(reader.Name());
            // The {uri} suffix is added only when the element has a namespace, so unqualified
            // names print bare.
            if (!reader.NamespaceUri().isEmpty())
                item += u'{' + QString::fromUtf8(reader.NamespaceUri()) + u'}';
            for (int i = 0; i < reader.AttributeCount(); ++i) {
                item += u'[' + QString::fromUtf8(reader.AttributeName(i));
                // An unprefixed attribute gets no namespace even under a default xmlns, which is
                // why b's k=2 prints without braces while b itself is in urn:d.
                if (!reader.AttributeNamespace(i).isEmpty())
                    item += u'{' + QString::fromUtf8(reader.AttributeNamespace(i)) + u'}';
                // AttributeValue and Text already give decoded QStrings, while names and namespace
                // URIs come back as UTF-8 bytes.
                item += u'=' + reader.AttributeValue(i) + u']';
            }
            out << item;
            break;
        }
        case XmlPartReader::EndElement:
            out << QStringLiteral("E:") + QString::fromUtf8(reader.Name());
            break;
        case XmlPartReader::Characters:
            out << QStringLiteral("T:") + reader.Text();
            break;
        case XmlPartReader::EndDocument:
            return out.join(u' ');
        }
    }
}

}  // namespace

void TestXmlPartReader::Tokens_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QString>("expected");
    // The declaration and the comment yield no tokens, and a self-closing element yields a start
    // and an end token.
    QTest::newRow("declaration, comment, self-closing")
        << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<!-- c --><a><b/></a>")
        << "S:a S:b E:b E:a";
    QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF<a>x</a>") << "S:a T:x E:a";
    // &amp;amp; decodes once to &amp;, so expansion is applied a single time and not repeated on
    // its own output.
    QTest::newRow("entities and character references")
        << QByteArray("<a t=\"&quot;&lt;&amp;&gt;&apos;\">&#1055;&#x451;&amp;amp;</a>")
        << QString::fromUtf8("S:a[t=\"<&>'] T:Пё&amp; E:a");
    QTest::newRow("CDATA is taken as it stands") << QByteArray("<a><![CDATA[<b>&amp;]]></a>") << "S:a T:<b>&amp; E:a";
    // CR LF and a lone CR both become LF, but &#13; still gives a real CR, so references are
    // expanded after line ends are normalised.
    QTest::newRow("line ends normalised, character references kept")
        << QByteArray("<a>x\r\ny\rz&#13;</a>") << "S:a T:x\ny\nz\r E:a";
    // The tab and the newline inside the attribute value each turn into a space.
    QTest::newRow("attribute blanks normalised") << QByteArray("<a v=\"x\ty\nz\"/>") << "S:a[v=x y z] E:a";
    QTest::newRow("single quotes and > inside values")
        << QByteArray("<a v='1>0' w=\"it's\"/>") << "S:a[v=1>0][w=it's] E:a";
    QTest::newRow("namespaces by prefix, default and attribute")
        << QByteArray("<x:a xmlns:x=\"urn:x\" xmlns=\"urn:d\" xmlns:y=\"urn:y\"><b y:k=\"1\" k=\"2\"/></x:a>")
        << "S:a{urn:x} S:b{urn:d}[k{urn:y}=1][k=2] E:b E:a";
    // The inner binding of p lasts only for b; c, opened after b ends, sees urn:1 again.
    QTest::newRow("prefix rebound in a child")
        << QByteArray("<p:a xmlns:p=\"urn:1\"><p:b xmlns:p=\"urn:2\"/><p:c/></p:a>")
        << "S:a{urn:1} S:b{urn:2} E:b S:c{urn:1} E:c E:a";
    // The comment splits the text into two Characters tokens rather than one merged token.
    QTest::newRow("text split by a comment") << QByteArray("<a>x<!--c-->y</a>") << "S:a T:x T:y E:a";
    QTest::newRow("blanks in tags") << QByteArray("<a  k = \"v\" ></a >") << "S:a[k=v] E:a";
}

void TestXmlPartReader::Tokens()
{
    QFETCH(QByteArray, xml);
    QFETCH(QString, expected);
    QCOMPARE(Dump(xml), expected);
}

void TestXmlPartReader::Errors_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QString>("reason");
    // The DOCTYPE is refused outright, even though it declares the entity the body uses.
    QTest::newRow("document type declaration")
        << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>")
        << "document type declaration";
    QTest::newRow("undeclared entity") << QByteArray("<a>&e;</a>") << "undeclared entity";
    QTest::newRow("mismatched end tag") << QByteArray("<a><b></a></b>") << "closes";
    QTest::newRow("ends inside an element") << QByteArray("<a><b>") << "ends inside an element";
    QTest::newRow("unquoted attribute") << QByteArray("<a k=v/>") << "without quotes";
    QTest::newRow("tag never ends") << QByteArray("<a k=\"v") << "does not end";
    QTest::newRow("two roots") << QByteArray("<a/><b/>") << "second document element";
    QTest::newRow("text after the root") << QByteArray("<a/>junk") << "outside the document element";
    // An empty part has no document element, so the reader reports an error rather than ending
    // quietly.
    QTest::newRow("empty part") << QByteArray("") << "no element";
    QTest::newRow("UTF-16") << QByteArray("\xFF\xFE<\0a\0/\0>\0", 10) << "UTF-8";
    QTest::newRow("bad character reference") << QByteArray("<a>&#xD800;</a>") << "character reference";
    // 5000 unclosed opening tags exceed the reader's nesting limit before the missing ends would
    // be noticed.
    QTest::newRow("deep nesting") << QByteArray("<a>").repeated(5000) << "nested deeper";
}

// Besides the reason, each message must name the archive test.xlsx and the part part.xml; QFAIL
// runs only if Dump returns normally.
void TestXmlPartReader::Errors()
{
    QFETCH(QByteArray, xml);
    QFETCH(QString, reason);
    try {
        Dump(xml);
        QFAIL("the part parsed");
    } catch (const VelmoraError& error) {
        QVERIFY2(error.Message().contains(reason), qPrintable(error.Message()));
        QVERIFY2(error.Message().contains(QLatin1String("test.xlsx")), qPrintable(error.Message()));
        QVERIFY2(error.Message().contains(QLatin1String("part.xml")), qPrintable(error.Message()));
    }
}

void TestXmlPartReader::LargePartStreamsThroughSmallChunks()
{
    // Tokens, texts and attribute values that straddle the reader's chunk
    // boundaries come out whole.
    QByteArray xml("<r>");
    // Value texts of 0 to 96 x's followed by &amp; shift every later tag by a different amount, so
    // boundaries fall at many offsets inside names, attributes and text.
    for (int i = 0; i < 20000; ++i)
        xml += "<c r=\"A" + QByteArray::number(i) + "\"><v>" + QByteArray(i % 97, 'x') + "&amp;</v></c>";
    // One single-quoted attribute of 150000 bytes that holds both > and double quotes, then 300000
    // bytes of text in the same element.
    xml += "<big v='" + QByteArray("a>\"").repeated(50000) + "'>" + QByteArray(300000, 'y') + "</big></r>";
    const QByteArray zip = StoredZip({{"part.xml", xml}});
    std::unique_ptr<ZipArchive> archive = ZipArchive::OpenBuffer(zip, QStringLiteral("test.xlsx"));
    XmlPartReader reader(*archive, QStringLiteral("part.xml"));
    int cells = 0;
    for (;;) {
        const auto token = reader.Next();
        if (token == XmlPartReader::EndDocument)
            break;
        // After a c start tag, the next token must be v's start tag, and ElementText reads v's
        // text up to its end tag.
        if (token == XmlPartReader::StartElement && reader.Is("c")) {
            QCOMPARE(reader.Attribute("r"), QStringLiteral("A%1").arg(cells));
            QCOMPARE(reader.Next(), XmlPartReader::StartElement);
            // For cell 3 the text is "xxx&", with the entity already decoded.
            QCOMPARE(reader.ElementText(), QString(cells % 97, u'x') + u'&');
            ++cells;
        } else if (token == XmlPartReader::StartElement && reader.Is("big")) {
            QCOMPARE(reader.Attribute("v"), QString::fromLatin1(QByteArray("a>\"").repeated(50000)));
            QCOMPARE(reader.ElementText().size(), 300000);
        }
    }
    // Every cell must have been seen, so none was lost at a chunk boundary.
    QCOMPARE(cells, 20000);
}

void TestXmlPartReader::CdataAcrossChunksComesOutWhole()
{
    // CDATA sections of 100 to 1,099 bytes, one after another, over more
    // than a chunk of the reader: some cross from one chunk into the next.
    auto section = [](int i) { return QByteArray::number(i) + ':' + QByteArray(100 + (i * 37) % 1000, 'a' + i % 26); };
    QByteArray xml("<r>");
    for (int i = 0; i < 2000; ++i)
        xml += "<a><![CDATA[" + section(i) + "]]></a>";
    xml += "</r>";
    const QByteArray zip = StoredZip({{"part.xml", xml}});
    std::unique_ptr<ZipArchive> archive = ZipArchive::OpenBuffer(zip, QStringLiteral("test.xlsx"));
    XmlPartReader reader(*archive, QStringLiteral("part.xml"));
    // Consumes r's start tag, so each later Next lands on the next a element.
    QCOMPARE(reader.Next(), XmlPartReader::StartElement);
    for (int i = 0; i < 2000; ++i) {
        QCOMPARE(reader.Next(), XmlPartReader::StartElement);
        QCOMPARE(reader.ElementText(), QString::fromLatin1(section(i)));
    }
}

QTEST_GUILESS_MAIN(TestXmlPartReader)
#include "TestXmlPartReader.moc"
