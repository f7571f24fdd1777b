#include "XlsWorkbook.h"

#include "BiffRecords.h"
#include "CellText.h"
#include "CompoundFile.h"
#include "NumberFormats.h"
#include "SheetLoaders.h"
#include "VelmoraError.h"
#include "XlsFormatError.h"

#include <QFile>
#include <QHash>
#include <QStringDecoder>
#include <QtEndian>

#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

namespace {

constexpr std::uint16_t kBiff5 = 0x0500;
constexpr std::uint16_t kBiff8 = 0x0600;
constexpr std::uint16_t kGlobalsSubstream = 0x0005;
constexpr std::uint16_t kWorksheetSubstream = 0x0010;
constexpr std::uint8_t kWorksheetSheetType = 0;
constexpr std::uint16_t kDialogSheetFlag = 0x0010;
// Code page of BIFF5 text when the workbook names none.
constexpr int kDefaultCodePage = 1252;

[[noreturn]] void Fail(const QString& reason) { throw XlsFormatError(reason); }

// Bounded field access to one record's data.
class RecordFields {
public:
    RecordFields(const QByteArray& stream, const BiffRecord& record, const char* name)
        : data_(stream.constData() + record.dataOffset), length_(record.length), name_(name)
    {
    }

    qsizetype Length() const { return length_; }
    std::uint8_t U8(qsizetype at) const { return static_cast<std::uint8_t>(*Field(at, 1)); }
    std::uint16_t U16(qsizetype at) const { return qFromLittleEndian<quint16>(Field(at, 2)); }
    std::uint32_t U32(qsizetype at) const { return qFromLittleEndian<quint32>(Field(at, 4)); }
    double F64(qsizetype at) const
    {
        const quint64 bits = qFromLittleEndian<quint64>(Field(at, 8));
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    QByteArray Bytes(qsizetype at, qsizetype count) const { return QByteArray(Field(at, count), count); }

private:
    const char* Field(qsizetype at, qsizetype size) const
    {
        if (at < 0 || size < 0 || at + size > length_)
            Fail(QStringLiteral("a %1 record is shorter than its fields").arg(QLatin1String(name_)));
        return data_ + at;
    }

    const char* data_;
    qsizetype length_;
    const char* name_;
};

QString CodePageName(int codePage)
{
    switch (codePage) {
    case 367:
        return QStringLiteral("US-ASCII");
    case 932:
        return QStringLiteral("windows-31j");
    case 936:
        return QStringLiteral("GBK");
    case 949:
        return QStringLiteral("windows-949");
    case 950:
        return QStringLiteral("Big5");
    case 1361:
        return QStringLiteral("ibm-1361");
    case 10000:
    case 32768:
        return QStringLiteral("macintosh");
    case 32769:
        return QStringLiteral("windows-1252");
    default:
        break;
    }
    if ((codePage >= 1250 && codePage <= 1258) || codePage == 874)
        return QStringLiteral("windows-%1").arg(codePage);
    return QStringLiteral("cp%1").arg(codePage);
}

struct SheetEntry {
    std::uint32_t offset = 0;
    std::uint8_t type = 0;
};

// What the workbook globals tell about reading a sheet's cells.
class Globals {
public:
    std::uint16_t version = kBiff8;
    bool date1904 = false;
    std::vector<QString> sharedStrings;
    QHash<int, QString> formats;
    std::vector<std::uint16_t> xfFormats;
    std::vector<SheetEntry> sheets;

    NumberFormatKind KindOfXf(std::uint16_t xf) const
    {
        // A cell naming a missing XF shows in the default (General) format.
        if (xf >= xfFormats.size())
            return NumberFormatKind::Number;
        const int formatId = xfFormats[xf];
        const auto custom = formats.constFind(formatId);
        if (custom != formats.constEnd())
            return FormatCodeKind(*custom);
        return BuiltInFormatKind(formatId);
    }

    void SetCodePage(int codePage)
    {
        codePage_ = codePage;
        decoder_.reset();
    }

