#include "OdsReader.h"

#include "CellText.h"
#include "SheetLoaders.h"
#include "XmlPartReader.h"

#include <QRegularExpression>

#include <cmath>

namespace {

const QLatin1String kTableNs("urn:oasis:names:tc:opendocument:xmlns:table:1.0");
const QLatin1String kTextNs("urn:oasis:names:tc:opendocument:xmlns:text:1.0");
const QLatin1String kOfficeNs("urn:oasis:names:tc:opendocument:xmlns:office:1.0");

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
    const double days = match.captured(2).toDouble() + match.captured(3).toDouble() / 24.0 +
                        match.captured(4).toDouble() / 1440.0 + match.captured(5).toDouble() / 86400.0;
    return match.captured(1).isEmpty() ? days : -days;
}

bool IsBooleanConstantFormula(const QString& formula)
{
    QString f = formula.trimmed().toUpper();
    if (f.startsWith(QLatin1String("OF:")))
        f.remove(0, 3);
    return f == QLatin1String("=TRUE()") || f == QLatin1String("=FALSE()");
}

class ContentParser {
public:
    explicit ContentParser(ZipArchive& archive) : archive_(archive) {}

    SheetCells Parse()
    {
        XmlPartReader reader(archive_, QStringLiteral("content.xml"));
        for (;;) {
            const auto token = reader.Next();
            if (token == QXmlStreamReader::EndDocument)
                break;
            if (token != QXmlStreamReader::StartElement)
                continue;
            if (IsTable(reader, QLatin1String("table"))) {
                tableName_ = reader.Xml().attributes().value(kTableNs, QLatin1String("name")).toString();
                ReadTable(reader);
                return std::move(cells_);
            }
        }
        archive_.Fail(QStringLiteral("the spreadsheet has no table"));
    }

private:
    static bool IsTable(XmlPartReader& reader, QLatin1String name)
    {
        return reader.Xml().name() == name && reader.Xml().namespaceUri() == kTableNs;
    }

    [[noreturn]] void Fail(XmlPartReader& reader, const QString& what)
    {
        archive_.Fail(QStringLiteral("the first table \"%1\" (line %2 of content.xml) has %3")
                          .arg(tableName_)
                          .arg(reader.Xml().lineNumber())
                          .arg(what));
    }

    static qint64 Repeat(XmlPartReader& reader, QLatin1String attribute)
    {
        const QStringView value = reader.Xml().attributes().value(kTableNs, attribute);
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
        int depth = 1;
        while (depth > 0) {
            switch (reader.Next()) {
            case QXmlStreamReader::StartElement:
                if (IsTable(reader, QLatin1String("table-row"))) {
                    ReadRow(reader);
                } else if (IsTable(reader, QLatin1String("table-header-rows")) ||
                           IsTable(reader, QLatin1String("table-row-group")) ||
                           IsTable(reader, QLatin1String("table-rows"))) {
                    ++depth;
                } else {
                    reader.SkipElement();
                }
                break;
            case QXmlStreamReader::EndElement:
                --depth;
                break;
            case QXmlStreamReader::EndDocument:
                reader.Fail(QStringLiteral("the document ends inside a table"));
            default:
                break;
            }
        }
    }

    struct PendingCell {
        qint64 column;
        qint64 repeat;
        CellValue value;
    };

