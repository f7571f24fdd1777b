/*
 * Walks the records of a BIFF workbook stream, and reads the data of a record and the CONTINUE
 * records after it as one run of bytes. BiffRecordStream reads each four-byte header (a
 * little-endian id, then a little-endian length) and checks the length against the stream before
 * handing out the record. BiffDataReader keeps one segment per record added, plus a position
 * inside the current segment. Each fixed-size read first checks the bytes left in all segments
 * together, so a short record raises XlsFormatError instead of reading past its end. Characters
 * crosses segments by itself, because a string continued in a new record starts again with an
 * option byte.
 */
#include "BiffRecords.h"

#include "XlsFormatError.h"

#include <QtEndian>

#include <algorithm>
#include <cstring>

BiffRecordStream::BiffRecordStream(const QByteArray& stream, qsizetype start)
    : stream_(stream),
      position_(start)
{
}

bool BiffRecordStream::ReadAt(qsizetype position, BiffRecord& record) const
{
    // A position exactly at the end of the stream is a normal end; a partial header of 1 to 3
    // bytes is damage.
    if (position >= stream_.size())
        return false;
    if (stream_.size() - position < 4)
        throw XlsFormatError(
            QStringLiteral("the workbook stream ends inside a record header at offset %1").arg(position));
    const char* p = stream_.constData() + position;
    record.id = qFromLittleEndian<quint16>(p);
    record.length = qFromLittleEndian<quint16>(p + 2);
    record.offset = position;
    record.dataOffset = position + 4;
    // The length is compared against the bytes that follow the header, so no sum can overflow. In
    // a 10-byte stream with a header at 0, there are 6 data bytes, so a length of 7 is refused.
    if (record.length > stream_.size() - record.dataOffset)
        throw XlsFormatError(
            QStringLiteral(
                "the record 0x%1 at offset %2 of the workbook stream claims %3 bytes, past the end of the stream")
                .arg(record.id, 4, 16, QLatin1Char('0'))
                .arg(position)
                .arg(record.length));
    return true;
}

bool BiffRecordStream::Next(BiffRecord& record)
{
    if (!ReadAt(position_, record))
        return false;
    // Moves past the data, so the next call reads the header that follows; when ReadAt returns
    // false, position_ does not move.
    position_ = record.dataOffset + record.length;
    return true;
}

bool BiffRecordStream::Peek(BiffRecord& record) const
{
    return ReadAt(position_, record);
}

BiffDataReader::BiffDataReader(const QByteArray& stream, const BiffRecord& record, const char* recordName)
    : stream_(stream),
      recordName_(recordName)
{
    // The first segment has before set to 0; AddSegment appends each later segment with before set
    // to the total so far.
    segments_.push_back({record.dataOffset, record.dataOffset + record.length, 0});
    position_ = record.dataOffset;
    total_ = record.length;
}

void BiffDataReader::AddSegment(const BiffRecord& record)
{
    segments_.push_back({record.dataOffset, record.dataOffset + record.length, total_});
    total_ += record.length;
}

void BiffDataReader::SettleSegment()
{
    // This is a loop so that empty CONTINUE segments (length 0) are passed over. At the end of the
    // last segment it stays put, so the bounds checks that follow see nothing left.
    while (position_ == segments_[segment_].end && segment_ + 1 < segments_.size()) {
        ++segment_;
        position_ = segments_[segment_].begin;
    }
}

void BiffDataReader::FailPastEnd() const
{
    throw XlsFormatError(QStringLiteral("a %1 record ends before its content does").arg(QLatin1String(recordName_)));
}

qsizetype BiffDataReader::Remaining() const
{
    const Segment& current = segments_[segment_];
    // The bytes left are the total, minus all earlier segments, minus what was used of this one.
    // With segments of 10 and 5 bytes and a position 3 bytes into the second: 15 - 10 - 3 = 2.
    return total_ - current.before - (position_ - current.begin);
}

bool BiffDataReader::AtEnd() const
{
    return Remaining() == 0;
}

QByteArray BiffDataReader::Bytes(std::uint32_t count)
{
    // The whole count is checked against Remaining first, so the copy loop, which takes from each
    // segment what it holds, always finds enough bytes.
    if (count > static_cast<std::uint64_t>(Remaining()))
        FailPastEnd();
    QByteArray out;
    out.reserve(static_cast<qsizetype>(count));
    while (out.size() < static_cast<qsizetype>(count)) {
        SettleSegment();
        const qsizetype take =
            std::min<qsizetype>(segments_[segment_].end - position_, static_cast<qsizetype>(count) - out.size());
        out.append(stream_.constData() + position_, take);
        position_ += take;
    }
    return out;
}

