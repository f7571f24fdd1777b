/*
 * Tests CompoundFile, the OLE2 compound file reader, against files written by BuildCompoundFile,
 * which also reports a CompoundLayout of where sectors, allocation tables and directory entries
 * were placed. Round-trip cases put a stream of a chosen size beside fixed Small and Large streams
 * and read all three back through FindRootStream and ReadStream. Lookup cases cover
 * case-insensitive names and a directory tree whose links loop. Damage cases change the built
 * bytes at offsets taken from the layout and expect an XlsFormatError whose reason contains a
 * given phrase. A last case reads a fixture .xls from XLS_FIXTURE_DIR.
 */
#include "CompoundFile.h"
#include "XlsFormatError.h"
#include "XlsTestBuilder.h"

#include <QFile>
#include <QRandomGenerator>
#include <QtTest>

#include <functional>

#ifndef XLS_FIXTURE_DIR
#error "XLS_FIXTURE_DIR must name the .xls fixture folder"
#endif

namespace {

// A seeded generator gives the same bytes for the same size and seed, so the expected stream can
// be rebuilt and a failure repeats exactly.
QByteArray Pattern(qsizetype size, quint32 seed)
{
    QRandomGenerator random(seed);
    QByteArray data(size, '\0');
    for (qsizetype i = 0; i < size; ++i)
        data[i] = static_cast<char>(random.bounded(256));
    return data;
}

using Damage = std::function<void(QByteArray& file, const CompoundLayout& layout)>;

}  // namespace

// Registering the callable lets it serve as a QTest data column and be fetched with QFETCH.
Q_DECLARE_METATYPE(Damage)

class TestXlsCompoundFile : public QObject {
    Q_OBJECT

private slots:
    void ReadsStreams_data();
    void ReadsStreams();
    void FindsStreamsByNameIgnoringCase();
    void SurvivesLoopedDirectoryTree();
    void RejectsDamage_data();
    void RejectsDamage();
    void ReadsWorkbookStreamOfRealFile();
};

void TestXlsCompoundFile::ReadsStreams_data()
{
    QTest::addColumn<qsizetype>("size");
    QTest::addColumn<quint32>("minFatSectors");

    // Sizes sit at the edges: 0 bytes, one byte and one 64-byte mini sector, then 4095 against
    // 4096 as the switch from the mini stream to regular sectors.
    QTest::newRow("empty stream") << qsizetype(0) << 0u;
    QTest::newRow("one byte, mini stream") << qsizetype(1) << 0u;
    QTest::newRow("exactly one mini sector") << qsizetype(64) << 0u;
    QTest::newRow("largest mini stream") << qsizetype(4095) << 0u;
    QTest::newRow("smallest regular stream") << qsizetype(4096) << 0u;
    QTest::newRow("regular, partial last sector") << qsizetype(70001) << 0u;
    // More than 109 allocation table sectors: the rest are listed in DIFAT
    // sectors.
    QTest::newRow("allocation table listed in DIFAT sectors") << qsizetype(70001) << 120u;
}

void TestXlsCompoundFile::ReadsStreams()
{
    QFETCH(qsizetype, size);
    QFETCH(quint32, minFatSectors);

    // Small stays in the mini stream and Large in regular sectors, so each payload size is read
    // next to streams stored both ways.
    const QByteArray small = Pattern(100, 7);
    const QByteArray payload = Pattern(size, 42);
    const QByteArray large = Pattern(9000, 9);
    CompoundLayout layout;
    const QByteArray file = BuildCompoundFile(
        {{QStringLiteral("Small"), small}, {QStringLiteral("Workbook"), payload}, {QStringLiteral("Large"), large}},
        minFatSectors, &layout);
    // Above 109 allocation table sectors the builder must have written DIFAT sectors, or the row
    // would not test that path.
    if (minFatSectors > 109)
        QVERIFY(!layout.difatSectors.empty());

    const CompoundFile compound(file);
    QCOMPARE(compound.ReadStream(compound.FindRootStream(QStringLiteral("Workbook"))), payload);
    QCOMPARE(compound.ReadStream(compound.FindRootStream(QStringLiteral("Small"))), small);
    QCOMPARE(compound.ReadStream(compound.FindRootStream(QStringLiteral("Large"))), large);
    // Names come back in the order the builder added them.
    QCOMPARE(compound.RootEntryNames(), (QStringList{"Small", "Workbook", "Large"}));
}

void TestXlsCompoundFile::FindsStreamsByNameIgnoringCase()
{
    const QByteArray file = BuildCompoundFile({{QStringLiteral("WORKBOOK"), Pattern(10, 1)}});
    const CompoundFile compound(file);
    // Index 1 is the first entry after the root, and a mere part of a name such as Book is not a
    // match.
    QCOMPARE(compound.FindRootStream(QStringLiteral("Workbook")), 1);
    QCOMPARE(compound.FindRootStream(QStringLiteral("Book")), -1);
}

