#pragma once

#include "DirectoryEntries.h"

#include "RecUser.h"

#include <QByteArrayView>
#include <QString>

#include <exception>
#include <vector>

class DirectoryRecordMap;

// Fills the record from one stored entry by Active Directory's map,
// attribute by attribute in the server's order (the record is not reset
// here). Raises VelmoraError naming the entry when its userAccountControl or
// accountExpires is not an integer or its login is not UTF-8.
void FillUserRecord(const DirectoryEntryView& entry, RecUser& user);

// The entries of a search as user records, each mapped by FillUserRecord's
// rules while it arrives: every value is decoded once, straight into the
// record's fields, whose buffers serve one entry after another. A run keeps
// its records this way without ever storing the entries themselves.
class UserRecordSink : public DirectoryEntrySink {
public:
    UserRecordSink();
    // The run's map (Active Directory's by default); kept by reference.
    void SetRecordMap(const DirectoryRecordMap& map);

    void BeginEntry(QByteArrayView dn) final;
    void AddAttribute(QByteArrayView name, const std::vector<QByteArrayView>& values) final;
    void EndEntry() final;
    void DiscardEntry() final;

    // Entries ended so far (discarded ones are not counted).
    qsizetype Count() const { return count_; }
    // Raises the error of the first entry that could not be mapped (which
    // was not handed on), if any: the search itself goes on to its end
    // first, so that it fails or succeeds as a whole before its entries
    // are judged.
    void ThrowFirstFailure() const;

protected:
    // One entry's record (reset, then filled from the entry) and its DN as
    // text; both valid for the call only.
    virtual void TakeRecord(RecUser& user, const QString& dn) = 0;

private:
    const DirectoryRecordMap* map_;
    RecUser user_;
    QString dnText_;
    QByteArrayView dn_;
    qsizetype count_ = 0;
    std::exception_ptr entryFailure_;  // this entry's, kept unless it is discarded
    std::exception_ptr firstFailure_;
};

// Sets text to the UTF-8 bytes decoded as QString::fromUtf8 decodes them
// (each invalid sequence as U+FFFD), into the buffer text holds when that
// buffer is its own and large enough.
void AssignUtf8(QString& text, QByteArrayView utf8);
// The same, after what text holds.
void AppendUtf8(QString& text, QByteArrayView utf8);
