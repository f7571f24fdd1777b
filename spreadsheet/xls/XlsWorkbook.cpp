/*
 * Reads the cells of the first worksheet of an .xls workbook. LoadXlsFirstSheet reads the file,
 * and ReadXlsFirstSheet opens it as a compound file and picks its workbook stream.
 * ReadFirstWorksheet then runs GlobalsReader over the globals substream at the start of that
 * stream, and a WorksheetReader over each sheet the globals list as a worksheet until one really
 * is. Globals carries the BIFF version, date mode, shared strings, formats, XF table and text
 * decoder from the first pass to the second. Damage of any kind raises XlsFormatError, which the
 * file loader turns into a VelmoraError naming the file.
 */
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
// The sheet type byte that ReadFirstWorksheet requires; dialog sheets carry it too and are told
// apart only by the WSBOOL flag below.
constexpr std::uint8_t kWorksheetSheetType = 0;
constexpr std::uint16_t kDialogSheetFlag = 0x0010;
// Code page of BIFF5 text when the workbook names none.
constexpr int kDefaultCodePage = 1252;

// Every format problem here goes through this, so callers see an XlsFormatError whose reason lacks
// the file name.
[[noreturn]] void Fail(const QString& reason)
{
    throw XlsFormatError(reason);
}

// Bounded field access to one record's data.
class RecordFields {
public:
    // Accessor offsets count from the record's dataOffset; the object keeps a pointer into
    // `stream`, whose data must stay unchanged while it is used.
    RecordFields(const QByteArray& stream, const BiffRecord& record, const char* name)
        : data_(stream.constData() + record.dataOffset),
          length_(record.length),
          name_(name)
    {
    }

    qsizetype Length() const { return length_; }
    std::uint8_t U8(qsizetype at) const { return static_cast<std::uint8_t>(*Field(at, 1)); }
    std::uint16_t U16(qsizetype at) const { return qFromLittleEndian<quint16>(Field(at, 2)); }
    std::uint32_t U32(qsizetype at) const { return qFromLittleEndian<quint32>(Field(at, 4)); }
    double F64(qsizetype at) const
    {
        // The eight little-endian bytes are copied bit for bit into a double through memcpy rather
        // than read through a cast pointer.
        const quint64 bits = qFromLittleEndian<quint64>(Field(at, 8));
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }
    QByteArray Bytes(qsizetype at, qsizetype count) const { return QByteArray(Field(at, count), count); }

private:
    const char* Field(qsizetype at, qsizetype size) const
    {
        // Fields are checked against this record's length alone, so one record can never read into
        // the next: U32(6) on a record of length 8 fails, since 6 + 4 > 8.
        if (at < 0 || size < 0 || at + size > length_)
            Fail(QStringLiteral("a %1 record is shorter than its fields").arg(QLatin1String(name_)));
        return data_ + at;
    }

    const char* data_;
    qsizetype length_;
    const char* name_;
};

// Maps a CODEPAGE value to a codec name for QStringDecoder. A few values have their own names, 874
// and 1250-1258 become "windows-N", and any other value is tried as "cpN", which Decode8Bit
// rejects when the system has no such codec. For example 1251 gives "windows-1251" and 437 gives
// "cp437".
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

// One BOUNDSHEET entry: where the sheet's BOF record lies in the workbook stream, and its sheet
// type byte.
struct SheetEntry {
    std::uint32_t offset = 0;
    std::uint8_t type = 0;
};

// What the workbook globals tell about reading a sheet's cells.
class Globals {
public:
    // Set by GlobalsReader from the first BOF record; it chooses between Unicode strings (BIFF8)
    // and 8-bit code page strings (BIFF5) in every later text field.
    std::uint16_t version = kBiff8;
    bool date1904 = false;
    // Filled from SST in BIFF8 only; LABELSST cells index into it.
    std::vector<QString> sharedStrings;
    QHash<int, QString> formats;
    // Format id of each XF record, indexed by XF number, so position equals the record's order in
    // the globals.
    std::vector<std::uint16_t> xfFormats;
    std::vector<SheetEntry> sheets;