void TestXlsCompoundFile::SurvivesLoopedDirectoryTree()
{
    CompoundLayout layout;
    QByteArray file = BuildCompoundFile(
        {{QStringLiteral("A"), Pattern(10, 1)}, {QStringLiteral("Workbook"), Pattern(20, 2)}}, 0, &layout);
    // Entry 2 links back to entry 1 on both sides; entry 1 links to 2.
    PutU32(file, layout.DirectoryEntryOffset(2) + 0x44, 1);
    PutU32(file, layout.DirectoryEntryOffset(2) + 0x48, 1);
    // And entry 1's left link points at itself.
    PutU32(file, layout.DirectoryEntryOffset(1) + 0x44, 1);
    const CompoundFile compound(file);
    // Both lookups must still return despite the looped links, one finding entry 2 and the other
    // giving -1.
    QCOMPARE(compound.FindRootStream(QStringLiteral("Workbook")), 2);
    QCOMPARE(compound.FindRootStream(QStringLiteral("Missing")), -1);
}

void TestXlsCompoundFile::RejectsDamage_data()
{
    QTest::addColumn<qsizetype>("streamSize");
    QTest::addColumn<quint32>("minFatSectors");
    QTest::addColumn<Damage>("damage");
    QTest::addColumn<QString>("reason");

    QTest::newRow("no signature") << qsizetype(5000) << 0u << Damage([](QByteArray& f, const CompoundLayout&) {
        f[0] = 'P';
        f[1] = 'K';
    }) << "not an OLE2 compound file";
    QTest::newRow("header cut short") << qsizetype(5000) << 0u
                                      << Damage([](QByteArray& f, const CompoundLayout&) { f.truncate(300); })
                                      << "too short";
    QTest::newRow("unknown sector size") << qsizetype(5000) << 0u
                                         << Damage([](QByteArray& f, const CompoundLayout&) { PutU16(f, 0x1E, 20); })
                                         << "sector size";
    // A claimed count of 0x7FFFFFFF sectors far exceeds what a 5000-byte stream's file can hold.
    QTest::newRow("more allocation table sectors than the file holds")
        << qsizetype(5000) << 0u << Damage([](QByteArray& f, const CompoundLayout&) { PutU32(f, 0x2C, 0x7FFFFFFF); })
        << "allocation table sectors, but the file holds only";
    QTest::newRow("allocation table sector outside the file")
        << qsizetype(5000) << 0u << Damage([](QByteArray& f, const CompoundLayout&) { PutU32(f, 0x4C, 0xFFFFFF00u); })
        << "outside the file";
    // The reason prints 0x00FFFFFF in decimal, 16777215.
    QTest::newRow("DIFAT sector outside the file")
        << qsizetype(5000) << 120u << Damage([](QByteArray& f, const CompoundLayout&) { PutU32(f, 0x44, 0x00FFFFFFu); })
        << "refers to sector 16777215 outside the file";
    // 120 allocation sectors are listed in the header (109) and one DIFAT
    // sector (11 of its 127 places); claiming 300 makes the reader look for
    // a second DIFAT sector.
    QTest::newRow("DIFAT chain in a loop")
        << qsizetype(150000) << 120u << Damage([](QByteArray& f, const CompoundLayout& l) {
               PutU32(f, 0x2C, 300);
               // The u32 after the sector's 127 places, its link to the next DIFAT sector, is
               // pointed back at the sector itself.
               PutU32(f, CompoundLayout::SectorOffset(l.difatSectors[0]) + 4 * 127, l.difatSectors[0]);
           })
        << "runs in a loop";
    // Without the loop the chain just ends: 109 header places plus 127 in the one DIFAT sector
    // give 236 of the 300 claimed.
    QTest::newRow("DIFAT chain ends early")
        << qsizetype(150000) << 120u << Damage([](QByteArray& f, const CompoundLayout&) { PutU32(f, 0x2C, 300); })
        << "ends after 236 of 300 entries";
    QTest::newRow("directory chain in a loop")
        << qsizetype(5000) << 0u << Damage([](QByteArray& f, const CompoundLayout& l) {
               // The directory sector's allocation entry points to itself, so its chain never
               // reaches an end mark.
               PutU32(f, l.FatEntryOffset(l.directorySector), l.directorySector);
           })
        << "compound file directory runs in a loop";
    // Entry 0 must be the root; setting its byte at 0x42 to 1 leaves the directory without one.
    QTest::newRow("directory without root entry")
        << qsizetype(5000) << 0u
        << Damage([](QByteArray& f, const CompoundLayout& l) { f[l.DirectoryEntryOffset(0) + 0x42] = 1; })
        << "root entry";
    QTest::newRow("stream chain in a loop")
        << qsizetype(5000) << 0u << Damage([](QByteArray& f, const CompoundLayout& l) {
               // The stream's second sector links back to its first.
               PutU32(f, l.FatEntryOffset(l.streamStarts[0] + 1), l.streamStarts[0]);
           })
        << "stream \"Workbook\" runs in a loop";
    QTest::newRow("stream chain leaves the file")
        << qsizetype(5000) << 0u << Damage([](QByteArray& f, const CompoundLayout& l) {
               PutU32(f, l.FatEntryOffset(l.streamStarts[0]), 100000);
           })
        << "refers to sector 100000 outside the file";
    QTest::newRow("stream chain marks a free sector")
        << qsizetype(5000) << 0u << Damage([](QByteArray& f, const CompoundLayout& l) {
               // A free-sector mark inside a chain is reported the same way as a sector number
               // outside the file.
               PutU32(f, l.FatEntryOffset(l.streamStarts[0]), 0xFFFFFFFFu);
           })
        << "outside the file";
    QTest::newRow("stream chain shorter than its size")
        << qsizetype(5000) << 0u << Damage([](QByteArray& f, const CompoundLayout& l) {
               // Ending the chain at the fourth sector leaves 4 sectors of 512 bytes, 2048 of the
               // 5000 bytes.
               PutU32(f, l.FatEntryOffset(l.streamStarts[0] + 3), 0xFFFFFFFEu);
           })
        << "ends after 2048 of its 5000 bytes";
    QTest::newRow("stream larger than the file")
        << qsizetype(5000) << 0u << Damage([](QByteArray& f, const CompoundLayout& l) {
               PutU32(f, l.DirectoryEntryOffset(1) + 0x78, 0xFFFFFFF0u);
           })
        << "more than the whole file";
    // The stream takes the file's last sectors.
    QTest::newRow("file cut before the stream's last sector")
        << qsizetype(30000) << 0u << Damage([](QByteArray& f, const CompoundLayout&) { f.truncate(f.size() - 1000); })
        << "refers to sector 60 outside the file";
    QTest::newRow("file cut inside the stream's last sector")
        << qsizetype(30000) << 0u << Damage([](QByteArray& f, const CompoundLayout&) { f.truncate(f.size() - 500); })
        << "cut short inside the stream \"Workbook\"";
    QTest::newRow("file cut to less than the stream's size")
        << qsizetype(30000) << 0u << Damage([](QByteArray& f, const CompoundLayout&) { f.truncate(f.size() / 2); })
        << "claims 30000 bytes, more than the whole file";
    QTest::newRow("mini stream chain in a loop")
        << qsizetype(1000) << 0u << Damage([](QByteArray& f, const CompoundLayout& l) {
               PutU32(f, l.MiniFatEntryOffset(l.streamStarts[0] + 2), l.streamStarts[0]);
           })
        << "stream \"Workbook\" runs in a loop";
    QTest::newRow("mini stream chain leaves the mini stream")
        << qsizetype(1000) << 0u << Damage([](QByteArray& f, const CompoundLayout& l) {
               PutU32(f, l.MiniFatEntryOffset(l.streamStarts[0]), 5000);
           })
        << "refers to sector 5000 outside the file";
    QTest::newRow("mini stream larger than the file")
        << qsizetype(1000) << 0u << Damage([](QByteArray& f, const CompoundLayout& l) {
               // The root entry's size field gives the size of the mini stream itself, here made
               // far larger than the file.
               PutU32(f, l.DirectoryEntryOffset(0) + 0x78, 0x7FFFFFF0u);
           })
        << "compound file mini stream claims";
}

