/*
 * Tells a workbook file's format from its content and sends the path to the loader for that
 * format. DetectWorkbookFormat checks that the path exists, is not a folder and opens, then reads
 * up to eight bytes. On the OLE2 signature it returns Xls; on a zip signature it hands over to
 * DetectZipWorkbook, which looks at the entries inside. Every refusal goes through Refuse, which
 * throws a VelmoraError that names the path.
 */
#include "WorkbookFormat.h"

#include "SheetLoaders.h"
#include "VelmoraError.h"
#include "ZipArchive.h"

#include <QFile>
#include <QFileInfo>

namespace {

const QByteArray kOle2Signature = QByteArray::fromHex("D0CF11E0A1B11AE1");

[[noreturn]] void Refuse(const QString& path, const QString& reason)
{
    throw VelmoraError(QStringLiteral("Cannot open the workbook \"%1\": %2.").arg(path, reason));
}

// The mimetype entry is checked first, so an OpenDocument file that is not a spreadsheet is
// refused before the Office Open XML probes run. A zip with content.xml but no mimetype still
// counts as Ods.
WorkbookFormat DetectZipWorkbook(const QString& path)
{
    std::unique_ptr<ZipArchive> archive = ZipArchive::OpenFile(path);
    if (archive->HasEntry(QStringLiteral("mimetype"))) {
        // Trimmed, so a trailing newline after the mimetype does not change the prefix match.
        const QByteArray mimetype = archive->ReadEntry(QStringLiteral("mimetype"), 256).trimmed();
        if (mimetype.startsWith("application/vnd.oasis.opendocument.spreadsheet"))
            return WorkbookFormat::Ods;
        if (mimetype.startsWith("application/vnd.oasis.opendocument."))
            Refuse(path, QStringLiteral("it is an OpenDocument file of type \"%1\", not a spreadsheet")
                             .arg(QString::fromLatin1(mimetype)));
    }
    if (archive->HasEntry(QStringLiteral("xl/workbook.xml")) || archive->HasEntry(QStringLiteral("_rels/.rels"))) {
        // An .xlsb package also carries _rels/.rels, so the binary workbook part is looked for
        // inside the Office Open XML branch.
        if (archive->HasEntry(QStringLiteral("xl/workbook.bin")))
            Refuse(path, QStringLiteral("binary .xlsb workbooks are not supported"));
        return WorkbookFormat::Xlsx;
    }
    if (archive->HasEntry(QStringLiteral("content.xml")))
        return WorkbookFormat::Ods;
    Refuse(path, QStringLiteral("it is a zip container but neither an Office Open XML workbook nor an "
                                "OpenDocument spreadsheet"));
}

}  // namespace

WorkbookFormat DetectWorkbookFormat(const QString& path)
{
    const QFileInfo info(path);
    if (!info.exists())
        Refuse(path, QStringLiteral("the file does not exist"));
    if (info.isDir())
        Refuse(path, QStringLiteral("it is a folder"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        Refuse(path, file.errorString());
    // A file shorter than eight bytes gives a shorter head. It can then never equal the OLE2
    // signature, but a four-byte zip signature can still match. Only a zero-byte read counts as
    // empty.
    const QByteArray head = file.read(8);
    file.close();
    if (head.isEmpty())
        Refuse(path, QStringLiteral("the file is empty"));
    if (head == kOle2Signature)
        return WorkbookFormat::Xls;
    if (head.startsWith("PK\x03\x04") || head.startsWith("PK\x05\x06"))
        return DetectZipWorkbook(path);
    Refuse(path, QStringLiteral("it is not a workbook (neither a zip container nor an OLE2 compound file)"));
}

SheetCells LoadFirstSheet(const QString& path, SheetLimits limits)
{
    switch (DetectWorkbookFormat(path)) {
    case WorkbookFormat::Xlsx:
        return LoadXlsxFirstSheet(path, limits);
    case WorkbookFormat::Ods:
        return LoadOdsFirstSheet(path, limits);
    case WorkbookFormat::Xls:
        break;
    }
    // Xls reaches this line through the break, so every enumerator is handled.
    return LoadXlsFirstSheet(path, limits);
}
