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

Relationship ReadRelationship(XmlPartReader& reader, const QString& sourcePart)
{
    Relationship relationship;
    relationship.id = reader.Attribute("Id");
    relationship.type = reader.Attribute("Type");
    relationship.external = reader.Attribute("TargetMode").compare(QLatin1String("External"), Qt::CaseInsensitive) == 0;
    const QString target = reader.Attribute("Target");
    relationship.target = relationship.external ? target : ResolveTarget(sourcePart, target);
    return relationship;
}

std::vector<Relationship> ReadRelationships(ZipArchive& archive, const QString& sourcePart)
{
    std::vector<Relationship> result;
    const QString relsPart = RelsPartFor(sourcePart);
    if (!archive.HasEntry(relsPart))
        return result;
    XmlPartReader reader(archive, relsPart);
    reader.WalkDocument([&](int) {
        if (reader.Is("Relationship"))
            result.push_back(ReadRelationship(reader, sourcePart));
        return XmlPartReader::Walk::Descend;
    });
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

struct SheetEntry {
    QString name;
    QString relationshipId;
};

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
        if (depth == 1 && !reader.Is("workbook")) {
            archive.Fail(QStringLiteral("it is an Office Open XML package but not a workbook (its main part "
                                        "\"%1\" holds a \"%2\")")
                             .arg(workbookPart, QString::fromUtf8(Head(reader.Name(), 40))));
        }
        if (reader.Is("workbookPr")) {
            info.date1904 = IsTrue(reader.Attribute("date1904"));
        } else if (reader.Is("sheet")) {
            sheets.push_back(ReadSheetEntry(reader));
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
        return;
    }
    archive.Fail(QStringLiteral("the workbook has no worksheet"));
}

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

// The styles part: per cell style (index of cellXfs), what its number
// format makes of a number.
class StyleKinds {
public:
    std::vector<NumberFormatKind> Read(ZipArchive& archive, const QString& stylesPart)
    {
        if (stylesPart.isEmpty() || !archive.HasEntry(stylesPart))
            return {};
        XmlPartReader reader(archive, stylesPart);
        reader.WalkDocument([&](int) { return OnElement(archive, reader); });
        return std::move(styles_);
    }

private:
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

    XmlPartReader::Walk OnCellFormat(ZipArchive& archive, XmlPartReader& reader)
    {
        if (reader.Is("numFmt"))
            OnNumberFormat(reader);
        if (!reader.Is("xf"))
            return XmlPartReader::Walk::Descend;
        bool ok = false;
        const int id = reader.Attribute("numFmtId").toInt(&ok);
        const auto custom = customKinds_.constFind(id);
        styles_.push_back(!ok                            ? NumberFormatKind::Number
                          : custom != customKinds_.cend() ? *custom
                                                          : BuiltInFormatKind(id));
        if (styles_.size() > 10'000'000)
            archive.Fail(QStringLiteral("the styles part lists more cell formats than this reader accepts"));
        return XmlPartReader::Walk::Skip;
    }

    QHash<int, NumberFormatKind> customKinds_;
    std::vector<NumberFormatKind> styles_;
};

constexpr qsizetype kMaxSharedStrings = 16'000'000;

