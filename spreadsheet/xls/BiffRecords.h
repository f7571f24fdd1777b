#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

// One BIFF record inside a workbook stream: its id and where its data lies.
struct BiffRecord {
    std::uint16_t id = 0;
    qsizetype offset = 0;  // of the record header within the stream
    qsizetype dataOffset = 0;
    qsizetype length = 0;
};

// Walks the records of a workbook stream. Each record's length is checked
// against the stream, so a damaged file raises XlsFormatError instead of
// reading past its end.
class BiffRecordStream {
public:
    BiffRecordStream(const QByteArray& stream, qsizetype start);

    // The next record, or false at the very end of the stream.
    bool Next(BiffRecord& record);
    // The record that Next would give, without moving on.
    bool Peek(BiffRecord& record) const;
    qsizetype Position() const { return position_; }

private:
    bool ReadAt(qsizetype position, BiffRecord& record) const;

    const QByteArray& stream_;
    qsizetype position_;
};

// Reads the data of one record and of the CONTINUE records that follow it as
// one run of bytes, as BIFF8 splits long shared-string tables and strings.
// Every read is bounded; reading past the last byte raises XlsFormatError.
class BiffDataReader {
public:
    // Reads the data of a single record.
    BiffDataReader(const QByteArray& stream, const BiffRecord& record, const char* recordName);
    // Adds a CONTINUE record's data as the next segment.
    void AddSegment(const BiffRecord& record);

    bool AtEnd() const;
    qsizetype Remaining() const;
    std::uint8_t U8();
    std::uint16_t U16();
    std::uint32_t U32();
    double F64();
    void Skip(std::uint64_t count);

    // A BIFF8 Unicode string: a character count (one byte when
    // `byteLength`, else two), an option byte, and the characters, with rich
    // text runs and phonetic data skipped. Where the characters cross into a
    // CONTINUE record, that record starts with a fresh option byte giving the
    // width of the characters that follow.
    QString UnicodeString(bool byteLength);
    // The characters of a BIFF8 string once count and width are known.
    QString Characters(std::uint32_t count, bool wide);
    // `count` raw bytes, staying within one segment or crossing into the next.
    QByteArray Bytes(std::uint32_t count);

private:
    struct Segment {
        qsizetype begin;
        qsizetype end;
        qsizetype before;  // bytes of all earlier segments
    };
    // Moves to the next segment when the current one is used up.
    void SettleSegment();
    void Read(char* out, qsizetype count);
    [[noreturn]] void FailPastEnd() const;

    const QByteArray& stream_;
    const char* recordName_;
    std::vector<Segment> segments_;
    std::size_t segment_ = 0;
    qsizetype position_ = 0;
    qsizetype total_ = 0;
};

namespace BiffId {
constexpr std::uint16_t Formula = 0x0006;
constexpr std::uint16_t Eof = 0x000A;
constexpr std::uint16_t DateMode = 0x0022;
constexpr std::uint16_t FilePass = 0x002F;
constexpr std::uint16_t Continue = 0x003C;
constexpr std::uint16_t CodePage = 0x0042;
constexpr std::uint16_t WsBool = 0x0081;
constexpr std::uint16_t BoundSheet = 0x0085;
constexpr std::uint16_t MulRk = 0x00BD;
constexpr std::uint16_t RString = 0x00D6;
constexpr std::uint16_t Xf = 0x00E0;
constexpr std::uint16_t Sst = 0x00FC;
constexpr std::uint16_t LabelSst = 0x00FD;
constexpr std::uint16_t Number = 0x0203;
constexpr std::uint16_t Label = 0x0204;
constexpr std::uint16_t BoolErr = 0x0205;
constexpr std::uint16_t String = 0x0207;
constexpr std::uint16_t Rk = 0x027E;
constexpr std::uint16_t Format = 0x041E;
constexpr std::uint16_t Bof = 0x0809;
// Beginning-of-file records of the formats before Excel 5.
constexpr std::uint16_t Bof2 = 0x0009;
constexpr std::uint16_t Bof3 = 0x0209;
constexpr std::uint16_t Bof4 = 0x0409;
}  // namespace BiffId
