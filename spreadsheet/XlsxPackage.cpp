/*
 * Walks an .xlsx package from its root relationships to the first worksheet. WorkbookPart finds
 * the main part, ReadRelationships reads that part's _rels file, and ReadWorkbookPart lists the
 * sheets in workbook order along with the date system. FindFirstWorksheet then matches those
 * sheets to relationships by id. ReadWorkbook gathers the sheet, styles and shared-strings part
 * names into a WorkbookInfo. StyleKinds reads the styles part separately, giving one
 * NumberFormatKind per cellXfs entry. Refusals here go through the archive's Fail.
 */
#include "XlsxPackage.h"

#include "XmlPartReader.h"

#include <QHash>
#include <QStringList>
#include <QUrl>

#include <algorithm>

namespace {

// Clamps n to the view's size so first() is never asked for more bytes than there are. It is used
// to cap an element name to 40 bytes in a message.
QByteArrayView Head(QByteArrayView view, qsizetype n)
{
    return view.first(std::min(n, view.size()));
}

// Relationship types end the same way in the transitional and the strict
// namespaces; compare the last path segment only.
bool TypeIs(const QString& type, QLatin1String suffix)
{
    return type.endsWith(suffix);
}

struct Relationship {
    QString id;
    QString type;
    QString target;  // resolved part name, no leading slash
    bool external = false;
};

// Keeps the trailing slash: "xl/workbook.xml" gives "xl/". A name with no slash gives an empty
// string, which is the package root.
QString PartDirectory(const QString& part)
{
    const qsizetype slash = part.lastIndexOf(u'/');
    return slash < 0 ? QString() : part.left(slash + 1);
}

// Resolves a relationship target against the part that declares it: an
// absolute target ("/xl/worksheets/sheet1.xml") counts from the package
// root, a relative one from the source part's folder.
QString ResolveTarget(const QString& sourcePart, const QString& target)
{
    // Percent escapes are decoded and backslashes turned into slashes before splitting. For
    // example, "worksheets/../worksheets/sheet1.xml" from "xl/workbook.xml" becomes
    // "xl/worksheets/sheet1.xml".
    QString path = QUrl::fromPercentEncoding(target.toUtf8());
    path.replace(u'\\', u'/');
    if (!path.startsWith(u'/'))
        path = PartDirectory(sourcePart) + path;
    QStringList segments;
    // Empty segments are dropped, so a leading slash disappears and the result matches archive
    // entry names. A ".." at the root is discarded, so "../../x" from "xl/workbook.xml" gives "x".
    for (const QString& segment : path.split(u'/', Qt::SkipEmptyParts)) {
        if (segment == QLatin1String("."))
            continue;
        if (segment == QLatin1String("..")) {
            if (!segments.isEmpty())
                segments.removeLast();
            continue;
        }
        segments << segment;
    }
    return segments.join(u'/');
}

// "xl/workbook.xml" gives "xl/_rels/workbook.xml.rels". An empty part gives "_rels/.rels", the
// package's root relationships, which WorkbookPart reads this way.
QString RelsPartFor(const QString& part)
{
    const qsizetype slash = part.lastIndexOf(u'/');
    return PartDirectory(part) + QStringLiteral("_rels/") + part.mid(slash + 1) + QStringLiteral(".rels");
}

Relationship ReadRelationship(XmlPartReader& reader, const QString& sourcePart)
{
    Relationship relationship;
    relationship.id = reader.Attribute("Id");
    relationship.type = reader.Attribute("Type");
    // External targets are kept as written and are not resolved, since they name no part inside
    // the package.
    relationship.external = reader.Attribute("TargetMode").compare(QLatin1String("External"), Qt::CaseInsensitive) == 0;
    const QString target = reader.Attribute("Target");
    relationship.target = relationship.external ? target : ResolveTarget(sourcePart, target);
    return relationship;
}

std::vector<Relationship> ReadRelationships(ZipArchive& archive, const QString& sourcePart)
{
    std::vector<Relationship> result;
    const QString relsPart = RelsPartFor(sourcePart);
    // A part without a relationships file gives an empty list rather than an error. Callers then
    // fall back to fixed names or fail on their own terms.
    if (!archive.HasEntry(relsPart))
        return result;
    XmlPartReader reader(archive, relsPart);
    // Every element is descended into, so Relationship elements are collected wherever they sit.
    reader.WalkDocument([&](int) {
        if (reader.Is("Relationship"))
            result.push_back(ReadRelationship(reader, sourcePart));
        return XmlPartReader::Walk::Descend;
    });
    return result;
}

// The first internal relationship whose type ends with suffix wins; external ones are never
// returned.
const Relationship* FindByType(const std::vector<Relationship>& relationships, QLatin1String suffix)
{
    for (const Relationship& relationship : relationships) {
        if (!relationship.external && TypeIs(relationship.type, suffix))
            return &relationship;
    }
    return nullptr;
}

// The officeDocument target is used only if that entry exists. Otherwise the fixed name
// xl/workbook.xml is tried. A package holding only xl/workbook.bin is refused as .xlsb.
QString WorkbookPart(ZipArchive& archive)
{
    const std::vector<Relationship> root = ReadRelationships(archive, QString());
    if (const Relationship* office = FindByType(root, QLatin1String("/officeDocument"))) {
        if (archive.HasEntry(office->target))
            return office->target;
    }
    if (archive.HasEntry(QStringLiteral("xl/workbook.xml")))
        return QStringLiteral("xl/workbook.xml");
    if (archive.HasEntry(QStringLiteral("xl/workbook.bin")))
        archive.Fail(QStringLiteral("binary .xlsb workbooks are not supported"));
    archive.Fail(QStringLiteral("it holds no workbook part (no officeDocument relationship, no xl/workbook.xml)"));
}

struct SheetEntry {
    QString name;
    QString relationshipId;
};

// Attributes are matched by local name and namespace. The sheet name must be unprefixed, and the
// relationship id is taken from any namespace whose URI contains "relationships", whatever prefix
// the file gives it.
SheetEntry ReadSheetEntry(XmlPartReader& reader)
{
    SheetEntry sheet;
    for (int i = 0; i < reader.AttributeCount(); ++i) {
        if (reader.AttributeName(i) == "name" && reader.AttributeNamespace(i).isEmpty())
            sheet.name = reader.AttributeValue(i);
        else if (reader.AttributeName(i) == "id" && reader.AttributeNamespace(i).contains("relationships"))
            sheet.relationshipId = reader.AttributeValue(i);
    }
    return sheet;
}

// The workbook part: its date system and its sheets in the workbook's order.
std::vector<SheetEntry> ReadWorkbookPart(ZipArchive& archive, const QString& workbookPart, WorkbookInfo& info)
{
    std::vector<SheetEntry> sheets;
    XmlPartReader reader(archive, workbookPart);
    reader.WalkDocument([&](int depth) {
        // The root element, at depth 1, must be workbook. Otherwise the message quotes at most 40
        // bytes of its name.
        if (depth == 1 && !reader.Is("workbook")) {
            archive.Fail(QStringLiteral("it is an Office Open XML package but not a workbook (its main part "
                                        "\"%1\" holds a \"%2\")")
                             .arg(workbookPart, QString::fromUtf8(Head(reader.Name(), 40))));
        }
        if (reader.Is("workbookPr")) {
            // If workbookPr appears more than once, the last one seen sets date1904.
            info.date1904 = IsTrueValue(reader.Attribute("date1904"));
        } else if (reader.Is("sheet")) {
            sheets.push_back(ReadSheetEntry(reader));
            // Caps the sheet list at 100000 entries, which bounds the memory spent on it.
            if (sheets.size() > 100000)
                archive.Fail(QStringLiteral("the workbook lists more sheets than any workbook can hold"));
        }
        return XmlPartReader::Walk::Descend;
    });
    return sheets;
}

// The first worksheet in the workbook's order; chart and macro sheets are
// not worksheets and are passed over.
void FindFirstWorksheet(ZipArchive& archive, const std::vector<SheetEntry>& sheets,
                        const std::vector<Relationship>& relationships, WorkbookInfo& info)
{
    // Sheets are tried in workbook order. A sheet whose relationship id is missing fails even if
    // it is not a worksheet. Non-worksheet targets are skipped, but an external worksheet fails
    // rather than being skipped.
    for (const SheetEntry& sheet : sheets) {
        const Relationship* target = nullptr;
        for (const Relationship& relationship : relationships) {
            // There is no break, so when several relationships share an id, the last one wins.
            if (relationship.id == sheet.relationshipId)
                target = &relationship;
        }
        if (!target) {
            archive.Fail(QStringLiteral("the sheet \"%1\" has no relationship \"%2\" in the workbook")
                             .arg(sheet.name, sheet.relationshipId));
        }
        if (!TypeIs(target->type, QLatin1String("/worksheet")))
            continue;
        if (target->external)
            archive.Fail(QStringLiteral("the sheet \"%1\" lies outside the workbook file").arg(sheet.name));
        info.firstSheetPart = target->target;
        info.firstSheetName = sheet.name;
        return;
    }
    // Reached when the list is empty or every entry is a chart or macro sheet.
    archive.Fail(QStringLiteral("the workbook has no worksheet"));
}

// The styles part: per cell style (index of cellXfs), what its number
// format makes of a number.
class StyleKinds {
public:
    // styles_ is moved out, so one StyleKinds reads one part; ReadStyleKinds makes a fresh one per
    // call.
    std::vector<NumberFormatKind> Read(ZipArchive& archive, const QString& stylesPart)
    {
        if (stylesPart.isEmpty() || !archive.HasEntry(stylesPart))
            return {};
        XmlPartReader reader(archive, stylesPart);
        reader.WalkDocument([&](int) { return OnElement(archive, reader); });
        return std::move(styles_);
    }

private:
    // numFmt elements are recorded wherever the walk meets them. Once cellXfs is reached, its
    // children are walked and Done is returned. Only xf elements under cellXfs are collected, so
    // an index in styles_ is the position of the xf within cellXfs. xf elements under other
    // parents are passed over.
    XmlPartReader::Walk OnElement(ZipArchive& archive, XmlPartReader& reader)
    {
        if (reader.Is("numFmt")) {
            OnNumberFormat(reader);
        } else if (reader.Is("cellXfs")) {
            reader.WalkElement([&](int) { return OnCellFormat(archive, reader); });
            return XmlPartReader::Walk::Done;
        }
        return XmlPartReader::Walk::Descend;
    }