// The text of a string item (<si> or <is>): its <t> and rich-text runs'
// <t>, without phonetic runs (<rPh>) that only annotate the reading.
QString ReadStringItem(XmlPartReader& reader)
{
    QString text;
    reader.WalkElement([&](int) {
        if (reader.Is("rPh") || reader.Is("phoneticPr"))
            return XmlPartReader::Walk::Skip;
        if (!reader.Is("t"))
            return XmlPartReader::Walk::Descend;
        text += reader.ElementText();
        return XmlPartReader::Walk::Done;
    });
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
        reader.WalkDocument([&](int) {
            if (reader.Is("sst")) {
                Reserve(reader);
            } else if (reader.Is("si")) {
                Add(archive, cells.AddText(ReadStringItem(reader)));
                return XmlPartReader::Walk::Done;
            }
            return XmlPartReader::Walk::Descend;
        });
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

// A cell's children as the sheet holds them: its cached value (bytes for
// numbers and indexes, decoded text for texts) and its inline string.
struct CellContent {
    bool hasValue = false;
    QString valueText;
    bool hasInline = false;
    QString inlineText;
};

bool IsTextual(CellType type)
{
    return type == CellType::FormulaText || type == CellType::Error || type == CellType::Date ||
           type == CellType::Inline;
}

// The first worksheet: one handler per element (sheetData, row, c) and one
// per cell type.
class SheetParser {
public:
    SheetParser(ZipArchive& archive, const WorkbookInfo& info, std::vector<NumberFormatKind> styleKinds,
                SharedStrings sharedStrings, SheetCells cells)
        : archive_(archive),
          info_(info),
          styleKinds_(std::move(styleKinds)),
          sharedStrings_(std::move(sharedStrings)),
          cells_(std::move(cells))
    {
    }

    SheetCells Parse()
    {
        XmlPartReader reader(archive_, info_.firstSheetPart);
        reader.ReadAhead();  // the archive is not used elsewhere while the sheet is read
        reader.WalkDocument([&](int) { return OnSheetElement(reader); });
        return std::move(cells_);
    }

private:
    using Walk = XmlPartReader::Walk;

    // Column widths, views, merges and the rest say nothing about values.
    Walk OnSheetElement(XmlPartReader& reader)
    {
        if (reader.Is("worksheet"))
            return Walk::Descend;
        if (!reader.Is("sheetData"))
            return Walk::Skip;
        reader.WalkElement([&](int) { return OnSheetDataElement(reader); });
        return Walk::Done;
    }

    Walk OnSheetDataElement(XmlPartReader& reader)
    {
        if (reader.Is("c")) {
            OnCell(reader);
            return Walk::Done;
        }
        if (reader.Is("row"))
            OnRow(reader);
        return Walk::Descend;
    }

    void OnRow(XmlPartReader& reader)
    {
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
    }

    void OnCell(XmlPartReader& reader)
    {
        PlaceCell(reader);
        const CellType type = TypeOfCell(reader);
        const int style = StyleOfCell(reader);
        const CellContent content = ReadCellContent(reader, IsTextual(type));
        StoreCell(reader, type, style, content);
    }

    // The cell's row and column: its reference, or the next column.
    void PlaceCell(XmlPartReader& reader)
    {
        const QByteArrayView reference = reader.RawAttribute("r");
        if (reference.isEmpty()) {
            if (row_ == 0)
                row_ = 1;
            ++column_;
        } else if (!ParseCellReference(reference, row_, column_)) {
            Fail(reader, QStringLiteral("a cell reference \"%1\" outside the sheet (at most %2 rows and %3 "
                                        "columns)")
                             .arg(QString::fromUtf8(Head(reference, 32)))
                             .arg(kMaxSheetRows)
                             .arg(kMaxSheetColumns));
        }
        if (column_ > kMaxSheetColumns)
            Fail(reader, QStringLiteral("more than %1 columns").arg(kMaxSheetColumns));
    }

    CellType TypeOfCell(XmlPartReader& reader)
    {
        const QByteArrayView typeBytes = Trimmed(reader.RawAttribute("t"));
        const CellType type = TypeOf(typeBytes);
        if (type == CellType::Unknown) {
            Fail(reader, QStringLiteral("cell %1 of the unknown type \"%2\"")
                             .arg(CellReference(row_, column_), QString::fromUtf8(Head(typeBytes, 32))));
        }
        return type;
    }

    static int StyleOfCell(XmlPartReader& reader)
    {
        int style = 0;
        const QByteArrayView s = reader.RawAttribute("s");
        if (!s.isEmpty() && (!ParseInteger(Trimmed(s), style) || style < 0))
            style = 0;
        return style;
    }

    CellContent ReadCellContent(XmlPartReader& reader, bool textual)
    {
        CellContent content;
        rawValue_.clear();  // keeps its capacity
        reader.WalkElement([&](int) {
            if (reader.Is("v")) {
                content.hasValue = true;
                ReadValue(reader, textual, content);
                return Walk::Done;
            }
            if (!reader.Is("is"))
                return Walk::Skip;
            content.inlineText = ReadStringItem(reader);
            content.hasInline = true;
            return Walk::Done;
        });
        return content;
    }

    // A number or index is kept as its bytes (no decoding on the common
    // path), a text decoded.
    void ReadValue(XmlPartReader& reader, bool textual, CellContent& content)
    {
        reader.WalkElement([](int) { return Walk::Descend; },
                           [&](int) {
                               if (textual)
                                   content.valueText += reader.Text();
                               else if (HasAmpersand(reader.RawText()) && !reader.RawTextIsCdata())
                                   rawValue_.append(reader.Text().toUtf8().toStdString());
                               else
                                   rawValue_.append(reader.RawText().data(),
                                                    static_cast<std::size_t>(reader.RawText().size()));
                           });
    }

    QByteArrayView RawValue() const
    {
        return Trimmed(QByteArrayView(rawValue_.data(), static_cast<qsizetype>(rawValue_.size())));
    }
    // For messages and the rare Boolean only.
    QString RawValueText() const { return QString::fromUtf8(Head(RawValue(), 64)); }

    void StoreCell(XmlPartReader& reader, CellType type, int style, const CellContent& content)
    {
        if (type == CellType::Inline) {
            StoreInline(reader, content);
            return;
        }
        const bool empty = IsTextual(type) ? content.valueText.trimmed().isEmpty() && type != CellType::FormulaText
                                           : RawValue().isEmpty();
        if (!content.hasValue || empty)
            return;  // a styled but empty cell, or an empty cached value
        switch (type) {
        case CellType::Shared:
            return StoreShared(reader);
        case CellType::FormulaText:
            if (!content.valueText.isEmpty())
                Store(reader, TextValue(DecodeOoxmlEscapes(content.valueText)));
            return;
        case CellType::Boolean:
            return StoreBoolean(reader);
        case CellType::Error:
            return StoreError(reader, content.valueText);
        case CellType::Date:
            return StoreDate(reader, content.valueText);
        default:
            return StoreNumber(reader, style);
        }
    }

    static CellValue TextValue(QString text)
    {
        CellValue value;
        value.kind = CellValue::Kind::Text;
        value.text = std::move(text);
        return value;
    }

    void StoreInline(XmlPartReader& reader, const CellContent& content)
    {
        const QString text = !content.hasInline && content.hasValue ? DecodeOoxmlEscapes(content.valueText)
                                                                    : content.inlineText;
        if (!text.isEmpty())
            Store(reader, TextValue(text));
    }

    void StoreShared(XmlPartReader& reader)
    {
        qlonglong index = 0;
        if (!ParseInteger(RawValue(), index) || index < 0 || index >= sharedStrings_.Size())
            Fail(reader, QStringLiteral("cell %1 pointing to shared string \"%2\", which does not exist")
                             .arg(CellReference(row_, column_), RawValueText()));
        const SheetText text = sharedStrings_.At(index);
        if (text.length == 0)
            return;
        cells_.SetText(row_, column_, text);
        CountCell(reader);
    }

    void StoreBoolean(XmlPartReader& reader)
    {
        CellValue value;
        value.kind = CellValue::Kind::Boolean;
        value.number = IsTrue(RawValueText()) ? 1 : 0;
        Store(reader, value);
    }

    void StoreError(XmlPartReader& reader, const QString& valueText)
    {
        CellValue value;
        value.kind = CellValue::Kind::Error;
        value.text = valueText.trimmed();
        if (value.text.isEmpty())
            value.text = QStringLiteral("#VALUE!");
        Store(reader, value);
    }

    void StoreDate(XmlPartReader& reader, const QString& valueText)
    {
        const std::optional<double> serial = DateSerialFromIsoText(valueText);
        if (!serial)
            Fail(reader, QStringLiteral("cell %1 holding \"%2\" where a date belongs")
                             .arg(CellReference(row_, column_), valueText));
        CellValue value;
        value.kind = CellValue::Kind::Date;
        value.number = *serial;
        Store(reader, value);
    }

    void StoreNumber(XmlPartReader& reader, int style)
    {
        double number = 0;
        if (!ParseNumber(RawValue(), number))
            Fail(reader, QStringLiteral("cell %1 holding \"%2\" where a number belongs")
                             .arg(CellReference(row_, column_), RawValueText()));
        const auto index = static_cast<std::size_t>(style);
        const NumberFormatKind kind = index < styleKinds_.size() ? styleKinds_[index] : NumberFormatKind::Number;
        Store(reader, NumberCellValue(number, kind, info_.date1904));
    }

    void Store(XmlPartReader& reader, const CellValue& value)
    {
        cells_.Set(row_, column_, value);
        CountCell(reader);
    }

    // Counted here: asking the storage would restore its order each time.
    void CountCell(XmlPartReader& reader)
    {
        if (++stored_ > kMaxSheetCells)
            Fail(reader, QStringLiteral("more than %1 cells, more than this reader loads").arg(kMaxSheetCells));
    }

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

    ZipArchive& archive_;
    const WorkbookInfo& info_;
    std::vector<NumberFormatKind> styleKinds_;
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
    std::vector<NumberFormatKind> styleKinds = StyleKinds().Read(archive, info.stylesPart);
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
