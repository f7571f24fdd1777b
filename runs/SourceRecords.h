#pragma once

#include "BlockArena.h"

#include "RecUser.h"

#include <QHash>
#include <QString>
#include <QStringView>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

// The people a run read from its source, kept compactly until the run
// applies them: the text of all records lives in large blocks, so 100,000
// people cost their text and a few dozen bytes each, not a dozen
// allocations each.
class SourceRecords {
public:
    // The record fields a run hands to the synchroniser, and where the record
    // came from (a directory entry's DN, a workbook row), for messages.
    enum Field : int {
        AccountState,
        Login,
        FullName,
        Department,
        Telephone,
        Email,
        JobTitle,
        Birth,
        Description,
        Origin,
        FieldCount
    };

    SourceRecords();
    ~SourceRecords();
    SourceRecords(SourceRecords&&) noexcept;
    SourceRecords& operator=(SourceRecords&&) noexcept;

    void Append(const RecUser& user, const QString& origin);
    qsizetype Count() const { return static_cast<qsizetype>(records_.size()); }
    // Room for count records, when their number is known before.
    void ReserveRecords(qsizetype count) { records_.reserve(static_cast<std::size_t>(count)); }
    QStringView Text(qsizetype index, Field field) const;
    // Fills the record's fields (others are left as they are).
    void Fill(qsizetype index, RecUser& user) const;
    void Clear();

    // Source records passed over (no login, no name, ...).
    qsizetype Skipped() const { return skipped_; }
    // login: the passed-over record's, when it has one; why: the reason a
    // run gives when it blocks that login's account.
    void CountSkipped(const QString& login = {}, const QString& why = {});
    // Why the source passed over a record of this login (letter case
    // ignored); empty: it did not.
    QString SkipOf(const QString& login) const;

private:
    struct Record {
        BlockArena<char16_t>::Place place;
        std::array<std::uint32_t, FieldCount> ends;  // relative to place
    };

    BlockArena<char16_t> texts_;
    std::vector<Record> records_;
    qsizetype skipped_ = 0;
    QHash<QString, QString> skips_;  // by case-folded login
};