    void OnNumberFormat(XmlPartReader& reader)
    {
        bool ok = false;
        const int id = reader.Attribute("numFmtId").toInt(&ok);
        if (ok)
            customKinds_.insert(id, FormatCodeKind(reader.Attribute("formatCode")));
    }

    // A numFmt must come before the xf that uses its id, because customKinds_ is consulted at the
    // moment the xf is read. A missing or unparseable numFmtId gives Number. A custom format
    // overrides a built-in one with the same id. For example, numFmtId="14" with no custom 14
    // falls to BuiltInFormatKind(14).
    XmlPartReader::Walk OnCellFormat(ZipArchive& archive, XmlPartReader& reader)
    {
        if (reader.Is("numFmt"))
            OnNumberFormat(reader);
        if (!reader.Is("xf"))
            return XmlPartReader::Walk::Descend;
        bool ok = false;
        const int id = reader.Attribute("numFmtId").toInt(&ok);
        const auto custom = customKinds_.constFind(id);
        styles_.push_back(!ok                             ? NumberFormatKind::Number
                          : custom != customKinds_.cend() ? *custom
                                                          : BuiltInFormatKind(id));
        // Caps the list at 10,000,000 formats, bounding the vector's memory.
        if (styles_.size() > 10'000'000)
            archive.Fail(QStringLiteral("the styles part lists more cell formats than this reader accepts"));
        // Skip, so an xf's own children are not walked as further formats.
        return XmlPartReader::Walk::Skip;
    }