    void ReadRow(XmlPartReader& reader)
    {
        const qint64 rowRepeat = Repeat(reader, QLatin1String("number-rows-repeated"));
        const qint64 firstRow = nextRow_;
        std::vector<PendingCell> cells;
        qint64 column = 1;
        int depth = 1;
        while (depth > 0) {
            switch (reader.Next()) {
            case QXmlStreamReader::StartElement:
                if (IsTable(reader, QLatin1String("table-cell")) || IsTable(reader, QLatin1String("covered-table-cell"))) {
                    const qint64 repeat = Repeat(reader, QLatin1String("number-columns-repeated"));
                    std::optional<CellValue> value = ReadCell(reader);
                    if (value) {
                        if (column + repeat - 1 > kMaxSheetColumns)
                            Fail(reader, QStringLiteral("a value beyond column %1").arg(kMaxSheetColumns));
                        cells.push_back(PendingCell{column, repeat, std::move(*value)});
                    }
                    column += repeat;
                    if (column > (qint64(1) << 40))
                        Fail(reader, QStringLiteral("an impossible number of columns"));
                } else {
                    reader.SkipElement();
                }
                break;
            case QXmlStreamReader::EndElement:
                --depth;
                break;
            case QXmlStreamReader::EndDocument:
                reader.Fail(QStringLiteral("the document ends inside a row"));
            default:
                break;
            }
        }
        nextRow_ += rowRepeat;
        if (cells.empty())
            return;  // empty rows, however often repeated, store nothing
        if (firstRow + rowRepeat - 1 > kMaxSheetRows)
            Fail(reader, QStringLiteral("a value beyond row %1").arg(kMaxSheetRows));
        qint64 perRow = 0;
        for (const PendingCell& cell : cells)
            perRow += cell.repeat;
        if (stored_ + perRow * rowRepeat > kMaxSheetCells)
            Fail(reader, QStringLiteral("more than %1 cells, more than this reader loads").arg(kMaxSheetCells));
        stored_ += perRow * rowRepeat;
        for (qint64 r = firstRow; r < firstRow + rowRepeat; ++r) {
            for (const PendingCell& cell : cells) {
                for (qint64 c = cell.column; c < cell.column + cell.repeat; ++c)
                    cells_.Set(static_cast<int>(r), static_cast<int>(c), cell.value);
            }
        }
    }

    // The cell's value, or nothing for an empty cell.
    std::optional<CellValue> ReadCell(XmlPartReader& reader)
    {
        const QXmlStreamAttributes attributes = reader.Xml().attributes();
        const QString valueType = attributes.value(kOfficeNs, QLatin1String("value-type")).toString();
        QString calcextType;
        for (const QXmlStreamAttribute& attribute : attributes) {
            if (attribute.name() == QLatin1String("value-type") && attribute.namespaceUri() != kOfficeNs)
                calcextType = attribute.value().toString();
        }
        const QString number = attributes.value(kOfficeNs, QLatin1String("value")).toString();
        const QString dateValue = attributes.value(kOfficeNs, QLatin1String("date-value")).toString();
        const QString timeValue = attributes.value(kOfficeNs, QLatin1String("time-value")).toString();
        const QString booleanValue = attributes.value(kOfficeNs, QLatin1String("boolean-value")).toString();
        const bool hasStringValue = attributes.hasAttribute(kOfficeNs, QLatin1String("string-value"));
        const QString stringValue = attributes.value(kOfficeNs, QLatin1String("string-value")).toString();
        const QString formula = attributes.value(kTableNs, QLatin1String("formula")).toString();
        const QString text = ReadCellText(reader);

        CellValue value;
        if (calcextType == QLatin1String("error")) {
            value.kind = CellValue::Kind::Error;
            value.text = text.isEmpty() ? QStringLiteral("#VALUE!") : text;
            return value;
        }
        auto parseNumber = [&](const QString& source) {
            bool ok = false;
            const double n = source.trimmed().toDouble(&ok);
            if (!ok || !std::isfinite(n))
                Fail(reader, QStringLiteral("a cell holding \"%1\" where a number belongs").arg(source));
            return n;
        };
        if (valueType == QLatin1String("float") && IsBooleanConstantFormula(formula)) {
            // LibreOffice stores a Boolean it took over from another format
            // as the formula TRUE() or FALSE() with a numeric result.
            value.kind = CellValue::Kind::Boolean;
            value.number = parseNumber(number) != 0 ? 1 : 0;
        } else if (valueType == QLatin1String("float") || valueType == QLatin1String("percentage") ||
                   valueType == QLatin1String("currency")) {
            value.kind = CellValue::Kind::Number;
            value.number = parseNumber(number);
        } else if (valueType == QLatin1String("date")) {
            const std::optional<double> serial = DateSerialFromIsoText(dateValue);
            if (!serial)
                Fail(reader, QStringLiteral("a cell holding \"%1\" where a date belongs").arg(dateValue));
            value.kind = CellValue::Kind::Date;
            value.number = *serial;
        } else if (valueType == QLatin1String("time")) {
            const std::optional<double> days = DurationInDays(timeValue);
            if (!days)
                Fail(reader, QStringLiteral("a cell holding \"%1\" where a time belongs").arg(timeValue));
            value.kind = CellValue::Kind::Date;
            value.number = *days;
        } else if (valueType == QLatin1String("boolean")) {
            value.kind = CellValue::Kind::Boolean;
            value.number = booleanValue.trimmed().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 ||
                                   booleanValue.trimmed() == QLatin1String("1")
                               ? 1
                               : 0;
        } else {
            // "string", or no type at all (text typed into a cell the writer
            // did not type, as some generators do).
            const QString& content = hasStringValue ? stringValue : text;
            if (content.isEmpty())
                return std::nullopt;
            value.kind = CellValue::Kind::Text;
            value.text = content;
        }
        return value;
    }

