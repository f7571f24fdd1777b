#include "OdsReader.h"

#include "CellText.h"
#include "ParseInteger.h"
#include "SheetLoaders.h"
#include "XmlPartReader.h"

#include <QRegularExpression>

#include <string>
#include <vector>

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
std::optional<QString> UnmarkedError(bool textual, const QString& formula, const QString& stringResult,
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
    if (!textual && IsErrorValueText(shown.trimmed()))
        return shown.trimmed().toUpper();
    return std::nullopt;
}

// office:value-type, told apart once per cell.
enum class ValueType { None, String, Float, OtherNumber, Date, Time, Boolean, Other };

ValueType ValueTypeOf(QByteArrayView type)
{
    if (type.isEmpty())
        return ValueType::None;
    if (type == "string")
        return ValueType::String;
    if (type == "float")
        return ValueType::Float;
    if (type == "percentage" || type == "currency")
        return ValueType::OtherNumber;
    if (type == "date")
        return ValueType::Date;
    if (type == "time")
        return ValueType::Time;
    if (type == "boolean")
        return ValueType::Boolean;
    return ValueType::Other;
}

// An attribute's value that is ASCII by definition (a type, a number, a
// date): its bytes as they stand, decoded only when they hold a reference
// or a blank that XML turns into a space. Short values need no allocation.
std::string PlainValue(const XmlPartReader& reader, int index)
{
    const QByteArrayView raw = reader.AttributeRaw(index);
    for (const char c : raw) {
        if (c == '&' || c == '\t' || c == '\n' || c == '\r')
            return reader.AttributeValue(index).toStdString();
    }
    return std::string(raw.data(), static_cast<std::size_t>(raw.size()));
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

QByteArrayView TrimmedView(const std::string& text)
{
    QByteArrayView view(text.data(), static_cast<qsizetype>(text.size()));
    while (!view.isEmpty() && IsBlank(view.front()))
        view = view.sliced(1);
    while (!view.isEmpty() && IsBlank(view.back()))
        view.chop(1);
    return view;
}

// A repeat count; anything but a whole number of at least 1 counts once.
qint64 RepeatCount(const std::string& text)
{
    qint64 n = 0;
    return ParseInteger(TrimmedView(text), n) && n >= 1 ? n : 1;
}

// What a cell's attributes say about its value, read in one pass over
// them (a sheet has millions of cells).
struct CellAttributes {
    ValueType valueType = ValueType::None;
    // LibreOffice marks an error with calcext:value-type="error"; other
    // producers may use an attribute of their own namespace, or the office
    // one.
    bool markedError = false;
    std::string number;
    std::string dateValue;
    std::string timeValue;
    std::string booleanValue;
    bool hasStringValue = false;
    QString stringValue;
    QString formula;
    qint64 repeat = 1;  // table:number-columns-repeated

    static CellAttributes Read(XmlPartReader& reader)
    {
        CellAttributes a;
        for (int i = 0; i < reader.AttributeCount(); ++i) {
            const QByteArrayView name = reader.AttributeName(i);
            const QByteArrayView ns = reader.AttributeNamespace(i);
            if (XmlPartReader::Same(name, "value-type")) {
                std::string type = PlainValue(reader, i);
                if (TrimmedView(type).compare("error", Qt::CaseInsensitive) == 0)
                    a.markedError = true;
                if (XmlPartReader::Same(ns, kOfficeNs))
                    a.valueType = ValueTypeOf(QByteArrayView(type.data(), static_cast<qsizetype>(type.size())));
            } else if (XmlPartReader::Same(ns, kOfficeNs)) {
                a.ReadOfficeAttribute(reader, i, name);
            } else if (XmlPartReader::Same(ns, kTableNs)) {
                if (XmlPartReader::Same(name, "formula"))
                    a.formula = reader.AttributeValue(i);
                else if (XmlPartReader::Same(name, "number-columns-repeated"))
                    a.repeat = RepeatCount(PlainValue(reader, i));
            }
        }
        return a;
    }

    // Text typed into a cell the writer did not type counts as text, as
    // some generators write it.
    bool Textual() const { return valueType == ValueType::None || valueType == ValueType::String; }

private:
    void ReadOfficeAttribute(const XmlPartReader& reader, int i, QByteArrayView name)
    {
        if (XmlPartReader::Same(name, "value")) {
            number = PlainValue(reader, i);
        } else if (XmlPartReader::Same(name, "date-value")) {
            dateValue = PlainValue(reader, i);
        } else if (XmlPartReader::Same(name, "time-value")) {
            timeValue = PlainValue(reader, i);
        } else if (XmlPartReader::Same(name, "boolean-value")) {
            booleanValue = PlainValue(reader, i);
        } else if (XmlPartReader::Same(name, "string-value")) {
            hasStringValue = true;
            stringValue = reader.AttributeValue(i);
        }
    }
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
        reader.ReadAhead();  // the archive is not used elsewhere while the content is read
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
        return reader.Is(name) && XmlPartReader::Same(reader.NamespaceUri(), kTableNs);
    }

    [[noreturn]] void Fail(XmlPartReader& reader, const QString& what)
    {
        reader.Fail(QStringLiteral("the first table \"%1\" has %2").arg(tableName_, what));
    }

    static qint64 RowRepeat(XmlPartReader& reader)
    {
        for (int i = 0; i < reader.AttributeCount(); ++i) {
            if (XmlPartReader::Same(reader.AttributeName(i), "number-rows-repeated")
                && XmlPartReader::Same(reader.AttributeNamespace(i), kTableNs))
                return RepeatCount(PlainValue(reader, i));
        }
        return 1;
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
        const qint64 rowRepeat = RowRepeat(reader);
        const qint64 firstRow = nextRow_;
        pending_.clear();
        qint64 column = 1;
        reader.WalkElement([&](int) {
            if (!IsTable(reader, "table-cell") && !IsTable(reader, "covered-table-cell"))
                return Walk::Skip;
            const CellAttributes attributes = CellAttributes::Read(reader);
            ReadCell(reader, attributes, column);
            column += attributes.repeat;
            if (column > (qint64(1) << 40))
                Fail(reader, QStringLiteral("an impossible number of columns"));
            return Walk::Done;
        });
        nextRow_ += rowRepeat;
        if (!pending_.empty())  // empty rows, however often repeated, store nothing
            StoreRows(reader, firstRow, rowRepeat, pending_);
    }

    // Reads the cell at its start element and, unless it is empty, adds it
    // to the row's pending cells, its text stored.
    void ReadCell(XmlPartReader& reader, const CellAttributes& a, qint64 column)
    {
        ReadCellText(reader);
        std::optional<CellValue> value = ValueOf(reader, a);
        if (!value)
            return;
        if (column + a.repeat - 1 > kMaxSheetColumns)
            Fail(reader, QStringLiteral("a value beyond column %1").arg(kMaxSheetColumns));
        std::optional<SheetText> text;
        if (value->kind == CellValue::Kind::Text) {
            text = cells_.AddText(a.hasStringValue ? a.stringValue : text_);
        } else if (value->kind == CellValue::Kind::Error) {
            text = cells_.AddText(value->text);
            value->text = QString();
        }
        pending_.push_back(PendingCell{column, a.repeat, std::move(*value), text});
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

    // The value of a cell whose text was read into text_, or nothing for an
    // empty cell. A text value's text is left where it lies (text_ or the
    // string-value attribute), for the caller to store without a copy.
    std::optional<CellValue> ValueOf(XmlPartReader& reader, const CellAttributes& a)
    {
        const QString& text = text_;
        if (a.markedError)
            return ErrorValue(text.isEmpty() ? QStringLiteral("#VALUE!") : text);
        if (std::optional<QString> code =
                UnmarkedError(a.Textual(), a.formula, a.hasStringValue ? a.stringValue : text, text))
            return ErrorValue(std::move(*code));
        if (a.valueType == ValueType::Float && IsBooleanConstantFormula(a.formula)) {
            // LibreOffice stores a Boolean it took over from another format
            // as the formula TRUE() or FALSE() with a numeric result.
            return Value(CellValue::Kind::Boolean, ParseNumber(reader, a.number) != 0 ? 1 : 0);
        }
        switch (a.valueType) {
        case ValueType::Float:
        case ValueType::OtherNumber:
            return Value(CellValue::Kind::Number, ParseNumber(reader, a.number));
        case ValueType::Date:
            return DateValue(reader, a.dateValue);
        case ValueType::Time:
            return TimeValue(reader, a.timeValue);
        case ValueType::Boolean:
            return BooleanValue(a.booleanValue);
        case ValueType::None:
        case ValueType::String:
        case ValueType::Other:
            break;
        }
        // "string", no type at all, or a type this reader does not know.
        const QString& content = a.hasStringValue ? a.stringValue : text;
        if (content.isEmpty())
            return std::nullopt;
        return Value(CellValue::Kind::Text, 0);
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

    double ParseNumber(XmlPartReader& reader, const std::string& source)
    {
        double n = 0;
        if (!ParseCellNumber(QByteArrayView(source.data(), static_cast<qsizetype>(source.size())), n))
            Fail(reader,
                 QStringLiteral("a cell holding \"%1\" where a number belongs").arg(QString::fromStdString(source)));
        return n;
    }

    CellValue DateValue(XmlPartReader& reader, const std::string& dateValue)
    {
        const QString text = QString::fromStdString(dateValue);
        const std::optional<double> serial = DateSerialFromIsoText(text);
        if (!serial)
            Fail(reader, QStringLiteral("a cell holding \"%1\" where a date belongs").arg(text));
        return Value(CellValue::Kind::Date, *serial);
    }

    // A time value is a duration, written the same way for a time of day
    // and for an elapsed time; one of a day or more (or below zero) cannot
    // be a time of day, so it is shown as the elapsed time the .xlsx and
    // .xls readers give for "[h]:mm" formats.
    CellValue TimeValue(XmlPartReader& reader, const std::string& timeValue)
    {
        const QString text = QString::fromStdString(timeValue);
        const std::optional<double> days = DurationInDays(text);
        if (!days)
            Fail(reader, QStringLiteral("a cell holding \"%1\" where a time belongs").arg(text));
        return Value(*days >= 1.0 || *days < 0.0 ? CellValue::Kind::Duration : CellValue::Kind::Date, *days);
    }

    static CellValue BooleanValue(const std::string& booleanValue)
    {
        const QByteArrayView v = TrimmedView(booleanValue);
        const bool isTrue = v.compare("true", Qt::CaseInsensitive) == 0 || v == "1";
        return Value(CellValue::Kind::Boolean, isTrue ? 1 : 0);
    }

    // The cell's paragraphs joined by line breaks, with text:s runs of
    // spaces, tabs and line breaks kept. Annotations (comments), notes and
    // ruby annotations are not part of the value, nor are shapes and other
    // objects anchored in the cell (its children outside the text
    // namespace); text directly in the cell is not either. Read into text_,
    // one buffer for every cell.
    void ReadCellText(XmlPartReader& reader)
    {
        QString& text = text_;
        text.resize(0);  // keeps its capacity
        int paragraphs = 0;
        reader.WalkElement(
            [&](int depth) {
                const QByteArrayView ns = reader.NamespaceUri();
                if (XmlPartReader::Same(ns, kOfficeNs) && reader.Is("annotation"))
                    return Walk::Skip;
                if (!XmlPartReader::Same(ns, kTextNs))
                    return depth == 1 ? Walk::Skip : Walk::Descend;
                return OnTextElement(reader, text, paragraphs);
            },
            [&](int depth) {
                if (depth >= 1)
                    reader.AppendText(text);
                if (text.size() > (qsizetype(1) << 26))
                    Fail(reader, QStringLiteral("a cell text longer than this reader accepts"));
            });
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
    std::vector<PendingCell> pending_;  // the cells of the row being read
    QString text_;                      // the text of the cell being read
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