    QHash<int, NumberFormatKind> customKinds_;
    std::vector<NumberFormatKind> styles_;
};

}  // namespace

// Only "1" exactly and "true" in any case count; " 1", "0" and "yes" are all false.
bool IsTrueValue(QStringView value)
{
    return value == QLatin1String("1") || value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

// The order matters: the workbook part must be known before its relationships, and both before the
// sheets can be matched. A missing worksheet part fails here rather than at parse time. The styles
// and shared-strings names stay empty when the workbook has no such relationship.
WorkbookInfo ReadWorkbook(ZipArchive& archive)
{
    WorkbookInfo info;
    const QString workbookPart = WorkbookPart(archive);
    const std::vector<Relationship> relationships = ReadRelationships(archive, workbookPart);
    FindFirstWorksheet(archive, ReadWorkbookPart(archive, workbookPart, info), relationships, info);
    if (!archive.HasEntry(info.firstSheetPart)) {
        archive.Fail(QStringLiteral("the first worksheet \"%1\" is missing (part \"%2\")")
                         .arg(info.firstSheetName, info.firstSheetPart));
    }
    if (const Relationship* styles = FindByType(relationships, QLatin1String("/styles")))
        info.stylesPart = styles->target;
    if (const Relationship* strings = FindByType(relationships, QLatin1String("/sharedStrings")))
        info.sharedStringsPart = strings->target;
    return info;
}

std::vector<NumberFormatKind> ReadStyleKinds(ZipArchive& archive, const QString& stylesPart)
{
    return StyleKinds().Read(archive, stylesPart);
}