    NumberFormatKind KindOfXf(std::uint16_t xf) const
    {
        // A cell naming a missing XF shows in the default (General) format.
        if (xf >= xfFormats.size())
            return NumberFormatKind::Number;
        const int formatId = xfFormats[xf];
        // A FORMAT record's code takes precedence over the built-in meaning of the same id.
        const auto custom = formats.constFind(formatId);
        if (custom != formats.constEnd())
            return FormatCodeKind(*custom);
        return BuiltInFormatKind(formatId);
    }

    void SetCodePage(int codePage)
    {
        // Dropping the decoder makes the next Decode8Bit build one for the new code page, so a
        // CODEPAGE record affects only text decoded after it.
        codePage_ = codePage;
        decoder_.reset();
    }

    // BIFF5 keeps text as 8-bit characters in the workbook's code page.
    QString Decode8Bit(const QByteArray& bytes)
    {
        // Built on first use, so a workbook whose 8-bit text is never decoded never fails over an
        // unknown code page.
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

// A BOF of any BIFF version opens a substream; used to spot embedded substreams and globals that
// lack their EOF.
bool IsBofId(std::uint16_t id)
{
    return id == BiffId::Bof || id == BiffId::Bof2 || id == BiffId::Bof3 || id == BiffId::Bof4;
}

// Codes outside the list still give text, e.g. 0x05 gives "#ERROR(0x05)", so an unlisted error
// code never fails the load.
QString ErrorCodeText(std::uint8_t code)
{
    switch (code) {
    case 0x00:
        return QStringLiteral("#NULL!");
    case 0x07:
        return QStringLiteral("#DIV/0!");
    case 0x0F:
        return QStringLiteral("#VALUE!");
    case 0x17:
        return QStringLiteral("#REF!");
    case 0x1D:
        return QStringLiteral("#NAME?");
    case 0x24:
        return QStringLiteral("#NUM!");
    case 0x2A:
        return QStringLiteral("#N/A");
    case 0x2B:
        return QStringLiteral("#GETTING_DATA");
    default:
        return QStringLiteral("#ERROR(0x%1)").arg(code, 2, 16, QLatin1Char('0'));
    }
}

// Bit 1 chooses a signed 30-bit integer held in the upper bits; otherwise the upper 30 bits become
// the top bits of a double whose other bits are zero. Bit 0 then divides by 100. Example: 0x193
// has bits 1 and 0 set, 0x193 >> 2 = 100, and 100 / 100 gives 1.0.
double RkValue(std::uint32_t rk)
{
    double value;
    if (rk & 0x02) {
        // The cast to a signed type keeps the sign through the shift, so negative integers stay
        // negative.
        value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
    } else {
        const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
        std::memcpy(&value, &bits, sizeof value);
    }
    if (rk & 0x01)
        value /= 100.0;
    return value;
}

// Reads the workbook globals substream, which begins the workbook stream:
// one handler per record that matters.
class GlobalsReader {
public:
    // `bookStream` says the stream was named Book; it settles the BIFF version when the BOF record
    // names neither known one.
    GlobalsReader(const QByteArray& stream, bool bookStream)
        : stream_(stream),
          records_(stream, 0),
          bookStream_(bookStream)
    {
    }

    Globals Read()
    {
        // Records are taken until the globals' own EOF; a stream that ends first, or a BOF met
        // before that EOF, is reported as damage.
        ReadBeginning();
        BiffRecord record;
        for (;;) {
            if (!records_.Next(record))
                Fail(QStringLiteral("its workbook stream ends inside the workbook globals"));
            if (record.id == BiffId::Eof)
                return std::move(globals_);
            OnRecord(record);
        }
    }

private:
    bool Biff8() const { return globals_.version == kBiff8; }

    void ReadBeginning()
    {
        BiffRecord record;
        if (!records_.Next(record))
            Fail(QStringLiteral("its workbook stream is empty"));
        // These older BOF ids mean a BIFF2-4 file, refused with its own message before the generic
        // one.
        if (record.id == BiffId::Bof2 || record.id == BiffId::Bof3 || record.id == BiffId::Bof4)
            Fail(QStringLiteral("it is saved in a format older than Excel 5 (BIFF2-4), which is not supported"));
        if (record.id != BiffId::Bof)
            Fail(QStringLiteral("its workbook stream does not begin with a beginning-of-file record"));
        const RecordFields bof(stream_, record, "BOF");
        const std::uint16_t version = bof.U16(0);
        const std::uint16_t type = bof.U16(2);
        // Example: an unknown version in a stream named Book is read as BIFF5, and the same in a
        // Workbook stream as BIFF8.
        if (version == kBiff5 || version == kBiff8)
            globals_.version = version;
        else
            globals_.version = bookStream_ ? kBiff5 : kBiff8;
        if (type != kGlobalsSubstream)
            Fail(QStringLiteral("its workbook stream does not begin with the workbook globals (substream type 0x%1)")
                     .arg(type, 4, 16, QLatin1Char('0')));
    }

    void OnRecord(const BiffRecord& record)
    {
        switch (record.id) {
        case BiffId::FilePass:
            // Fail never returns, so this case needs no break.
            Fail(QStringLiteral(
                "it is encrypted with a password, which this reader cannot open; save it without a password"));
        case BiffId::CodePage:
            globals_.SetCodePage(RecordFields(stream_, record, "CODEPAGE").U16(0));
            break;
        case BiffId::DateMode:
            globals_.date1904 = RecordFields(stream_, record, "DATEMODE").U16(0) == 1;
            break;
        case BiffId::BoundSheet: {
            const RecordFields fields(stream_, record, "BOUNDSHEET");
            // Bytes 0-3 hold the sheet's BOF offset and byte 5 its type; sheets keep the order of
            // their records, which decides which worksheet is first.
            globals_.sheets.push_back({fields.U32(0), fields.U8(5)});
            break;
        }
        case BiffId::Xf:
            // XF numbers are positions, so every XF record must be appended; its format id sits at
            // byte 2.
            globals_.xfFormats.push_back(RecordFields(stream_, record, "XF").U16(2));
            break;
        case BiffId::Format:
            OnFormat(record);
            break;
        case BiffId::Sst:
            // BIFF5 has no shared string table, so an SST in a BIFF5 stream is passed over.
            if (Biff8())
                OnSharedStrings(record);
            break;
        default:
            // Another BOF before the globals' EOF means the globals never ended.
            if (IsBofId(record.id))
                Fail(QStringLiteral("its workbook globals have no end-of-file record"));
            break;
        }
    }

    void OnFormat(const BiffRecord& record)
    {
        // BIFF8 stores the code as a Unicode string and BIFF5 as a one-byte length followed by
        // code page bytes; a later FORMAT with the same id replaces the earlier one in the hash.
        BiffDataReader reader(stream_, record, "FORMAT");
        const std::uint16_t id = reader.U16();
        globals_.formats.insert(id,
                                Biff8() ? reader.UnicodeString(false) : globals_.Decode8Bit(reader.Bytes(reader.U8())));
    }

    void OnSharedStrings(const BiffRecord& record)
    {
        BiffDataReader reader(stream_, record, "SST");
        BiffRecord next;
        // The SST may spill over CONTINUE records. They are joined into one reader, and taken from
        // records_ here so Read does not handle them as globals records.
        while (records_.Peek(next) && next.id == BiffId::Continue) {
            records_.Next(next);
            reader.AddSegment(next);
        }
        reader.U32();  // total number of references, not needed
        const std::uint32_t unique = reader.U32();
        // The claimed count may be anything; every string takes at least
        // three bytes, which bounds what the data can really hold.
        globals_.sharedStrings.clear();
        // Example: a claimed count of 4,000,000,000 with 30 bytes left reserves only 10 slots.
        globals_.sharedStrings.reserve(
            static_cast<std::size_t>(std::min<std::uint64_t>(unique, reader.Remaining() / 3)));
        // Some writers overstate the count; the strings end with the data.
        for (std::uint32_t i = 0; i < unique && !reader.AtEnd(); ++i)
            globals_.sharedStrings.push_back(reader.UnicodeString(false));
    }

    // Held by reference, so the stream must outlive the reader.
    const QByteArray& stream_;
    BiffRecordStream records_;
    bool bookStream_;
    Globals globals_;
};

// Loads the cells of one worksheet substream: one handler per cell record.
// Read returns nothing when the substream turns out not to be a worksheet
// (a dialog sheet, or a chart or macro sheet that the sheet list calls a
// worksheet). `budget` is what is left of the bytes all tried substreams
// may cover together: sheets never overlap, so a sheet list that makes the
// reader walk the same records again and again is refused instead of
// taking quadratic time.
class WorksheetReader {
public:
    // `budget` is shared by reference with every reader that ReadFirstWorksheet creates, so all of
    // them draw from one total.
    WorksheetReader(const QByteArray& stream, Globals& globals, std::uint32_t offset, qsizetype& budget,
                    SheetLimits limits)
        : stream_(stream),
          globals_(globals),
          records_(stream, offset),
          offset_(offset),
          budget_(budget),
          cells_(limits)
    {
        // Checked up front so an offset past the stream gets its own message instead of a failed
        // record read.
        if (offset >= static_cast<std::uint64_t>(stream.size()))
            Fail(QStringLiteral("its sheet list points to offset %1, past the end of the workbook stream").arg(offset));
    }

    // Returns nothing when the BOF is not a worksheet substream, or when WSBOOL marks a dialog
    // sheet. That flag can turn up anywhere in the sheet, so a dialog sheet's cells are loaded
    // first and then dropped.
    std::optional<SheetCells> Read()
    {
        BiffRecord record;
        if (!records_.Next(record) || record.id != BiffId::Bof)
            Fail(QStringLiteral("its sheet list points to offset %1 of the workbook stream, where no sheet begins")
                     .arg(offset_));
        // The substream type sits at byte 2 of the BOF record.
        if (RecordFields(stream_, record, "BOF").U16(2) != kWorksheetSubstream)
            return std::nullopt;
        while (NextOwnRecord(record))
            OnRecord(record);
        if (dialogSheet_)
            return std::nullopt;
        return std::move(cells_);
    }

private:
    bool Biff8() const { return globals_.version == kBiff8; }

    // The next record of the sheet itself, passing over embedded chart
    // substreams; false at the sheet's end.
    bool NextOwnRecord(BiffRecord& record)
    {
        // nesting_ counts BOFs met inside the sheet, such as an embedded chart. Records at depth 1
        // or more are skipped and each EOF there lowers the depth, so only an EOF at depth 0 ends
        // the sheet. Every walked record is charged, skipped or not.
        for (;;) {
            if (!records_.Next(record))
                Fail(QStringLiteral("its workbook stream ends inside the first worksheet"));
            Charge(record);
            if (IsBofId(record.id)) {
                ++nesting_;
            } else if (record.id == BiffId::Eof) {
                if (nesting_ == 0)
                    return false;
                --nesting_;
            } else if (nesting_ == 0) {
                return true;
            }
        }
    }

    void Charge(const BiffRecord& walked)
    {
        // Each record costs its four-byte header plus its data. Since the budget starts at the
        // stream size, sheets that do not overlap cannot exhaust it, while entries that send
        // readers over the same records again do.
        budget_ -= 4 + walked.length;
        if (budget_ < 0)
            Fail(QStringLiteral("its sheet list points to overlapping sheets"));
    }

    void OnRecord(const BiffRecord& record)
    {
        switch (record.id) {
        case BiffId::String:
            return OnString(record);
        case 0x04BC:  // SHRFMLA
        case 0x0221:  // ARRAY
        case 0x0236:  // TABLE
        case BiffId::Continue:
            // Formula definitions between a formula and its STRING result;
            // the cached results are all the reader needs.
            return;
        case BiffId::WsBool:
            // Only the dialog flag of WSBOOL is used; the rest of the record does not affect the
            // cells.
            if (RecordFields(stream_, record, "WSBOOL").U16(0) & kDialogSheetFlag)
                dialogSheet_ = true;
            return;
        default:
            return OnCellRecord(record);
        }
    }

    // A cell record ends the wait for a STRING record.
    void OnCellRecord(const BiffRecord& record)
    {
        // This first switch clears the STRING wait for every cell record, so a stray STRING after
        // another cell cannot overwrite the wrong cell. A FORMULA clears it too, and OnFormula
        // sets it again when its result is text. Other ids end here.
        switch (record.id) {
        case BiffId::LabelSst:
        case BiffId::Label:
        case BiffId::RString:
        case BiffId::Number:
        case BiffId::Rk:
        case BiffId::MulRk:
        case BiffId::BoolErr:
        case BiffId::Formula:
            pendingString_.active = false;
            break;
        default:
            return;
        }
        switch (record.id) {
        case BiffId::LabelSst:
            return OnLabelSst(record);
        case BiffId::Label:
        case BiffId::RString:
            return OnLabel(record);
        case BiffId::Number: {
            const RecordFields f(stream_, record, "NUMBER");
            // NUMBER holds row at 0, column at 2, XF at 4 and the double at 6.
            return Set(f.U16(0), f.U16(2), NumberValue(f.U16(4), f.F64(6)));
        }
        case BiffId::Rk: {
            const RecordFields f(stream_, record, "RK");
            return Set(f.U16(0), f.U16(2), NumberValue(f.U16(4), RkValue(f.U32(6))));
        }
        case BiffId::MulRk:
            return OnMulRk(record);
        case BiffId::BoolErr: {
            const RecordFields f(stream_, record, "BOOLERR");
            // BOOLERR holds the value at byte 6 and, at byte 7, whether that value is an error
            // code rather than a boolean.
            return Set(f.U16(0), f.U16(2), BoolOrError(f.U8(7) != 0, f.U8(6)));
        }
        case BiffId::Formula:
            return OnFormula(record);
        default:
            return;
        }
    }

    // The text result of the formula just before, when one is due.
    void OnString(const BiffRecord& record)
    {
        // A STRING with no text formula waiting for it is ignored.
        if (!pendingString_.active)
            return;
        BiffDataReader reader(stream_, record, "STRING");
        if (Biff8()) {
            BiffRecord next;
            // These CONTINUE records bypass NextOwnRecord, so they are charged here like any other
            // walked record.
            while (records_.Peek(next) && next.id == BiffId::Continue) {
                records_.Next(next);
                Charge(next);
                reader.AddSegment(next);
            }
        }
        // In BIFF5 the text has a two-byte length followed by code page bytes.
        QString value = Biff8() ? reader.UnicodeString(false) : globals_.Decode8Bit(reader.Bytes(reader.U16()));
        Set(pendingString_.row, pendingString_.column, TextValue(std::move(value)));
        pendingString_.active = false;
    }

    void OnLabelSst(const BiffRecord& record)
    {
        const RecordFields f(stream_, record, "LABELSST");
        const std::uint32_t index = f.U32(6);
        // The index is checked against the strings actually read, which may be fewer than the SST
        // claimed.
        if (index >= globals_.sharedStrings.size())
            Fail(QStringLiteral("a cell refers to shared string %1, but the workbook holds only %2")
                     .arg(index)
                     .arg(globals_.sharedStrings.size()));
        Set(f.U16(0), f.U16(2), TextValue(globals_.sharedStrings[index]));
    }

    void OnLabel(const BiffRecord& record)
    {
        const RecordFields f(stream_, record, "LABEL");
        // RecordFields gives the position, and BiffDataReader reads the text after the six bytes
        // of row, column and XF; the XF is not needed for text cells.
        BiffDataReader reader(stream_, record, "LABEL");
        reader.Skip(6);
        Set(f.U16(0), f.U16(2),
            TextValue(Biff8() ? reader.UnicodeString(false) : globals_.Decode8Bit(reader.Bytes(reader.U16()))));
    }

    void OnMulRk(const BiffRecord& record)
    {
        const RecordFields f(stream_, record, "MULRK");
        const std::uint16_t row = f.U16(0);
        const std::uint16_t first = f.U16(2);
        // Six-byte entries (XF, then RK) follow the row and first column, and a two-byte last
        // column ends the record. A 24-byte record gives (24 - 6) / 6 = 3 cells, at offsets 4, 10
        // and 16.
        const qsizetype count = (f.Length() - 6) / 6;
        for (qsizetype i = 0; i < count; ++i) {
            const qsizetype at = 4 + 6 * i;
            const int column = first + static_cast<int>(i);
            // Columns are counted in int, so a run going past 0xFFFF fails instead of wrapping to
            // column 0.
            if (column > 0xFFFF)
                Fail(QStringLiteral("a MULRK record runs past the last column"));
            Set(row, static_cast<std::uint16_t>(column), NumberValue(f.U16(at), RkValue(f.U32(at + 2))));
        }
    }

    void OnFormula(const BiffRecord& record)
    {
        const RecordFields f(stream_, record, "FORMULA");
        const std::uint16_t row = f.U16(0);
        const std::uint16_t column = f.U16(2);
        // Bytes 6-13 hold the cached result. When bytes 12-13 are not 0xFFFF they form a double;
        // otherwise byte 6 names the kind and byte 8 holds the boolean or error code.
        if (f.U16(12) != 0xFFFF)
            return Set(row, column, NumberValue(f.U16(4), f.F64(6)));
        switch (f.U8(6)) {
        case 0:  // text; it follows in a STRING record
            pendingString_ = PendingString{true, row, column};
            // Until then the cell holds empty text, as it does when a
            // damaged file leaves the STRING record out.
            return Set(row, column, TextValue(QString()));
        case 1:
            return Set(row, column, BoolOrError(false, f.U8(8)));
        case 2:
            return Set(row, column, BoolOrError(true, f.U8(8)));
        case 3:
            // Kind 3 is stored as empty text.
            return Set(row, column, TextValue(QString()));
        default:
            Fail(QStringLiteral("a formula cell has a result of unknown kind %1").arg(f.U8(6)));
        }
    }

    CellValue NumberValue(std::uint16_t xf, double value) const
    {
        // NaN and infinities are refused. The XF's format kind and the workbook's date mode go to
        // NumberCellValue, which builds the cell.
        if (!std::isfinite(value))
            Fail(QStringLiteral("a cell holds a number that is not finite"));
        return NumberCellValue(value, globals_.KindOfXf(xf), globals_.date1904);
    }

    static CellValue TextValue(QString value)
    {
        CellValue cell;
        cell.kind = CellValue::Kind::Text;
        cell.text = std::move(value);
        return cell;
    }

    static CellValue BoolOrError(bool isError, std::uint8_t value)
    {
        CellValue cell;
        if (isError) {
            cell.kind = CellValue::Kind::Error;
            cell.text = ErrorCodeText(value);
        } else {
            cell.kind = CellValue::Kind::Boolean;
            // Booleans are kept as the numbers 1 and 0 in the cell.
            cell.number = value != 0 ? 1 : 0;
        }
        return cell;
    }

    void Set(std::uint16_t row, std::uint16_t column, const CellValue& value)
    {
        // BIFF counts rows and columns from 0 and SheetCells from 1, so both are shifted by one;
        // column 0xFFFF, for example, becomes column 65536 and is checked against kMaxSheetColumns
        // here.
        if (column + 1 > kMaxSheetColumns)
            Fail(QStringLiteral("a cell lies in column %1, beyond the last column a sheet can have").arg(column + 1));
        cells_.Set(row + 1, column + 1, value);
    }

    // A text formula whose result follows in a STRING record.
    struct PendingString {
        bool active = false;
        std::uint16_t row = 0;
        std::uint16_t column = 0;
    };

    const QByteArray& stream_;
    Globals& globals_;
    BiffRecordStream records_;
    std::uint32_t offset_;
    qsizetype& budget_;
    SheetCells cells_;
    bool dialogSheet_ = false;
    int nesting_ = 0;  // embedded chart substreams inside the sheet
    PendingString pendingString_;
};

SheetCells ReadFirstWorksheet(const QByteArray& stream, bool bookStream, SheetLimits limits)
{
    // Only entries of the worksheet type are tried, in workbook order. An entry whose BOF is not a
    // worksheet substream, or that turns out to be a dialog sheet, falls through to the next. A
    // damaged sheet raises instead of being skipped.
    Globals globals = GlobalsReader(stream, bookStream).Read();
    // The first worksheet in the workbook's order; chart sheets, macro
    // sheets and dialog sheets are not worksheets.
    qsizetype budget = stream.size();
    for (const SheetEntry& sheet : globals.sheets) {
        if (sheet.type != kWorksheetSheetType)
            continue;
        if (std::optional<SheetCells> cells = WorksheetReader(stream, globals, sheet.offset, budget, limits).Read())
            return std::move(*cells);
    }
    Fail(QStringLiteral("it has no worksheet"));
}

}  // namespace

// Prefers the Workbook stream and falls back to Book, remembering which so the globals can settle
// an unknown BIFF version. Without either, an EncryptedPackage stream gets its own message, and
// any other compound file is described by its root entry names.
SheetCells ReadXlsFirstSheet(const QByteArray& fileData, SheetLimits limits)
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
            Fail(
                QStringLiteral("it is an Excel workbook encrypted with a password, which this reader cannot open; "
                               "save it without a password"));
        const QStringList names = file.RootEntryNames();
        if (names.isEmpty())
            Fail(QStringLiteral("it is an empty compound file, without a workbook stream"));
        Fail(QStringLiteral("it is a compound file without a workbook stream (it holds: %1)")
                 .arg(names.join(QStringLiteral(", "))));
    }
    return ReadXlsWorkbookStream(file.ReadStream(streamIndex), bookStream, limits);
}

