/*
 * Reads the first worksheet of an .xlsx package into SheetCells. LoadXlsxFirstSheet first reads
 * the workbook's parts, the style kinds and the shared strings. SheetParser then walks the sheet
 * part: it enters only sheetData and keeps the current row and column, taken from r attributes or
 * counted on. For each c element it reads the type, style and cached or inline value, and stores
 * at most one value. A SheetLimitError raised while loading is turned into the archive's error.
 */
#include "XlsxReader.h"

#include "CellText.h"
#include "NumberFormats.h"
#include "ParseInteger.h"
#include "SheetLoaders.h"
#include "XlsxPackage.h"
#include "XlsxStrings.h"
#include "XmlPartReader.h"

#include <QByteArrayView>

#include <algorithm>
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
    // An all-blank view gives an empty view; "  12 " gives "12".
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
    // The emptiness test comes first so memchr never receives an empty view's pointer.
    return !text.isEmpty() && std::memchr(text.data(), '&', static_cast<std::size_t>(text.size())) != nullptr;
}

// Parses "B7"-style references.
bool ParseCellReference(QByteArrayView reference, int& row, int& column)
{
    reference = Trimmed(reference);
    qsizetype i = 0;
    const qsizetype n = reference.size();
    std::int64_t c = 0;
    while (i < n && ((reference[i] >= 'A' && reference[i] <= 'Z') || (reference[i] >= 'a' && reference[i] <= 'z'))) {
        // Clearing bit 0x20 folds lower case to upper. Letters count in base 26 with A as 1, so
        // "AB" gives 1*26+2 = 28. The loop stops as soon as the column passes kMaxSheetColumns, so
        // c cannot overflow.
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
    // Any leftover character, no letters, no digits or row 0 fails. So "$B$7", "B", "7", "B0" and
    // "B7x" are all rejected.
    if (i != n || letters == 0 || i == letters || r == 0)
        return false;
    row = static_cast<int>(r);
    column = static_cast<int>(c);
    return true;
}

enum class CellType { Number, Shared, FormulaText, Inline, Boolean, Error, Date, Unknown };

CellType TypeOf(QByteArrayView type)
{
    // A missing t attribute means a number.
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
    // TypeOfCell refuses Unknown, naming the cell.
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
    // For these types, the <v> text is decoded into valueText; for the others, the raw bytes go
    // into rawValue_. Inline is included so that a <v> inside an inlineStr cell is kept as text.
    return type == CellType::FormulaText || type == CellType::Error || type == CellType::Date
           || type == CellType::Inline;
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
        // ReadAhead is a call that takes no arguments.
        reader.ReadAhead();  // the archive is not used elsewhere while the sheet is read
        reader.WalkDocument([&](int) { return OnSheetElement(reader); });
        // cells_ is moved out, so Parse is called once per parser.
        return std::move(cells_);
    }

private:
    using Walk = XmlPartReader::Walk;

    // Column widths, views, merges and the rest say nothing about values.
    Walk OnSheetElement(XmlPartReader& reader)
    {
        // The worksheet root is entered and its other children skipped. After sheetData is walked,
        // Done is returned, so whatever follows sheetData is left unread.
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

    // A row without r is the previous row plus one, so after r="5" it is row 6. Resetting column_
    // makes cells without r count from column 1 again.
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
        // Catches an increment past the last row as well as a stated number.
        if (row_ > kMaxSheetRows)
            Fail(reader, QStringLiteral("more than %1 rows").arg(kMaxSheetRows));
        column_ = 0;
    }

    void OnCell(XmlPartReader& reader)
    {
        // The cell is placed first so that later failures can name it by reference.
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
        // A cell that comes before any row element lands in row 1. After B7, a cell without r
        // lands at C7.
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

    // A missing, unparseable or negative s falls back to style 0 instead of failing.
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
        // Only v and is are read; any other child of the cell is skipped.
        reader.WalkElement([&](int) {
            if (reader.Is("v")) {
                content.hasValue = true;
                ReadValue(reader, textual, content);
                return Walk::Done;
            }
            if (!reader.Is("is"))
                return Walk::Skip;
            ReadStringItem(reader, content.inlineText);
            content.hasInline = true;
            return Walk::Done;
        });
        return content;
    }

    // A number or index is kept as its bytes (no decoding on the common
    // path), a text decoded.
    void ReadValue(XmlPartReader& reader, bool textual, CellContent& content)
    {
        // The text callback appends, so text delivered in several pieces is joined. A number that
        // holds an ampersand outside CDATA is entity-decoded and re-encoded as UTF-8; otherwise
        // its bytes are copied undecoded.
        reader.WalkElement([](int) { return Walk::Descend; },
                           [&](int) {
                               if (textual)
                                   reader.AppendText(content.valueText);
                               else if (HasAmpersand(reader.RawText()) && !reader.RawTextIsCdata())
                                   rawValue_.append(reader.Text().toUtf8().toStdString());
                               else
                                   rawValue_.append(reader.RawText().data(),
                                                    static_cast<std::size_t>(reader.RawText().size()));
                           });
    }

    QByteArrayView RawValue() const
    {
        // The view points into rawValue_ and is valid only until the next cell clears it.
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
        // A FormulaText cell never counts as empty here, so a whitespace-only formula result is
        // kept. Other textual types are empty when their trimmed text is empty, and non-textual
        // ones when their trimmed raw bytes are empty. Inline cells are handled before this test
        // because their text may sit in is rather than v.
        const bool empty = IsTextual(type) ? content.valueText.trimmed().isEmpty() && type != CellType::FormulaText
                                           : RawValue().isEmpty();
        if (!content.hasValue || empty)
            return;  // a styled but empty cell, or an empty cached value
        switch (type) {
        case CellType::Shared:
            return StoreShared(reader);
        case CellType::FormulaText:
            // Passed through DecodeOoxmlEscapes before storing; an empty string stores nothing.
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
        // The is element is preferred; the cached v is used only when there is no is.
        const QString text =
            !content.hasInline && content.hasValue ? DecodeOoxmlEscapes(content.valueText) : content.inlineText;
        if (!text.isEmpty())
            Store(reader, TextValue(text));
    }

    void StoreShared(XmlPartReader& reader)
    {
        qlonglong index = 0;
        // Valid indexes run from 0 to Size()-1, so "3" with three strings fails. A zero-length
        // string stores nothing, and others go in through SetText as a SheetText rather than as a
        // CellValue.
        if (!ParseInteger(RawValue(), index) || index < 0 || index >= sharedStrings_.Size())
            Fail(reader, QStringLiteral("cell %1 pointing to shared string \"%2\", which does not exist")
                             .arg(CellReference(row_, column_), RawValueText()));
        const SheetText text = sharedStrings_.At(index);
        if (text.length == 0)
            return;
        cells_.SetText(row_, column_, text);
    }

    void StoreBoolean(XmlPartReader& reader)
    {
        CellValue value;
        value.kind = CellValue::Kind::Boolean;
        // Only "1" or "true" (any case) is true; "0", "yes" and anything else count as false.
        value.number = IsTrueValue(RawValueText()) ? 1 : 0;
        Store(reader, value);
    }

    void StoreError(XmlPartReader& reader, const QString& valueText)
    {
        CellValue value;
        value.kind = CellValue::Kind::Error;
        // Error text that is empty after trimming becomes #VALUE!, so the cell still holds an
        // error value.
        value.text = valueText.trimmed();
        if (value.text.isEmpty())
            value.text = QStringLiteral("#VALUE!");
        Store(reader, value);
    }

    void StoreDate(XmlPartReader& reader, const QString& valueText)
    {
        // A t="d" cell holds text that DateSerialFromIsoText turns into a serial; text it cannot
        // parse fails with the cell named.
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
        if (!ParseCellNumber(RawValue(), number))
            Fail(reader, QStringLiteral("cell %1 holding \"%2\" where a number belongs")
                             .arg(CellReference(row_, column_), RawValueText()));
        // A style index beyond styleKinds_ falls back to Number, as every index does when there
        // was no styles part and the vector is empty. date1904 goes along so NumberCellValue can
        // place dates.
        const auto index = static_cast<std::size_t>(style);
        const NumberFormatKind kind = index < styleKinds_.size() ? styleKinds_[index] : NumberFormatKind::Number;
        Store(reader, NumberCellValue(number, kind, info_.date1904));
    }

    void Store(XmlPartReader& /*reader*/, const CellValue& value) { cells_.Set(row_, column_, value); }

    // Prefixes the sheet name so every message says which sheet was at fault.
    [[noreturn]] void Fail(XmlPartReader& reader, const QString& what)
    {
        reader.Fail(QStringLiteral("the first worksheet \"%1\" has %2").arg(info_.firstSheetName, what));
    }

    ZipArchive& archive_;
    const WorkbookInfo& info_;
    std::vector<NumberFormatKind> styleKinds_;
    SharedStrings sharedStrings_;
    SheetCells cells_;
    std::string rawValue_;  // std::string: QByteArray's append is an out-of-line insert
    // Both are 0 before the first row or cell and 1-based afterwards.
    int row_ = 0;
    int column_ = 0;
};

}  // namespace

SheetCells LoadXlsxFirstSheet(ZipArchive& archive, SheetLimits limits)
{
    // These two calls sit outside the try, so their errors pass through unchanged. Only a
    // SheetLimitError raised while the strings or the sheet are read is converted.
    const WorkbookInfo info = ReadWorkbook(archive);
    std::vector<NumberFormatKind> styleKinds = ReadStyleKinds(archive, info.stylesPart);
    try {
        SheetCells cells(limits);
        SharedStrings sharedStrings;
        // The cells are handed to Read before they move into the parser, so this call must come
        // before the parser is constructed.
        sharedStrings.Read(archive, info.sharedStringsPart, cells);
        SheetParser parser(archive, info, std::move(styleKinds), std::move(sharedStrings), std::move(cells));
        return parser.Parse();
    } catch (const SheetLimitError& error) {
        // Turns the limit error into the archive's error, carrying its reason.
        archive.Fail(error.Reason());
    }
}

SheetCells LoadXlsxFirstSheet(const QString& path, SheetLimits limits)
{
    // The archive lives in the unique_ptr until the load returns, outlasting every reader over it.
    std::unique_ptr<ZipArchive> archive = ZipArchive::OpenFile(path);
    return LoadXlsxFirstSheet(*archive, limits);
}
