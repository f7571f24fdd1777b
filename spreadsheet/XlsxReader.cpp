#include "XlsxReader.h"

#include "CellText.h"
#include "SheetLoaders.h"
#include "XmlPartReader.h"

#include <QHash>
#include <QStringList>
#include <QUrl>

#include <vector>

namespace {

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
    QString path = QUrl::fromPercentEncoding(target.toUtf8());
    path.replace(u'\\', u'/');
    if (!path.startsWith(u'/'))
        path = PartDirectory(sourcePart) + path;
    QStringList segments;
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

QString RelsPartFor(const QString& part)
{
    const qsizetype slash = part.lastIndexOf(u'/');
    return PartDirectory(part) + QStringLiteral("_rels/") + part.mid(slash + 1) + QStringLiteral(".rels");
}

std::vector<Relationship> ReadRelationships(ZipArchive& archive, const QString& sourcePart)
{
    std::vector<Relationship> result;
    const QString relsPart = RelsPartFor(sourcePart);
    if (!archive.HasEntry(relsPart))
        return result;
    XmlPartReader reader(archive, relsPart);
    for (;;) {
        const auto token = reader.Next();
        if (token == QXmlStreamReader::EndDocument)
            break;
        if (token != QXmlStreamReader::StartElement || reader.Xml().name() != QLatin1String("Relationship"))
            continue;
        const QXmlStreamAttributes attributes = reader.Xml().attributes();
        Relationship relationship;
        relationship.id = attributes.value(QLatin1String("Id")).toString();
        relationship.type = attributes.value(QLatin1String("Type")).toString();
        relationship.external =
            attributes.value(QLatin1String("TargetMode")).compare(QLatin1String("External"), Qt::CaseInsensitive) == 0;
        const QString target = attributes.value(QLatin1String("Target")).toString();
        relationship.target = relationship.external ? target : ResolveTarget(sourcePart, target);
        result.push_back(std::move(relationship));
    }
    return result;
}

const Relationship* FindByType(const std::vector<Relationship>& relationships, QLatin1String suffix)
{
    for (const Relationship& relationship : relationships) {
        if (!relationship.external && TypeIs(relationship.type, suffix))
            return &relationship;
    }
    return nullptr;
}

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

bool IsTrue(QStringView value)
{
    return value == QLatin1String("1") || value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

struct WorkbookInfo {
    bool date1904 = false;
    QString firstSheetPart;
    QString firstSheetName;
    QString stylesPart;
    QString sharedStringsPart;
};

WorkbookInfo ReadWorkbook(ZipArchive& archive)
{
    WorkbookInfo info;
    const QString workbookPart = WorkbookPart(archive);
    const std::vector<Relationship> relationships = ReadRelationships(archive, workbookPart);
    struct SheetEntry {
        QString name;
        QString relationshipId;
    };
    std::vector<SheetEntry> sheets;
    {
        XmlPartReader reader(archive, workbookPart);
        for (;;) {
            const auto token = reader.Next();
            if (token == QXmlStreamReader::EndDocument)
                break;
            if (token != QXmlStreamReader::StartElement)
                continue;
            const QStringView name = reader.Xml().name();
            if (name == QLatin1String("workbookPr")) {
                info.date1904 = IsTrue(reader.Xml().attributes().value(QLatin1String("date1904")));
            } else if (name == QLatin1String("sheet")) {
                SheetEntry sheet;
                for (const QXmlStreamAttribute& attribute : reader.Xml().attributes()) {
                    if (attribute.name() == QLatin1String("name") && attribute.namespaceUri().isEmpty())
                        sheet.name = attribute.value().toString();
                    else if (attribute.name() == QLatin1String("id") &&
                             attribute.namespaceUri().contains(QLatin1String("relationships")))
                        sheet.relationshipId = attribute.value().toString();
                }
                sheets.push_back(std::move(sheet));
                if (sheets.size() > 100000)
                    archive.Fail(QStringLiteral("the workbook lists more sheets than any workbook can hold"));
            }
        }
    }
    // The first worksheet in the workbook's order; chart and macro sheets
    // are not worksheets and are passed over.
    for (const SheetEntry& sheet : sheets) {
        const Relationship* target = nullptr;
        for (const Relationship& relationship : relationships) {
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
        break;
    }
    if (info.firstSheetPart.isEmpty())
        archive.Fail(QStringLiteral("the workbook has no worksheet"));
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

bool IsBuiltInDateFormat(int id)
{
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) || (id >= 50 && id <= 58);
}

// A custom number format shows a date or time when it has a day, month,
// year, hour or second part outside quoted text, escapes and brackets
// ([h], [mm] and [ss] elapsed-time parts count as time).
bool IsDateFormatCode(const QString& code)
{
    const qsizetype n = code.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = code[i].unicode();
        if (c == u'"') {
            const qsizetype close = code.indexOf(u'"', i + 1);
            if (close < 0)
                return false;
            i = close;
        } else if (c == u'\\' || c == u'_' || c == u'*') {
            ++i;
        } else if (c == u'[') {
            const qsizetype close = code.indexOf(u']', i + 1);
            if (close < 0)
                return false;
            const QString inner = code.mid(i + 1, close - i - 1).toLower();
            if (!inner.isEmpty() && inner.count(inner[0]) == inner.size() &&
                (inner[0] == u'h' || inner[0] == u'm' || inner[0] == u's'))
                return true;
            i = close;
        } else {
            switch (c) {
            case u'd': case u'D': case u'm': case u'M': case u'y': case u'Y':
            case u'h': case u'H': case u's': case u'S':
                return true;
            default:
                break;
            }
        }
    }
    return false;
}

// Per cell style (index of cellXfs): whether it shows a date.
std::vector<bool> ReadDateStyles(ZipArchive& archive, const QString& stylesPart)
{
    std::vector<bool> dateStyles;
    if (stylesPart.isEmpty() || !archive.HasEntry(stylesPart))
        return dateStyles;
    QHash<int, bool> customDate;
    XmlPartReader reader(archive, stylesPart);
    bool inCellXfs = false;
    for (;;) {
        const auto token = reader.Next();
        if (token == QXmlStreamReader::EndDocument)
            break;
        const QStringView name = reader.Xml().name();
        if (token == QXmlStreamReader::EndElement) {
            if (name == QLatin1String("cellXfs"))
                inCellXfs = false;
            continue;
        }
        if (token != QXmlStreamReader::StartElement)
            continue;
        if (name == QLatin1String("numFmt")) {
            const QXmlStreamAttributes attributes = reader.Xml().attributes();
            bool ok = false;
            const int id = attributes.value(QLatin1String("numFmtId")).toInt(&ok);
            if (ok)
                customDate.insert(id, IsDateFormatCode(attributes.value(QLatin1String("formatCode")).toString()));
        } else if (name == QLatin1String("cellXfs")) {
            inCellXfs = true;
        } else if (name == QLatin1String("xf") && inCellXfs) {
            bool ok = false;
            const int id = reader.Xml().attributes().value(QLatin1String("numFmtId")).toInt(&ok);
            const auto custom = customDate.constFind(id);
            dateStyles.push_back(ok && (custom != customDate.cend() ? *custom : IsBuiltInDateFormat(id)));
            if (dateStyles.size() > 10'000'000)
                archive.Fail(QStringLiteral("the styles part lists more cell formats than this reader accepts"));
            reader.SkipElement();
        }
    }
    return dateStyles;
}

constexpr qsizetype kMaxSharedStrings = 16'000'000;

// The text of a string item (<si> or <is>): its <t> and rich-text runs'
// <t>, without phonetic runs (<rPh>) that only annotate the reading.
QString ReadStringItem(XmlPartReader& reader)
{
    QString text;
    int depth = 1;
    int skipDepth = 0;  // depth of an rPh/phoneticPr being skipped, 0 when none
    bool inT = false;
    while (depth > 0) {
        switch (reader.Next()) {
        case QXmlStreamReader::StartElement: {
            ++depth;
            const QStringView name = reader.Xml().name();
            if (!skipDepth && (name == QLatin1String("rPh") || name == QLatin1String("phoneticPr")))
                skipDepth = depth;
            else if (!skipDepth && name == QLatin1String("t"))
                inT = true;
            break;
        }
        case QXmlStreamReader::EndElement:
            if (skipDepth == depth)
                skipDepth = 0;
            else if (reader.Xml().name() == QLatin1String("t"))
                inT = false;
            --depth;
            break;
        case QXmlStreamReader::Characters:
            if (inT && !skipDepth)
                text += reader.Xml().text();
            break;
        case QXmlStreamReader::EndDocument:
            reader.Fail(QStringLiteral("the document ends inside a string item"));
        default:
            break;
        }
    }
    return DecodeOoxmlEscapes(text);
}

std::vector<QString> ReadSharedStrings(ZipArchive& archive, const QString& part)
{
    std::vector<QString> strings;
    if (part.isEmpty() || !archive.HasEntry(part))
        return strings;
    XmlPartReader reader(archive, part);
    for (;;) {
        const auto token = reader.Next();
        if (token == QXmlStreamReader::EndDocument)
            break;
        if (token == QXmlStreamReader::StartElement && reader.Xml().name() == QLatin1String("si")) {
            // The count attribute is not trusted for reserving memory.
            if (static_cast<qsizetype>(strings.size()) >= kMaxSharedStrings)
                archive.Fail(QStringLiteral("the shared string table holds more than %1 strings").arg(kMaxSharedStrings));
            strings.push_back(ReadStringItem(reader));
        }
    }
    return strings;
}

// Parses "B7"-style references; column and row stay 0 for a missing part.
bool ParseCellReference(QStringView reference, int& row, int& column)
{
    qsizetype i = 0;
    const qsizetype n = reference.size();
    std::int64_t c = 0;
    while (i < n && reference[i].isLetter()) {
        const char16_t ch = reference[i].toUpper().unicode();
        if (ch < u'A' || ch > u'Z')
            return false;
        c = c * 26 + (ch - u'A' + 1);
        if (c > kMaxSheetColumns)
            return false;
        ++i;
    }
    std::int64_t r = 0;
    const qsizetype digits = i;
    while (i < n && reference[i].isDigit()) {
        r = r * 10 + (reference[i].unicode() - u'0');
        if (r > kMaxSheetRows)
            return false;
        ++i;
    }
    if (i != n || i == 0 || digits == 0 || i == digits)
        return false;
    row = static_cast<int>(r);
    column = static_cast<int>(c);
    return true;
}

class SheetParser {
public:
    SheetParser(ZipArchive& archive, const WorkbookInfo& info, std::vector<bool> dateStyles,
                std::vector<QString> sharedStrings)
        : archive_(archive), info_(info), dateStyles_(std::move(dateStyles)), sharedStrings_(std::move(sharedStrings))
    {
    }

    SheetCells Parse()
    {
        XmlPartReader reader(archive_, info_.firstSheetPart);
        bool inSheetData = false;
        for (;;) {
            const auto token = reader.Next();
            if (token == QXmlStreamReader::EndDocument)
                break;
            const QStringView name = reader.Xml().name();
            if (token == QXmlStreamReader::EndElement) {
                if (name == QLatin1String("sheetData"))
                    inSheetData = false;
                continue;
            }
            if (token != QXmlStreamReader::StartElement)
                continue;
            if (name == QLatin1String("sheetData")) {
                inSheetData = true;
            } else if (inSheetData && name == QLatin1String("row")) {
                const QStringView r = reader.Xml().attributes().value(QLatin1String("r"));
                if (r.isEmpty()) {
                    ++row_;
                } else {
                    bool ok = false;
                    const qlonglong number = r.toLongLong(&ok);
                    if (!ok || number < 1 || number > kMaxSheetRows)
                        Fail(reader, QStringLiteral("a row number \"%1\" outside 1 to %2").arg(r).arg(kMaxSheetRows));
                    row_ = static_cast<int>(number);
                }
                if (row_ > kMaxSheetRows)
                    Fail(reader, QStringLiteral("more than %1 rows").arg(kMaxSheetRows));
                column_ = 0;
            } else if (inSheetData && name == QLatin1String("c")) {
                ReadCell(reader);
            } else if (!inSheetData && name != QLatin1String("worksheet") && name != QLatin1String("sheetData")) {
                // Column widths, views, merges and the rest say nothing about values.
                reader.SkipElement();
            }
        }
        return std::move(cells_);
    }

private:
    [[noreturn]] void Fail(XmlPartReader& reader, const QString& what)
    {
        archive_.Fail(QStringLiteral("the first worksheet \"%1\" (part \"%2\", line %3) has %4")
                          .arg(info_.firstSheetName, reader.Part())
                          .arg(reader.Xml().lineNumber())
                          .arg(what));
    }

    void ReadCell(XmlPartReader& reader)
    {
        QStringView type;
        int style = 0;
        {
            const QXmlStreamAttributes attributes = reader.Xml().attributes();
            const QStringView reference = attributes.value(QLatin1String("r"));
            if (reference.isEmpty()) {
                if (row_ == 0)
                    row_ = 1;
                ++column_;
            } else {
                int r = 0;
                int c = 0;
                if (!ParseCellReference(reference, r, c))
                    Fail(reader, QStringLiteral("a cell reference \"%1\" outside the sheet (at most %2 rows and %3 "
                                                "columns)")
                                     .arg(reference)
                                     .arg(kMaxSheetRows)
                                     .arg(kMaxSheetColumns));
                row_ = r;
                column_ = c;
            }
            if (column_ > kMaxSheetColumns)
                Fail(reader, QStringLiteral("more than %1 columns").arg(kMaxSheetColumns));
            typeText_ = attributes.value(QLatin1String("t")).toString();
            type = typeText_;
            const QStringView s = attributes.value(QLatin1String("s"));
            if (!s.isEmpty()) {
                bool ok = false;
                style = s.toInt(&ok);
                if (!ok || style < 0)
                    style = 0;
            }
        }
        QString valueText;
        bool hasValue = false;
        QString inlineText;
        bool hasInline = false;
        int depth = 1;
        while (depth > 0) {
            switch (reader.Next()) {
            case QXmlStreamReader::StartElement: {
                const QStringView name = reader.Xml().name();
                if (name == QLatin1String("v")) {
                    valueText = reader.ElementText();
                    hasValue = true;
                } else if (name == QLatin1String("is")) {
                    inlineText = ReadStringItem(reader);
                    hasInline = true;
                } else {
                    reader.SkipElement();
                }
                break;
            }
            case QXmlStreamReader::EndElement:
                --depth;
                break;
            case QXmlStreamReader::EndDocument:
                reader.Fail(QStringLiteral("the document ends inside a cell"));
            default:
                break;
            }
        }

        CellValue value;
        if (type == QLatin1String("inlineStr")) {
            if (!hasInline && hasValue)
                inlineText = DecodeOoxmlEscapes(valueText);
            if (inlineText.isEmpty())
                return;
            value.kind = CellValue::Kind::Text;
            value.text = std::move(inlineText);
        } else if (!hasValue || (valueText.trimmed().isEmpty() && type != QLatin1String("str"))) {
            return;  // a styled but empty cell, or an empty cached value
        } else if (type == QLatin1String("s")) {
            bool ok = false;
            const qlonglong index = QStringView(valueText).trimmed().toLongLong(&ok);
            if (!ok || index < 0 || index >= static_cast<qlonglong>(sharedStrings_.size()))
                Fail(reader, QStringLiteral("cell %1 pointing to shared string \"%2\", which does not exist")
                                 .arg(CellReference(row_, column_), valueText));
            const QString& text = sharedStrings_[static_cast<std::size_t>(index)];
            if (text.isEmpty())
                return;
            value.kind = CellValue::Kind::Text;
            value.text = text;
        } else if (type == QLatin1String("str")) {
            if (valueText.isEmpty())
                return;
            value.kind = CellValue::Kind::Text;
            value.text = DecodeOoxmlEscapes(valueText);
        } else if (type == QLatin1String("b")) {
            const QStringView v = QStringView(valueText).trimmed();
            if (v.isEmpty())
                return;
            value.kind = CellValue::Kind::Boolean;
            value.number = IsTrue(v) ? 1 : 0;
        } else if (type == QLatin1String("e")) {
            value.kind = CellValue::Kind::Error;
            value.text = valueText.trimmed();
            if (value.text.isEmpty())
                value.text = QStringLiteral("#VALUE!");
        } else if (type == QLatin1String("d")) {
            if (valueText.trimmed().isEmpty())
                return;
            const std::optional<double> serial = DateSerialFromIsoText(valueText);
            if (!serial)
                Fail(reader, QStringLiteral("cell %1 holding \"%2\" where a date belongs")
                                 .arg(CellReference(row_, column_), valueText));
            value.kind = CellValue::Kind::Date;
            value.number = *serial;
        } else if (type.isEmpty() || type == QLatin1String("n")) {
            const QStringView v = QStringView(valueText).trimmed();
            if (v.isEmpty())
                return;  // an empty cached value: nothing was computed
            bool ok = false;
            const double number = v.toDouble(&ok);
            if (!ok || !std::isfinite(number))
                Fail(reader, QStringLiteral("cell %1 holding \"%2\" where a number belongs")
                                 .arg(CellReference(row_, column_), valueText));
            const bool date = static_cast<std::size_t>(style) < dateStyles_.size() && dateStyles_[static_cast<std::size_t>(style)];
            value.kind = date ? CellValue::Kind::Date : CellValue::Kind::Number;
            value.number = date ? DateSerialFromWorkbookSerial(number, info_.date1904) : number;
        } else {
            Fail(reader, QStringLiteral("cell %1 of the unknown type \"%2\"").arg(CellReference(row_, column_), type));
        }
        cells_.Set(row_, column_, std::move(value));
        // Counted here: asking the storage would restore its order each time.
        if (++stored_ > kMaxSheetCells)
            Fail(reader, QStringLiteral("more than %1 cells, more than this reader loads").arg(kMaxSheetCells));
    }

    ZipArchive& archive_;
    const WorkbookInfo& info_;
    std::vector<bool> dateStyles_;
    std::vector<QString> sharedStrings_;
    SheetCells cells_;
    QString typeText_;
    std::int64_t stored_ = 0;
    int row_ = 0;
    int column_ = 0;
};

}  // namespace

SheetCells LoadXlsxFirstSheet(ZipArchive& archive)
{
    const WorkbookInfo info = ReadWorkbook(archive);
    std::vector<bool> dateStyles = ReadDateStyles(archive, info.stylesPart);
    std::vector<QString> sharedStrings = ReadSharedStrings(archive, info.sharedStringsPart);
    SheetParser parser(archive, info, std::move(dateStyles), std::move(sharedStrings));
    return parser.Parse();
}

SheetCells LoadXlsxFirstSheet(const QString& path)
{
    std::unique_ptr<ZipArchive> archive = ZipArchive::OpenFile(path);
    return LoadXlsxFirstSheet(*archive);
}