SheetCells ReadXlsWorkbookStream(const QByteArray& stream, bool bookStream, SheetLimits limits)
{
    // SheetLimitError from the cell store becomes an XlsFormatError, so LoadXlsFirstSheet reports
    // it with the file name like any other damage.
    try {
        return ReadFirstWorksheet(stream, bookStream, limits);
    } catch (const SheetLimitError& error) {
        Fail(error.Reason());
    }
}

SheetCells LoadXlsFirstSheet(const QString& path, SheetLimits limits)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw VelmoraError(QStringLiteral("Cannot open the workbook \"%1\": %2.").arg(path, file.errorString()));
    // The size is checked before reading, so a file over the limit is never loaded into memory.
    if (file.size() > kMaxXlsFileSize)
        throw VelmoraError(
            QStringLiteral("Cannot read the workbook \"%1\": it is larger than the %2 MB this reader accepts.")
                .arg(path)
                .arg(kMaxXlsFileSize / (1024 * 1024)));
    try {
        const QByteArray data = file.readAll();
        // A read that returns fewer bytes than the file's size counts as a read error.
        if (data.size() != file.size())
            throw VelmoraError(QStringLiteral("Cannot read the workbook \"%1\": %2.").arg(path, file.errorString()));
        return ReadXlsFirstSheet(data, limits);
    } catch (const XlsFormatError& error) {
        throw VelmoraError(QStringLiteral("Cannot read the workbook \"%1\": %2.").arg(path, error.Reason()));
    } catch (const std::bad_alloc&) {
        throw VelmoraError(QStringLiteral("Cannot read the workbook \"%1\": out of memory.").arg(path));
    }
}
