#include "XlsxReader.h"

#include "CellText.h"
#include "NumberFormats.h"
#include "SheetLoaders.h"
#include "XmlPartReader.h"

#include <QHash>
#include <QByteArrayView>
#include <QStringList>
#include <QUrl>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

QByteArrayView Head(QByteArrayView view, qsizetype n)
{
    return view.first(std::min(n, view.size()));
}

// QByteArrayView::trimmed without its out-of-line call, which showed in
// profiles: a sheet trims several values per cell, and they seldom have
// blanks.
QByteArrayView Trimmed(QByteArrayView view)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    qsizetype begin = 0;
    qsizetype end = view.size();
    while (begin < end && blank(view[begin]))
        ++begin;
    while (end > begin && blank(view[end - 1]))
        --end;
    return view.sliced(begin, end - begin);
}

bool HasAmpersand(QByteArrayView text)
{
    return !text.isEmpty() && std::memchr(text.data(), '&', static_cast<std::size_t>(text.size())) != nullptr;
}

// A decimal integer, the whole of text (already trimmed), an optional sign
// first.
template <typename Integer>
bool ParseInteger(QByteArrayView text, Integer& value)
{
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+')
        ++begin;
    const auto [stop, error] = std::from_chars(begin, end, value);
    return begin != end && error == std::errc() && stop == end;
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
        if (token == XmlPartReader::EndDocument)
            break;
        if (token != XmlPartReader::StartElement || !reader.Is("Relationship"))
            continue;
        Relationship relationship;
        relationship.id = reader.Attribute("Id");
        relationship.type = reader.Attribute("Type");
        relationship.external = reader.Attribute("TargetMode").compare(QLatin1String("External"), Qt::CaseInsensitive) == 0;
        const QString target = reader.Attribute("Target");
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
        bool sawWorkbook = false;
        XmlPartReader reader(archive, workbookPart);
        for (;;) {
            const auto token = reader.Next();
            if (token == XmlPartReader::EndDocument)
                break;
            if (token != XmlPartReader::StartElement)
                continue;
            if (!sawWorkbook) {
                if (!reader.Is("workbook")) {
                    archive.Fail(QStringLiteral("it is an Office Open XML package but not a workbook (its main part "
                                                "\"%1\" holds a \"%2\")")
                                     .arg(workbookPart, QString::fromUtf8(Head(reader.Name(), 40))));
                }
                sawWorkbook = true;
            }
            if (reader.Is("workbookPr")) {
                info.date1904 = IsTrue(reader.Attribute("date1904"));
            } else if (reader.Is("sheet")) {
                SheetEntry sheet;
                for (int i = 0; i < reader.AttributeCount(); ++i) {
                    if (reader.AttributeName(i) == "name" && reader.AttributeNamespace(i).isEmpty())
                        sheet.name = reader.AttributeValue(i);
                    else if (reader.AttributeName(i) == "id" && reader.AttributeNamespace(i).contains("relationships"))
                        sheet.relationshipId = reader.AttributeValue(i);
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

// Per cell style (index of cellXfs): what its number format makes of a number.
std::vector<NumberFormatKind> ReadStyleKinds(ZipArchive& archive, const QString& stylesPart)
{
    std::vector<NumberFormatKind> dateStyles;
    if (stylesPart.isEmpty() || !archive.HasEntry(stylesPart))
        return dateStyles;
    QHash<int, NumberFormatKind> customDate;
    XmlPartReader reader(archive, stylesPart);
    bool inCellXfs = false;
    for (;;) {
        const auto token = reader.Next();
        if (token == XmlPartReader::EndDocument)
            break;
        if (token == XmlPartReader::EndElement) {
            if (reader.Is("cellXfs"))
                inCellXfs = false;
            continue;
        }
        if (token != XmlPartReader::StartElement)
            continue;
        if (reader.Is("numFmt")) {
            bool ok = false;
            const int id = reader.Attribute("numFmtId").toInt(&ok);
            if (ok)
                customDate.insert(id, FormatCodeKind(reader.Attribute("formatCode")));
        } else if (reader.Is("cellXfs")) {
            inCellXfs = true;
        } else if (reader.Is("xf") && inCellXfs) {
            bool ok = false;
            const int id = reader.Attribute("numFmtId").toInt(&ok);
            const auto custom = customDate.constFind(id);
            dateStyles.push_back(!ok                         ? NumberFormatKind::Number
                                 : custom != customDate.cend() ? *custom
                                                               : BuiltInFormatKind(id));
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
        case XmlPartReader::StartElement: {
            ++depth;
            if (!skipDepth && (reader.Is("rPh") || reader.Is("phoneticPr")))
                skipDepth = depth;
            else if (!skipDepth && reader.Is("t"))
                inT = true;
            break;
        }
        case XmlPartReader::EndElement:
            if (skipDepth == depth)
                skipDepth = 0;
            else if (reader.Is("t"))
                inT = false;
            --depth;
            break;
        case XmlPartReader::Characters:
            if (inT && !skipDepth)
                text += reader.Text();
            break;
        case XmlPartReader::EndDocument:
            reader.Malformed(QStringLiteral("the document ends inside a string item"));
        default:
            break;
        }
    }
    return DecodeOoxmlEscapes(text);
}

// The shared string table. Its texts lie back to back in the sheet's text
// store (each stored once, however many cells show it), so the table keeps
// only where each begins: 4 bytes a string.
class SharedStrings {
public:
    qsizetype Size() const { return starts_.empty() ? 0 : static_cast<qsizetype>(starts_.size()) - 1; }
    SheetText At(qsizetype index) const
    {
        const auto i = static_cast<std::size_t>(index);
        return SheetText{starts_[i], starts_[i + 1] - starts_[i]};
    }

    void Read(ZipArchive& archive, const QString& part, SheetCells& cells)
    {
        if (part.isEmpty() || !archive.HasEntry(part))
            return;
        XmlPartReader reader(archive, part);
        reader.ReadAhead();  // the archive is not used elsewhere while the table is read
        for (;;) {
            const auto token = reader.Next();
            if (token == XmlPartReader::EndDocument)
                break;
            if (token == XmlPartReader::StartElement && reader.Is("sst"))
                Reserve(reader);
            else if (token == XmlPartReader::StartElement && reader.Is("si"))
                Add(archive, cells.AddText(ReadStringItem(reader)));
        }
    }

private:
    // The declared count only sizes the first allocation, and only up to a
    // bound: it is not trusted.
    void Reserve(XmlPartReader& reader)
    {
        bool ok = false;
        const qlonglong declared = reader.Attribute("uniqueCount").toLongLong(&ok);
        if (ok && declared > 0)
            starts_.reserve(static_cast<std::size_t>(std::min<qlonglong>(declared, 1 << 20)) + 1);
    }

    void Add(ZipArchive& archive, SheetText text)
    {
        if (Size() >= kMaxSharedStrings)
            archive.Fail(QStringLiteral("the shared string table holds more than %1 strings").arg(kMaxSharedStrings));
        if (starts_.empty())
            starts_.push_back(text.offset);
        starts_.push_back(text.offset + text.length);
    }

    std::vector<std::uint32_t> starts_;  // and, last, the end of the last string
};

// Parses "B7"-style references.
bool ParseCellReference(QByteArrayView reference, int& row, int& column)
{
    reference = Trimmed(reference);
    qsizetype i = 0;
    const qsizetype n = reference.size();
    std::int64_t c = 0;
    while (i < n && ((reference[i] >= 'A' && reference[i] <= 'Z') || (reference[i] >= 'a' && reference[i] <= 'z'))) {
        c = c * 26 + ((reference[i] & ~0x20) - 'A' + 1);
        if (c > kMaxSheetColumns)
            return false;
        ++i;
    }
    const qsizetype letters = i;
    std::int64_t r = 0;
    while (i < n && reference[i] >= '0' && reference[i] <= '9') {
        r = r * 10 + (reference[i] - '0');
        if (r > kMaxSheetRows)
            return false;
        ++i;
    }
    if (i != n || letters == 0 || i == letters || r == 0)
        return false;
    row = static_cast<int>(r);
    column = static_cast<int>(c);
    return true;
}

enum class CellType { Number, Shared, FormulaText, Inline, Boolean, Error, Date, Unknown };

CellType TypeOf(QByteArrayView type)
{
    if (type.isEmpty() || type == "n")
        return CellType::Number;
    if (type == "s")
        return CellType::Shared;
    if (type == "str")
        return CellType::FormulaText;
    if (type == "inlineStr")
        return CellType::Inline;
    if (type == "b")
        return CellType::Boolean;
    if (type == "e")
        return CellType::Error;
    if (type == "d")
        return CellType::Date;
    return CellType::Unknown;
}

class SheetParser {
public:
    SheetParser(ZipArchive& archive, const WorkbookInfo& info, std::vector<NumberFormatKind> dateStyles,
                SharedStrings sharedStrings, SheetCells cells)
        : archive_(archive),
          info_(info),
          dateStyles_(std::move(dateStyles)),
          sharedStrings_(std::move(sharedStrings)),
          cells_(std::move(cells))
    {
    }

    SheetCells Parse()
    {
        XmlPartReader reader(archive_, info_.firstSheetPart);
        reader.ReadAhead();  // the archive is not used elsewhere while the sheet is read
        bool inSheetData = false;
        for (;;) {
            const auto token = reader.Next();
            if (token == XmlPartReader::EndDocument)
                break;
            if (token == XmlPartReader::EndElement) {
                if (reader.Is("sheetData"))
                    inSheetData = false;
                continue;
            }
            if (token != XmlPartReader::StartElement)
                continue;
            if (inSheetData && reader.Is("c")) {
                ReadCell(reader);
            } else if (inSheetData && reader.Is("row")) {
                const QByteArrayView r = reader.RawAttribute("r");
                if (r.isEmpty()) {
                    ++row_;
                } else {
                    qlonglong number = 0;
                    const bool ok = ParseInteger(Trimmed(r), number);
                    if (!ok || number < 1 || number > kMaxSheetRows)
                        Fail(reader, QStringLiteral("a row number \"%1\" outside 1 to %2")
                                         .arg(QString::fromUtf8(Head(r, 32)))
                                         .arg(kMaxSheetRows));
                    row_ = static_cast<int>(number);
                }
                if (row_ > kMaxSheetRows)
                    Fail(reader, QStringLiteral("more than %1 rows").arg(kMaxSheetRows));
                column_ = 0;
            } else if (reader.Is("sheetData")) {
                inSheetData = true;
            } else if (!inSheetData && !reader.Is("worksheet")) {
                // Column widths, views, merges and the rest say nothing about values.
                reader.SkipElement();
            }
        }
        return std::move(cells_);
    }

private:
    [[noreturn]] void Fail(XmlPartReader& reader, const QString& what)
    {
        reader.Fail(QStringLiteral("the first worksheet \"%1\" has %2").arg(info_.firstSheetName, what));
    }

    static bool ParseNumber(QByteArrayView text, double& number)
    {
        text = Trimmed(text);
        const char* begin = text.data();
        const char* end = begin + text.size();
        if (begin != end && *begin == '+')
            ++begin;
        const auto [stop, error] = std::from_chars(begin, end, number);
        return begin != end && error == std::errc() && stop == end && std::isfinite(number);
    }

    void ReadCell(XmlPartReader& reader)
    {
        const QByteArrayView reference = reader.RawAttribute("r");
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
                                 .arg(QString::fromUtf8(Head(reference, 32)))
                                 .arg(kMaxSheetRows)
                                 .arg(kMaxSheetColumns));
            row_ = r;
            column_ = c;
        }
        if (column_ > kMaxSheetColumns)
            Fail(reader, QStringLiteral("more than %1 columns").arg(kMaxSheetColumns));
        // Copied out now: the attribute's bytes do not outlive the next token.
        const QByteArrayView typeBytes = Trimmed(reader.RawAttribute("t"));
        const CellType type = TypeOf(typeBytes);
        if (type == CellType::Unknown) {
            Fail(reader, QStringLiteral("cell %1 of the unknown type \"%2\"")
                             .arg(CellReference(row_, column_), QString::fromUtf8(Head(typeBytes, 32))));
        }
        int style = 0;
        const QByteArrayView s = reader.RawAttribute("s");
        if (!s.isEmpty()) {
            const bool ok = ParseInteger(Trimmed(s), style);
            if (!ok || style < 0)
                style = 0;
        }

        // The cached value: kept as bytes for numbers and indexes, decoded
        // for texts.
        const bool textual = type == CellType::FormulaText || type == CellType::Error ||
                             type == CellType::Date || type == CellType::Inline;
        rawValue_.clear();  // keeps its capacity
        QString valueText;
        bool hasValue = false;
        QString inlineText;
        bool hasInline = false;
        int depth = 1;
        while (depth > 0) {
            switch (reader.Next()) {
            case XmlPartReader::StartElement:
                if (reader.Is("v")) {
                    hasValue = true;
                    int inner = 1;
                    while (inner > 0) {
                        switch (reader.Next()) {
                        case XmlPartReader::StartElement:
                            ++inner;
                            break;
                        case XmlPartReader::EndElement:
                            --inner;
                            break;
                        case XmlPartReader::Characters:
                            if (textual)
                                valueText += reader.Text();
                            else if (HasAmpersand(reader.RawText()) && !reader.RawTextIsCdata())
                                rawValue_.append(reader.Text().toUtf8().toStdString());
                            else
                                rawValue_.append(reader.RawText().data(), static_cast<std::size_t>(reader.RawText().size()));
                            break;
                        case XmlPartReader::EndDocument:
                            reader.Malformed(QStringLiteral("the document ends inside a cell"));
                        }
                    }
                } else if (reader.Is("is")) {
                    inlineText = ReadStringItem(reader);
                    hasInline = true;
                } else {
                    reader.SkipElement();
                }
                break;
            case XmlPartReader::EndElement:
                --depth;
                break;
            case XmlPartReader::EndDocument:
                reader.Malformed(QStringLiteral("the document ends inside a cell"));
            case XmlPartReader::Characters:
                break;
            }
        }
        const QByteArrayView rawValue = Trimmed(QByteArrayView(rawValue_.data(), static_cast<qsizetype>(rawValue_.size())));
        // For messages and the rare Boolean only.
        auto rawText = [&rawValue] { return QString::fromUtf8(Head(rawValue, 64)); };

        CellValue value;
        if (type == CellType::Inline) {
            if (!hasInline && hasValue)
                inlineText = DecodeOoxmlEscapes(valueText);
            if (inlineText.isEmpty())
                return;
            value.kind = CellValue::Kind::Text;
            value.text = std::move(inlineText);
        } else if (!hasValue || (textual ? valueText.trimmed().isEmpty() && type != CellType::FormulaText
                                         : rawValue.isEmpty())) {
            return;  // a styled but empty cell, or an empty cached value
        } else if (type == CellType::Shared) {
            qlonglong index = 0;
            const bool ok = ParseInteger(rawValue, index);
            if (!ok || index < 0 || index >= sharedStrings_.Size())
                Fail(reader, QStringLiteral("cell %1 pointing to shared string \"%2\", which does not exist")
                                 .arg(CellReference(row_, column_), rawText()));
            const SheetText text = sharedStrings_.At(index);
            if (text.length == 0)
                return;
            cells_.SetText(row_, column_, text);
            CountCell(reader);
            return;
        } else if (type == CellType::FormulaText) {
            if (valueText.isEmpty())
                return;
            value.kind = CellValue::Kind::Text;
            value.text = DecodeOoxmlEscapes(valueText);
        } else if (type == CellType::Boolean) {
            value.kind = CellValue::Kind::Boolean;
            value.number = IsTrue(rawText()) ? 1 : 0;
        } else if (type == CellType::Error) {
            value.kind = CellValue::Kind::Error;
            value.text = valueText.trimmed();
            if (value.text.isEmpty())
                value.text = QStringLiteral("#VALUE!");
        } else if (type == CellType::Date) {
            if (valueText.trimmed().isEmpty())
                return;
            const std::optional<double> serial = DateSerialFromIsoText(valueText);
            if (!serial)
                Fail(reader, QStringLiteral("cell %1 holding \"%2\" where a date belongs")
                                 .arg(CellReference(row_, column_), valueText));
            value.kind = CellValue::Kind::Date;
            value.number = *serial;
        } else {
            double number = 0;
            if (!ParseNumber(rawValue, number))
                Fail(reader, QStringLiteral("cell %1 holding \"%2\" where a number belongs")
                                 .arg(CellReference(row_, column_), rawText()));
            const NumberFormatKind kind = static_cast<std::size_t>(style) < dateStyles_.size()
                                              ? dateStyles_[static_cast<std::size_t>(style)]
                                              : NumberFormatKind::Number;
            value = NumberCellValue(number, kind, info_.date1904);
        }
        cells_.Set(row_, column_, value);
        CountCell(reader);
    }

    // Counted here: asking the storage would restore its order each time.
    void CountCell(XmlPartReader& reader)
    {
        if (++stored_ > kMaxSheetCells)
            Fail(reader, QStringLiteral("more than %1 cells, more than this reader loads").arg(kMaxSheetCells));
    }

    ZipArchive& archive_;
    const WorkbookInfo& info_;
    std::vector<NumberFormatKind> dateStyles_;
    SharedStrings sharedStrings_;
    SheetCells cells_;
    std::string rawValue_;  // std::string: QByteArray's append is an out-of-line insert
    std::int64_t stored_ = 0;
    int row_ = 0;
    int column_ = 0;
};

}  // namespace

SheetCells LoadXlsxFirstSheet(ZipArchive& archive, std::int64_t maxTextBytes)
{
    const WorkbookInfo info = ReadWorkbook(archive);
    std::vector<NumberFormatKind> styleKinds = ReadStyleKinds(archive, info.stylesPart);
    try {
        SheetCells cells(maxTextBytes);
        SharedStrings sharedStrings;
        sharedStrings.Read(archive, info.sharedStringsPart, cells);
        SheetParser parser(archive, info, std::move(styleKinds), std::move(sharedStrings), std::move(cells));
        return parser.Parse();
    } catch (const SheetTextLimitError& error) {
        archive.Fail(error.Reason());
    }
}

SheetCells LoadXlsxFirstSheet(const QString& path)
{
    std::unique_ptr<ZipArchive> archive = ZipArchive::OpenFile(path);
    return LoadXlsxFirstSheet(*archive);
}
