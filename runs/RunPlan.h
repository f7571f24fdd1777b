#pragma once

#include "AccountChange.h"
#include "AccountRow.h"
#include "AccountSnapshot.h"
#include "AccountSynchroniser.h"
#include "ChangePlan.h"
#include "SynchroniserPolicy.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <memory>
#include <vector>

class SourceRecords;

// One write of a run, in the order the run makes them: a department to add
// or an account to create or update, with the source record whose values
// it writes.
struct PlannedWrite {
    enum class Kind : quint8 { Department, Account };
    Kind What = Kind::Account;
    qint32 Record = 0;
    AccountSynchroniser::AccountWrite Account;
};

// What a run will do, decided once against the database snapshot inside the
// run's transaction: the writes the apply carries out (and the preview
// prints), and what they change account by account. Rows that the
// block-all statement only passes over (blocked and set back by the source)
// are not changes.
class RunPlan : public ChangePlan {
public:
    // Planning, record by record in source order.
    void Start(std::shared_ptr<const AccountSnapshot> snapshot, const SourceRecords& records,
               const SynchroniserPolicy& policy);
    void AddDepartment(qsizetype record);
    void AddAccount(qsizetype record, const QString& login, const AccountSynchroniser::AccountWrite& write);
    // After the last record: works out every changed account and the counts.
    void Finish(qsizetype skipped, qsizetype accepted);

    const std::vector<PlannedWrite>& Writes() const { return writes_; }
    // Source records the run applies.
    qsizetype Accepted() const { return accepted_; }
    bool BlocksFromEmptySource() const override { return accepted_ == 0 && counts_.NewlyBlocked > 0; }

    // The changed accounts, in table order and then the created ones; made
    // on request from the snapshot and the source records (which must
    // outlive the plan).
    qsizetype ChangeCount() const override { return static_cast<qsizetype>(changes_.size()); }
    AccountChange Change(qsizetype index) const override;

private:
    // A row of users after the run: the snapshot's (Row >= 0) or one the
    // run creates (index into created_).
    struct CreatedAccount {
        qint32 InsertRecord;
        qint32 LastRecord;
    };
    struct ChangedRow {
        qint32 Row;  // >= 0: snapshot row; < 0: created account -Row - 1
        ChangeKind Kind;
    };

    AccountValues AfterOfRow(qsizetype row) const;
    // Why the run blocks the snapshot row it blocks.
    QString BlockReasonOf(qsizetype row) const;
    AccountValues AfterOfCreated(const CreatedAccount& created) const;
    RecUser Record(qint32 record) const;

    std::shared_ptr<const AccountSnapshot> snapshot_;
    const SourceRecords* records_ = nullptr;
    const SynchroniserPolicy* policy_ = nullptr;
    AccountRow row_{false};

    std::vector<PlannedWrite> writes_;
    std::vector<qint32> lastRecordOfRow_;  // by snapshot row; -1: none
    std::vector<CreatedAccount> created_;
    QHash<QString, qint32> createdByKey_;
    QSet<QString> updatedKeys_;

    std::vector<ChangedRow> changes_;
    QHash<qint32, QString> blockReasons_;  // by snapshot row
    qsizetype accepted_ = 0;
};