    // BIFF5 keeps text as 8-bit characters in the workbook's code page.
    QString Decode8Bit(const QByteArray& bytes)
    {
        if (!decoder_) {
            // Stateless: a damaged string must not leave half a character
            // in front of the next one.
            decoder_ = std::make_unique<QStringDecoder>(CodePageName(codePage_).toLatin1().constData(),
                                                        QStringConverter::Flag::Stateless);
            if (!decoder_->isValid())
                Fail(QStringLiteral("its text uses code page %1, which this system cannot decode").arg(codePage_));
        }
        return decoder_->decode(bytes);
    }

private:
    int codePage_ = kDefaultCodePage;
    std::unique_ptr<QStringDecoder> decoder_;
};

bool IsBofId(std::uint16_t id)
{
    return id == BiffId::Bof || id == BiffId::Bof2 || id == BiffId::Bof3 || id == BiffId::Bof4;
}

QString ErrorCodeText(std::uint8_t code)
{
    switch (code) {
    case 0x00: return QStringLiteral("#NULL!");
    case 0x07: return QStringLiteral("#DIV/0!");
    case 0x0F: return QStringLiteral("#VALUE!");
    case 0x17: return QStringLiteral("#REF!");
    case 0x1D: return QStringLiteral("#NAME?");
    case 0x24: return QStringLiteral("#NUM!");
    case 0x2A: return QStringLiteral("#N/A");
    case 0x2B: return QStringLiteral("#GETTING_DATA");
    default: return QStringLiteral("#ERROR(0x%1)").arg(code, 2, 16, QLatin1Char('0'));
    }
}

double RkValue(std::uint32_t rk)
{
    double value;
    if (rk & 0x02) {
        value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    } else {
        const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
        std::memcpy(&value, &bits, sizeof value);
    }
    if (rk & 0x01)
        value /= 100.0;
    return value;
}

// Reads the workbook globals substream, which begins the workbook stream.
Globals ReadGlobals(const QByteArray& stream, bool bookStream)
{
    Globals globals;
    BiffRecordStream records(stream, 0);
    BiffRecord record;
    if (!records.Next(record))
        Fail(QStringLiteral("its workbook stream is empty"));
    if (record.id == BiffId::Bof2 || record.id == BiffId::Bof3 || record.id == BiffId::Bof4)
        Fail(QStringLiteral("it is saved in a format older than Excel 5 (BIFF2-4), which is not supported"));
    if (record.id != BiffId::Bof)
        Fail(QStringLiteral("its workbook stream does not begin with a beginning-of-file record"));
    {
        const RecordFields bof(stream, record, "BOF");
        const std::uint16_t version = bof.U16(0);
        const std::uint16_t type = bof.U16(2);
        if (version == kBiff5 || version == kBiff8)
            globals.version = version;
        else
            globals.version = bookStream ? kBiff5 : kBiff8;
        if (type != kGlobalsSubstream)
            Fail(QStringLiteral("its workbook stream does not begin with the workbook globals (substream type 0x%1)")
                     .arg(type, 4, 16, QLatin1Char('0')));
    }
    const bool biff8 = globals.version == kBiff8;

    for (;;) {
        if (!records.Next(record))
            Fail(QStringLiteral("its workbook stream ends inside the workbook globals"));
        switch (record.id) {
        case BiffId::Eof:
            return globals;
        case BiffId::FilePass:
            Fail(QStringLiteral("it is encrypted with a password, which this reader cannot open; save it without a password"));
        case BiffId::CodePage:
            globals.SetCodePage(RecordFields(stream, record, "CODEPAGE").U16(0));
            break;
        case BiffId::DateMode:
            globals.date1904 = RecordFields(stream, record, "DATEMODE").U16(0) == 1;
            break;
        case BiffId::BoundSheet: {
            const RecordFields fields(stream, record, "BOUNDSHEET");
            globals.sheets.push_back({fields.U32(0), fields.U8(5)});
            break;
        }
        case BiffId::Xf:
            globals.xfFormats.push_back(RecordFields(stream, record, "XF").U16(2));
            break;
        case BiffId::Format: {
            BiffDataReader reader(stream, record, "FORMAT");
            const std::uint16_t id = reader.U16();
            globals.formats.insert(id, biff8 ? reader.UnicodeString(false)
                                             : globals.Decode8Bit(reader.Bytes(reader.U8())));
            break;
        }
        case BiffId::Sst: {
            if (!biff8)
                break;
            BiffDataReader reader(stream, record, "SST");
            BiffRecord next;
            while (records.Peek(next) && next.id == BiffId::Continue) {
                records.Next(next);
                reader.AddSegment(next);
            }
            reader.U32();  // total number of references, not needed
            const std::uint32_t unique = reader.U32();
            // The claimed count may be anything; every string takes at least
            // three bytes, which bounds what the data can really hold.
            globals.sharedStrings.clear();
            globals.sharedStrings.reserve(
                static_cast<std::size_t>(std::min<std::uint64_t>(unique, reader.Remaining() / 3)));
            // Some writers overstate the count; the strings end with the data.
            for (std::uint32_t i = 0; i < unique && !reader.AtEnd(); ++i)
                globals.sharedStrings.push_back(reader.UnicodeString(false));
            break;
        }
        default:
            if (IsBofId(record.id))
                Fail(QStringLiteral("its workbook globals have no end-of-file record"));
            break;
        }
    }
}

// Loads the cells of one worksheet substream. Returns nothing when the
// substream turns out not to be a worksheet (a dialog sheet, or a chart or
// macro sheet that the sheet list calls a worksheet). `budget` is what is
// left of the bytes all tried substreams may cover together: sheets never
// overlap, so a sheet list that makes the reader walk the same records again
// and again is refused instead of taking quadratic time.
std::optional<SheetCells> ReadWorksheet(const QByteArray& stream, Globals& globals, std::uint32_t offset,
                                        qsizetype& budget)
{
    if (offset >= static_cast<std::uint64_t>(stream.size()))
        Fail(QStringLiteral("its sheet list points to offset %1, past the end of the workbook stream").arg(offset));
    const bool biff8 = globals.version == kBiff8;
    BiffRecordStream records(stream, offset);
    BiffRecord record;
    if (!records.Next(record) || record.id != BiffId::Bof)
        Fail(QStringLiteral("its sheet list points to offset %1 of the workbook stream, where no sheet begins").arg(offset));
    if (RecordFields(stream, record, "BOF").U16(2) != kWorksheetSubstream)
        return std::nullopt;

    SheetCells cells;
    bool dialogSheet = false;
    int nesting = 0;  // embedded chart substreams inside the sheet
    // A text formula whose result follows in a STRING record.
    struct PendingString {
        bool active = false;
        int row = 0;
        int column = 0;
    };
    PendingString pendingString;

    const auto number = [&](std::uint16_t xf, double value) {
        if (!std::isfinite(value))
            Fail(QStringLiteral("a cell holds a number that is not finite"));
        return NumberCellValue(value, globals.KindOfXf(xf), globals.date1904);
    };
    const auto text = [](QString value) {
        CellValue cell;
        cell.kind = CellValue::Kind::Text;
        cell.text = std::move(value);
        return cell;
    };
    const auto boolOrError = [](bool isError, std::uint8_t value) {
        CellValue cell;
        if (isError) {
            cell.kind = CellValue::Kind::Error;
            cell.text = ErrorCodeText(value);
        } else {
            cell.kind = CellValue::Kind::Boolean;
            cell.number = value != 0 ? 1 : 0;
        }
        return cell;
    };
    const auto set = [&](std::uint16_t row, std::uint16_t column, CellValue value) {
        if (column + 1 > kMaxSheetColumns)
            Fail(QStringLiteral("a cell lies in column %1, beyond the last column a sheet can have").arg(column + 1));
        cells.Set(row + 1, column + 1, std::move(value));
    };

    const auto charge = [&budget](const BiffRecord& walked) {
        budget -= 4 + walked.length;
        if (budget < 0)
            Fail(QStringLiteral("its sheet list points to overlapping sheets"));
    };

    for (;;) {
        if (!records.Next(record))
            Fail(QStringLiteral("its workbook stream ends inside the first worksheet"));
        charge(record);
        if (IsBofId(record.id)) {
            ++nesting;
            continue;
        }
        if (record.id == BiffId::Eof) {
            if (nesting == 0)
                break;
            --nesting;
            continue;
        }
        if (nesting > 0)
            continue;

        switch (record.id) {
        case BiffId::String:
            if (pendingString.active) {
                BiffDataReader reader(stream, record, "STRING");
                if (biff8) {
                    BiffRecord next;
                    while (records.Peek(next) && next.id == BiffId::Continue) {
                        records.Next(next);
                        charge(next);
                        reader.AddSegment(next);
                    }
                }
                QString value = biff8 ? reader.UnicodeString(false) : globals.Decode8Bit(reader.Bytes(reader.U16()));
                set(static_cast<std::uint16_t>(pendingString.row), static_cast<std::uint16_t>(pendingString.column),
                    text(std::move(value)));
                pendingString.active = false;
            }
            continue;
        case 0x04BC:  // SHRFMLA
        case 0x0221:  // ARRAY
        case 0x0236:  // TABLE
            // Formula definitions between a formula and its STRING result;
            // the cached results are all the reader needs.
            continue;
        case BiffId::Continue:
            continue;
        default:
            break;
        }

        switch (record.id) {
        case BiffId::WsBool:
            if (RecordFields(stream, record, "WSBOOL").U16(0) & kDialogSheetFlag)
                dialogSheet = true;
            break;
        case BiffId::LabelSst: {
            pendingString.active = false;
            const RecordFields f(stream, record, "LABELSST");
            const std::uint32_t index = f.U32(6);
            if (index >= globals.sharedStrings.size())
                Fail(QStringLiteral("a cell refers to shared string %1, but the workbook holds only %2")
                         .arg(index)
                         .arg(globals.sharedStrings.size()));
            set(f.U16(0), f.U16(2), text(globals.sharedStrings[index]));
            break;
        }
        case BiffId::Label:
        case BiffId::RString: {
            pendingString.active = false;
            const RecordFields f(stream, record, "LABEL");
            BiffDataReader reader(stream, record, "LABEL");
            reader.Skip(6);
            set(f.U16(0), f.U16(2),
                text(biff8 ? reader.UnicodeString(false) : globals.Decode8Bit(reader.Bytes(reader.U16()))));
            break;
        }
        case BiffId::Number: {
            pendingString.active = false;
            const RecordFields f(stream, record, "NUMBER");
            set(f.U16(0), f.U16(2), number(f.U16(4), f.F64(6)));
            break;
        }
        case BiffId::Rk: {
            pendingString.active = false;
            const RecordFields f(stream, record, "RK");
            set(f.U16(0), f.U16(2), number(f.U16(4), RkValue(f.U32(6))));
            break;
        }
        case BiffId::MulRk: {
            pendingString.active = false;
            const RecordFields f(stream, record, "MULRK");
            const std::uint16_t row = f.U16(0);
            const std::uint16_t first = f.U16(2);
            const qsizetype count = (f.Length() - 6) / 6;
            for (qsizetype i = 0; i < count; ++i) {
                const qsizetype at = 4 + 6 * i;
                const int column = first + static_cast<int>(i);
                if (column > 0xFFFF)
                    Fail(QStringLiteral("a MULRK record runs past the last column"));
                set(row, static_cast<std::uint16_t>(column), number(f.U16(at), RkValue(f.U32(at + 2))));
            }
            break;
        }
        case BiffId::BoolErr: {
            pendingString.active = false;
            const RecordFields f(stream, record, "BOOLERR");
            set(f.U16(0), f.U16(2), boolOrError(f.U8(7) != 0, f.U8(6)));
            break;
        }
        case BiffId::Formula: {
            pendingString.active = false;
            const RecordFields f(stream, record, "FORMULA");
            const std::uint16_t row = f.U16(0);
            const std::uint16_t column = f.U16(2);
            if (f.U16(12) != 0xFFFF) {
                set(row, column, number(f.U16(4), f.F64(6)));
                break;
            }
            switch (f.U8(6)) {
            case 0:  // text; it follows in a STRING record
                pendingString = PendingString{true, row, column};
                // Until then the cell holds empty text, as it does when a
                // damaged file leaves the STRING record out.
                set(row, column, text(QString()));
                break;
            case 1:
                set(row, column, boolOrError(false, f.U8(8)));
                break;
            case 2:
                set(row, column, boolOrError(true, f.U8(8)));
                break;
            case 3:
                set(row, column, text(QString()));
                break;
            default:
                Fail(QStringLiteral("a formula cell has a result of unknown kind %1").arg(f.U8(6)));
            }
            break;
        }
        default:
            break;
        }
    }
    if (dialogSheet)
        return std::nullopt;
    return cells;
}

SheetCells ReadFirstWorksheet(const QByteArray& stream, bool bookStream)
{
    Globals globals = ReadGlobals(stream, bookStream);
    // The first worksheet in the workbook's order; chart sheets, macro
    // sheets and dialog sheets are not worksheets.
    qsizetype budget = stream.size();
    for (const SheetEntry& sheet : globals.sheets) {
        if (sheet.type != kWorksheetSheetType)
            continue;
        if (std::optional<SheetCells> cells = ReadWorksheet(stream, globals, sheet.offset, budget))
            return std::move(*cells);
    }
    Fail(QStringLiteral("it has no worksheet"));
}

}  // namespace

SheetCells ReadXlsFirstSheet(const QByteArray& fileData)
{
    const CompoundFile file(fileData);
    bool bookStream = false;
    int streamIndex = file.FindRootStream(QStringLiteral("Workbook"));
    if (streamIndex < 0) {
        streamIndex = file.FindRootStream(QStringLiteral("Book"));
        bookStream = streamIndex >= 0;
    }
    if (streamIndex < 0) {
        if (file.FindRootStream(QStringLiteral("EncryptedPackage")) >= 0)
            Fail(QStringLiteral("it is an Excel workbook encrypted with a password, which this reader cannot open; "
                                "save it without a password"));
        const QStringList names = file.RootEntryNames();
        if (names.isEmpty())
            Fail(QStringLiteral("it is an empty compound file, without a workbook stream"));
        Fail(QStringLiteral("it is a compound file without a workbook stream (it holds: %1)")
                 .arg(names.join(QStringLiteral(", "))));
    }
    return ReadXlsWorkbookStream(file.ReadStream(streamIndex), bookStream);
}

SheetCells ReadXlsWorkbookStream(const QByteArray& stream, bool bookStream)
{
    try {
        return ReadFirstWorksheet(stream, bookStream);
    } catch (const SheetTextLimitError& error) {
        Fail(error.Reason());
    }
}

SheetCells LoadXlsFirstSheet(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw VelmoraError(QStringLiteral("Cannot open the workbook \"%1\": %2.").arg(path, file.errorString()));
    if (file.size() > kMaxXlsFileSize)
        throw VelmoraError(QStringLiteral("Cannot read the workbook \"%1\": it is larger than the %2 MB this reader accepts.")
                               .arg(path)
                               .arg(kMaxXlsFileSize / (1024 * 1024)));
    try {
        const QByteArray data = file.readAll();
        if (data.size() != file.size())
            throw VelmoraError(QStringLiteral("Cannot read the workbook \"%1\": %2.").arg(path, file.errorString()));
        return ReadXlsFirstSheet(data);
    } catch (const XlsFormatError& error) {
        throw VelmoraError(QStringLiteral("Cannot read the workbook \"%1\": %2.").arg(path, error.Reason()));
    } catch (const std::bad_alloc&) {
        throw VelmoraError(QStringLiteral("Cannot read the workbook \"%1\": out of memory.").arg(path));
    }
}
