#include "OdsReader.h"

#include "CellText.h"
#include "SheetLoaders.h"
#include "XmlPartReader.h"

#include <QRegularExpression>

#include <cmath>

namespace {

const QByteArrayView kTableNs("urn:oasis:names:tc:opendocument:xmlns:table:1.0");
const QByteArrayView kTextNs("urn:oasis:names:tc:opendocument:xmlns:text:1.0");
const QByteArrayView kOfficeNs("urn:oasis:names:tc:opendocument:xmlns:office:1.0");

// The manifest marks every encrypted part; their content is ciphertext.
void RefuseEncrypted(ZipArchive& archive)
{
    const QString manifest = QStringLiteral("META-INF/manifest.xml");
    if (!archive.HasEntry(manifest))
        return;
    const QByteArray text = archive.ReadEntry(manifest, 16 << 20);
    if (text.contains("encryption-data"))
        archive.Fail(QStringLiteral("it is encrypted (password-protected); save it without a password first"));
}

// "PT13H45M30.5S" (or with days "P1DT2H") as a fraction of a day.
std::optional<double> DurationInDays(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral(
        R"(^\s*(-)?P(?:(\d+(?:\.\d+)?)D)?(?:T(?:(\d+(?:\.\d+)?)H)?(?:(\d+(?:\.\d+)?)M)?(?:(\d+(?:\.\d+)?)S)?)?\s*$)"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;
    const double days = match.captured(2).toDouble() + match.captured(3).toDouble() / 24.0
                        + match.captured(4).toDouble() / 1440.0 + match.captured(5).toDouble() / 86400.0;
    return match.captured(1).isEmpty() ? days : -days;
}

bool IsBooleanConstantFormula(const QString& formula)
{
    QString f = formula.trimmed().toUpper();
    if (f.startsWith(QLatin1String("OF:")))
        f.remove(0, 3);
    return f == QLatin1String("=TRUE()") || f == QLatin1String("=FALSE()");
}

// The error value of a formula that is nothing but an error constant
// ("of:=#N/A", "=#DIV/0!"), or nothing.
std::optional<QString> ErrorConstantFormula(const QString& formula)
{
    QStringView f = QStringView(formula).trimmed();
    const qsizetype equals = f.indexOf(u'=');
    if (equals < 0 || f.left(equals).contains(u'#'))
        return std::nullopt;
    const QStringView constant = f.sliced(equals + 1).trimmed();
    if (!IsErrorValueText(constant))
        return std::nullopt;
    return constant.toString().toUpper();
}

// An error that the producer did not mark as one. Gnumeric writes a formula
// whose value is an error as a string cell holding the error's text (for an
// error constant the formula is the constant itself); Excel's export writes
// a float cell of value 0 whose paragraph shows the error. A cell without
// a formula is typed text and stays text, whatever it says, and so does a
// formula giving any other text.
std::optional<QString> UnmarkedError(const QString& valueType, const QString& formula, const QString& stringResult,
                                     const QString& shown)
{
    if (!formula.isEmpty()) {
        if (std::optional<QString> constant = ErrorConstantFormula(formula))
            return constant;
        if (IsErrorValueText(stringResult.trimmed()))
            return stringResult.trimmed().toUpper();
    }
    // A number, date, time or Boolean never shows as an error value's text
    // unless it is one.
    const bool textual = valueType.isEmpty() || valueType == QLatin1String("string");
    if (!textual && IsErrorValueText(shown.trimmed()))
        return shown.trimmed().toUpper();
    return std::nullopt;
}

// What a cell's attributes say about its value.
struct CellAttributes {
    QString valueType;  // office:value-type
    // LibreOffice marks an error with calcext:value-type="error"; other
    // producers may use an attribute of their own namespace, or the office
    // one.
    bool markedError = false;
    QString number;
    QString dateValue;
    QString timeValue;
    QString booleanValue;
    bool hasStringValue = false;
    QString stringValue;
    QString formula;

    static CellAttributes Read(XmlPartReader& reader)
    {
        CellAttributes a;
        a.valueType = reader.Attribute("value-type", kOfficeNs);
        for (int i = 0; i < reader.AttributeCount(); ++i) {
            if (reader.AttributeName(i) == "value-type"
                && reader.AttributeValue(i).trimmed().compare(QLatin1String("error"), Qt::CaseInsensitive) == 0)
                a.markedError = true;
        }
        a.number = reader.Attribute("value", kOfficeNs);
        a.dateValue = reader.Attribute("date-value", kOfficeNs);
        a.timeValue = reader.Attribute("time-value", kOfficeNs);
        a.booleanValue = reader.Attribute("boolean-value", kOfficeNs);
        a.hasStringValue = reader.HasAttribute("string-value", kOfficeNs);
        a.stringValue = reader.Attribute("string-value", kOfficeNs);
        a.formula = reader.Attribute("formula", kTableNs);
        return a;
    }

    bool Is(const char* type) const { return valueType == QLatin1String(type); }
};

// The first table: one handler per element (table, row containers, row,
// cell, the cell's paragraphs and text markup) and one per value type.
class ContentParser {
public:
    ContentParser(ZipArchive& archive, SheetLimits limits)
        : archive_(archive),
          cells_(limits)
    {
    }

    SheetCells Parse()
    {
        XmlPartReader reader(archive_, QStringLiteral("content.xml"));
        bool found = false;
        reader.WalkDocument([&](int) {
            if (!IsTable(reader, "table"))
                return Walk::Descend;
            tableName_ = reader.Attribute("name", kTableNs);
            ReadTable(reader);
            found = true;
            return Walk::Stop;
        });
        if (!found)
            archive_.Fail(QStringLiteral("the spreadsheet has no table"));
        return std::move(cells_);
    }

private:
    using Walk = XmlPartReader::Walk;

    // A cell of the row, its text (when it has one) stored once for all
    // its repetitions.
    struct PendingCell {
        qint64 column;
        qint64 repeat;
        CellValue value;
        std::optional<SheetText> text;
    };

    static bool IsTable(XmlPartReader& reader, const char* name)
    {
        return reader.Is(name) && reader.NamespaceUri() == kTableNs;
    }

    [[noreturn]] void Fail(XmlPartReader& reader, const QString& what)
    {
        reader.Fail(QStringLiteral("the first table \"%1\" has %2").arg(tableName_, what));
    }

    static qint64 Repeat(XmlPartReader& reader, QByteArrayView attribute)
    {
        const QString value = reader.Attribute(attribute, kTableNs);
        if (value.isEmpty())
            return 1;
        bool ok = false;
        const qint64 n = value.toLongLong(&ok);
        return ok && n >= 1 ? n : 1;
    }

    // Rows may sit in header-row, row-group and rows containers, at any
    // depth; nested tables (inside a cell's shapes) are not this table's.
    void ReadTable(XmlPartReader& reader)
    {
        reader.WalkElement([&](int) {
            if (IsTable(reader, "table-row")) {
                ReadRow(reader);
                return Walk::Done;
            }
            const bool container = IsTable(reader, "table-header-rows") || IsTable(reader, "table-row-group")
                                   || IsTable(reader, "table-rows");
            return container ? Walk::Descend : Walk::Skip;
        });
    }

    void ReadRow(XmlPartReader& reader)
    {
        const qint64 rowRepeat = Repeat(reader, "number-rows-repeated");
        const qint64 firstRow = nextRow_;
        std::vector<PendingCell> cells;
        qint64 column = 1;
        reader.WalkElement([&](int) {
            if (!IsTable(reader, "table-cell") && !IsTable(reader, "covered-table-cell"))
                return Walk::Skip;
            const qint64 repeat = Repeat(reader, "number-columns-repeated");
            if (std::optional<CellValue> value = ReadCell(reader))
                cells.push_back(Pending(reader, column, repeat, std::move(*value)));
            column += repeat;
            if (column > (qint64(1) << 40))
                Fail(reader, QStringLiteral("an impossible number of columns"));
            return Walk::Done;
        });
        nextRow_ += rowRepeat;
        if (!cells.empty())  // empty rows, however often repeated, store nothing
            StoreRows(reader, firstRow, rowRepeat, cells);
    }

    PendingCell Pending(XmlPartReader& reader, qint64 column, qint64 repeat, CellValue value)
    {
        if (column + repeat - 1 > kMaxSheetColumns)
            Fail(reader, QStringLiteral("a value beyond column %1").arg(kMaxSheetColumns));
        std::optional<SheetText> text;
        if (value.kind == CellValue::Kind::Text || value.kind == CellValue::Kind::Error) {
            text = cells_.AddText(value.text);
            value.text = QString();
        }
        return PendingCell{column, repeat, std::move(value), text};
    }

    void StoreRows(XmlPartReader& reader, qint64 firstRow, qint64 rowRepeat, const std::vector<PendingCell>& cells)
    {
        if (firstRow + rowRepeat - 1 > kMaxSheetRows)
            Fail(reader, QStringLiteral("a value beyond row %1").arg(kMaxSheetRows));
        qint64 perRow = 0;
        for (const PendingCell& cell : cells)
            perRow += cell.repeat;
        // perRow is at most the columns a row has and rowRepeat at most
        // the rows a sheet has: their product cannot overflow.
        cells_.ExpectCells(perRow * rowRepeat);
        for (qint64 r = firstRow; r < firstRow + rowRepeat; ++r) {
            for (const PendingCell& cell : cells) {
                for (qint64 c = cell.column; c < cell.column + cell.repeat; ++c) {
                    if (cell.text)
                        cells_.SetText(static_cast<int>(r), static_cast<int>(c), *cell.text, cell.value.kind);
                    else
                        cells_.Set(static_cast<int>(r), static_cast<int>(c), cell.value);
                }
            }
        }
    }

    // The cell's value, or nothing for an empty cell.
    std::optional<CellValue> ReadCell(XmlPartReader& reader)
    {
        const CellAttributes a = CellAttributes::Read(reader);
        const QString text = ReadCellText(reader);
        if (a.markedError)
            return ErrorValue(text.isEmpty() ? QStringLiteral("#VALUE!") : text);
        if (std::optional<QString> code =
                UnmarkedError(a.valueType, a.formula, a.hasStringValue ? a.stringValue : text, text))
            return ErrorValue(std::move(*code));
        if (a.Is("float") && IsBooleanConstantFormula(a.formula)) {
            // LibreOffice stores a Boolean it took over from another format
            // as the formula TRUE() or FALSE() with a numeric result.
            return Value(CellValue::Kind::Boolean, ParseNumber(reader, a.number) != 0 ? 1 : 0);
        }
        if (a.Is("float") || a.Is("percentage") || a.Is("currency"))
            return Value(CellValue::Kind::Number, ParseNumber(reader, a.number));
        if (a.Is("date"))
            return DateValue(reader, a.dateValue);
        if (a.Is("time"))
            return TimeValue(reader, a.timeValue);
        if (a.Is("boolean"))
            return BooleanValue(a.booleanValue);
        // "string", or no type at all (text typed into a cell the writer
        // did not type, as some generators do).
        const QString& content = a.hasStringValue ? a.stringValue : text;
        if (content.isEmpty())
            return std::nullopt;
        CellValue value = Value(CellValue::Kind::Text, 0);
        value.text = content;
        return value;
    }

    static CellValue Value(CellValue::Kind kind, double number)
    {
        CellValue value;
        value.kind = kind;
        value.number = number;
        return value;
    }

    static CellValue ErrorValue(QString code)
    {
        CellValue value = Value(CellValue::Kind::Error, 0);
        value.text = std::move(code);
        return value;
    }

    double ParseNumber(XmlPartReader& reader, const QString& source)
    {
        bool ok = false;
        const double n = source.trimmed().toDouble(&ok);
        if (!ok || !std::isfinite(n))
            Fail(reader, QStringLiteral("a cell holding \"%1\" where a number belongs").arg(source));
        return n;
    }

    CellValue DateValue(XmlPartReader& reader, const QString& dateValue)
    {
        const std::optional<double> serial = DateSerialFromIsoText(dateValue);
        if (!serial)
            Fail(reader, QStringLiteral("a cell holding \"%1\" where a date belongs").arg(dateValue));
        return Value(CellValue::Kind::Date, *serial);
    }

    // A time value is a duration, written the same way for a time of day
    // and for an elapsed time; one of a day or more (or below zero) cannot
    // be a time of day, so it is shown as the elapsed time the .xlsx and
    // .xls readers give for "[h]:mm" formats.
    CellValue TimeValue(XmlPartReader& reader, const QString& timeValue)
    {
        const std::optional<double> days = DurationInDays(timeValue);
        if (!days)
            Fail(reader, QStringLiteral("a cell holding \"%1\" where a time belongs").arg(timeValue));
        return Value(*days >= 1.0 || *days < 0.0 ? CellValue::Kind::Duration : CellValue::Kind::Date, *days);
    }

    static CellValue BooleanValue(const QString& booleanValue)
    {
        const QString v = booleanValue.trimmed();
        const bool isTrue = v.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || v == QLatin1String("1");
        return Value(CellValue::Kind::Boolean, isTrue ? 1 : 0);
    }

    // The cell's paragraphs joined by line breaks, with text:s runs of
    // spaces, tabs and line breaks kept. Annotations (comments), notes and
    // ruby annotations are not part of the value, nor are shapes and other
    // objects anchored in the cell (its children outside the text
    // namespace); text directly in the cell is not either.
    QString ReadCellText(XmlPartReader& reader)
    {
        QString text;
        int paragraphs = 0;
        reader.WalkElement(
            [&](int depth) {
                const QByteArrayView ns = reader.NamespaceUri();
                if (ns == kOfficeNs && reader.Is("annotation"))
                    return Walk::Skip;
                if (ns != kTextNs)
                    return depth == 1 ? Walk::Skip : Walk::Descend;
                return OnTextElement(reader, text, paragraphs);
            },
            [&](int depth) {
                if (depth >= 1)
                    text += reader.Text();
                if (text.size() > (qsizetype(1) << 26))
                    Fail(reader, QStringLiteral("a cell text longer than this reader accepts"));
            });
        return text;
    }

    Walk OnTextElement(XmlPartReader& reader, QString& text, int& paragraphs)
    {
        if (reader.Is("p") || reader.Is("h")) {
            if (paragraphs++ > 0)
                text += u'\n';
        } else if (reader.Is("s")) {
            text += QString(static_cast<qsizetype>(SpaceCount(reader)), u' ');
        } else if (reader.Is("tab")) {
            text += u'\t';
        } else if (reader.Is("line-break")) {
            text += u'\n';
        } else if (reader.Is("note") || reader.Is("ruby-text")) {
            return Walk::Skip;
        }
        if (text.size() > (qsizetype(1) << 26))
            Fail(reader, QStringLiteral("a cell text longer than this reader accepts"));
        return Walk::Descend;
    }

    qint64 SpaceCount(XmlPartReader& reader)
    {
        const QString c = reader.Attribute("c", kTextNs);
        bool ok = false;
        qint64 count = c.isEmpty() ? 1 : c.toLongLong(&ok);
        if (!c.isEmpty() && (!ok || count < 0))
            count = 1;
        if (count > 65536)
            Fail(reader, QStringLiteral("a run of %1 spaces").arg(count));
        return count;
    }

    ZipArchive& archive_;
    SheetCells cells_;
    QString tableName_;
    qint64 nextRow_ = 1;
};

}  // namespace

SheetCells LoadOdsFirstSheet(ZipArchive& archive, SheetLimits limits)
{
    RefuseEncrypted(archive);
    if (!archive.HasEntry(QStringLiteral("content.xml")))
        archive.Fail(QStringLiteral("it has no content.xml part"));
    try {
        ContentParser parser(archive, limits);
        return parser.Parse();
    } catch (const SheetLimitError& error) {
        archive.Fail(error.Reason());
    }
}

SheetCells LoadOdsFirstSheet(const QString& path, SheetLimits limits)
{
    std::unique_ptr<ZipArchive> archive = ZipArchive::OpenFile(path);
    return LoadOdsFirstSheet(*archive, limits);
}