std::uint8_t BiffDataReader::U8()
{
    SettleSegment();
    // Without this check, a position at the end of the last segment would read the next record's
    // header as data.
    if (position_ >= segments_[segment_].end)
        FailPastEnd();
    return static_cast<std::uint8_t>(stream_[position_++]);
}

void BiffDataReader::Read(char* out, qsizetype count)
{
    if (count > Remaining())
        FailPastEnd();
    while (count > 0) {
        SettleSegment();
        const qsizetype take = std::min<qsizetype>(segments_[segment_].end - position_, count);
        std::memcpy(out, stream_.constData() + position_, static_cast<std::size_t>(take));
        out += take;
        position_ += take;
        count -= take;
    }
}

std::uint16_t BiffDataReader::U16()
{
    char b[2];
    // Read can take the two bytes from two segments, so a value cut in half by a CONTINUE boundary
    // is still put together.
    Read(b, 2);
    return qFromLittleEndian<quint16>(b);
}

std::uint32_t BiffDataReader::U32()
{
    char b[4];
    Read(b, 4);
    return qFromLittleEndian<quint32>(b);
}

double BiffDataReader::F64()
{
    char b[8];
    Read(b, 8);
    const quint64 bits = qFromLittleEndian<quint64>(b);
    double value;
    // The bits are copied into the double rather than cast, which gives the stored IEEE value.
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

void BiffDataReader::Skip(std::uint64_t count)
{
    if (count > static_cast<std::uint64_t>(Remaining()))
        FailPastEnd();
    while (count > 0) {
        SettleSegment();
        const qsizetype take = static_cast<qsizetype>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(segments_[segment_].end - position_), count));
        position_ += take;
        count -= static_cast<std::uint64_t>(take);
    }
}

QString BiffDataReader::Characters(std::uint32_t count, bool wide)
{
    QString out;
    // Never trust the count for the allocation: each character needs at
    // least one byte of the record.
    out.reserve(static_cast<qsizetype>(std::min<std::uint64_t>(count, static_cast<std::uint64_t>(Remaining()))));
    // Counts characters, not bytes. A wide character takes two bytes; a narrow one takes one byte,
    // widened to a QChar as Latin-1.
    while (static_cast<std::uint32_t>(out.size()) < count) {
        // At a segment's end, the next segment's first byte is an option byte, and its low bit
        // sets the width. An empty segment is passed over without reading one.
        if (position_ == segments_[segment_].end) {
            if (segment_ + 1 >= segments_.size())
                FailPastEnd();
            ++segment_;
            position_ = segments_[segment_].begin;
            if (position_ == segments_[segment_].end)
                continue;
            // A string continued in a CONTINUE record repeats its option
            // byte there; the width may change from one part to the next.
            wide = (static_cast<std::uint8_t>(stream_[position_++]) & 0x01) != 0;
            continue;
        }
        if (wide) {
            // When a segment ends one byte into a wide character, that lone byte is dropped and
            // reading goes on in the next segment.
            if (segments_[segment_].end - position_ < 2) {
                position_ = segments_[segment_].end;
                continue;
            }
            out.append(QChar(qFromLittleEndian<quint16>(stream_.constData() + position_)));
            position_ += 2;
        } else {
            out.append(QChar(static_cast<uchar>(stream_[position_])));
            position_ += 1;
        }
    }
    return out;
}

QString BiffDataReader::UnicodeString(bool byteLength)
{
    // The header order is count, then options, then the run count when bit 0x08 is set, then the
    // phonetic byte count when bit 0x04 is set; the characters follow.
    const std::uint32_t count = byteLength ? U8() : U16();
    const std::uint8_t options = U8();
    const bool wide = (options & 0x01) != 0;
    const bool phonetic = (options & 0x04) != 0;
    const bool rich = (options & 0x08) != 0;
    const std::uint32_t runs = rich ? U16() : 0;
    const std::uint32_t phoneticBytes = phonetic ? U32() : 0;
    QString text = Characters(count, wide);
    // Each rich text run takes four bytes. The runs and the phonetic data come after the
    // characters, and Skip checks both against Remaining, so the reader ends just after the whole
    // string.
    Skip(static_cast<std::uint64_t>(runs) * 4);
    Skip(phoneticBytes);
    return text;
}