    // The cell's paragraphs joined by line breaks, with text:s runs of
    // spaces, tabs and line breaks kept; annotations (comments) are not
    // part of the value.
    QString ReadCellText(XmlPartReader& reader)
    {
        QString text;
        int paragraphs = 0;
        int depth = 1;
        int skipDepth = 0;
        while (depth > 0) {
            switch (reader.Next()) {
            case QXmlStreamReader::StartElement: {
                ++depth;
                if (skipDepth)
                    break;
                const QStringView name = reader.Xml().name();
                const QStringView ns = reader.Xml().namespaceUri();
                if (ns == kOfficeNs && name == QLatin1String("annotation")) {
                    skipDepth = depth;
                } else if (ns == kTextNs) {
                    if (name == QLatin1String("p") || name == QLatin1String("h")) {
                        if (paragraphs++ > 0)
                            text += u'\n';
                    } else if (name == QLatin1String("s")) {
                        const QStringView c = reader.Xml().attributes().value(kTextNs, QLatin1String("c"));
                        bool ok = false;
                        qint64 count = c.isEmpty() ? 1 : c.toLongLong(&ok);
                        if (!c.isEmpty() && (!ok || count < 0))
                            count = 1;
                        if (count > 65536)
                            Fail(reader, QStringLiteral("a run of %1 spaces").arg(count));
                        text += QString(static_cast<qsizetype>(count), u' ');
                    } else if (name == QLatin1String("tab")) {
                        text += u'\t';
                    } else if (name == QLatin1String("line-break")) {
                        text += u'\n';
                    } else if (name == QLatin1String("note") || name == QLatin1String("ruby-text")) {
                        skipDepth = depth;
                    }
                } else if (depth == 2) {
                    // Shapes and other objects anchored in the cell carry no value.
                    skipDepth = depth;
                }
                break;
            }
            case QXmlStreamReader::EndElement:
                if (skipDepth == depth)
                    skipDepth = 0;
                --depth;
                break;
            case QXmlStreamReader::Characters:
                if (!skipDepth && depth >= 2)
                    text += reader.Xml().text();
                break;
            case QXmlStreamReader::EndDocument:
                reader.Fail(QStringLiteral("the document ends inside a cell"));
            default:
                break;
            }
            if (text.size() > (qsizetype(1) << 26))
                Fail(reader, QStringLiteral("a cell text longer than this reader accepts"));
        }
        return text;
    }

    ZipArchive& archive_;
    SheetCells cells_;
    QString tableName_;
    qint64 nextRow_ = 1;
    qint64 stored_ = 0;  // cells set, counted here rather than asked of the storage
};

}  // namespace

SheetCells LoadOdsFirstSheet(ZipArchive& archive)
{
    RefuseEncrypted(archive);
    if (!archive.HasEntry(QStringLiteral("content.xml")))
        archive.Fail(QStringLiteral("it has no content.xml part"));
    ContentParser parser(archive);
    return parser.Parse();
}

SheetCells LoadOdsFirstSheet(const QString& path)
{
    std::unique_ptr<ZipArchive> archive = ZipArchive::OpenFile(path);
    return LoadOdsFirstSheet(*archive);
}