// Only a Workbook stream is built; the error may come from the constructor or from ReadStream, so
// both sit inside the try.
void TestXlsCompoundFile::RejectsDamage()
{
    QFETCH(qsizetype, streamSize);
    QFETCH(quint32, minFatSectors);
    QFETCH(Damage, damage);
    QFETCH(QString, reason);

    CompoundLayout layout;
    QByteArray file = BuildCompoundFile({{QStringLiteral("Workbook"), Pattern(streamSize, 3)}}, minFatSectors, &layout);
    damage(file, layout);
    try {
        const CompoundFile compound(file);
        compound.ReadStream(compound.FindRootStream(QStringLiteral("Workbook")));
        QFAIL("the damaged file was read");
    } catch (const XlsFormatError& error) {
        QVERIFY2(error.Reason().contains(reason), qPrintable(error.Reason()));
    }
}

void TestXlsCompoundFile::ReadsWorkbookStreamOfRealFile()
{
    QFile fixture(QStringLiteral(XLS_FIXTURE_DIR "/cells.xls"));
    QVERIFY(fixture.open(QIODevice::ReadOnly));
    const CompoundFile compound(fixture.readAll());
    const int index = compound.FindRootStream(QStringLiteral("Workbook"));
    // Entry 0 is the root, so a real Workbook stream has an index above 0.
    QVERIFY(index > 0);
    const QByteArray stream = compound.ReadStream(index);
    // A BIFF8 stream opens with the workbook globals' BOF record.
    QVERIFY(stream.size() > 16);
    QCOMPARE(stream.left(6), QByteArray("\x09\x08\x10\x00\x00\x06", 6));
}

QTEST_GUILESS_MAIN(TestXlsCompoundFile)
#include "TestXlsCompoundFile.moc"
