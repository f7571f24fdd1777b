#pragma once

#include <QString>

#include <stdexcept>

// What a failure left in the user database. Callers take their exit status
// and closing words from it, never from the words of a message.
enum class DatabaseWrites {
    None,    // the failure came before anything was written
    Undone,  // the run had written; its transaction was rolled back
};

// What kind of failure ended a run, for callers that treat one apart.
enum class FailureKind {
    Error,        // the source, the database, a setting: the message says which
    OutOfMemory,  // an allocation failed; nothing about the inputs was wrong
};

// The errors that reach the operator. Its message says what failed, on
// what, and the reason the library gave; it never carries a secret.
//
// The family: RunCancelled (below) when the run's starter stopped it; inside
// the workbook readers, XlsFormatError and SheetLimitError carry a reason
// without the file's name and are turned into a VelmoraError by the loader
// that knows it; the command's UsageError is a malformed command line, which
// no run ever sees.
class VelmoraError : public std::runtime_error {
public:
    // saysWrites: the message itself already tells the operator what was
    // (not) written, so nobody adds closing words to it.
    explicit VelmoraError(const QString& message, DatabaseWrites writes = DatabaseWrites::None, bool saysWrites = false)
        : std::runtime_error(message.toStdString()),
          message_(message),
          writes_(writes),
          saysWrites_(saysWrites)
    {
    }

    // A failure before anything was written whose message ends by saying so
    // (cause + ": nothing was changed.").
    static VelmoraError NothingChanged(const QString& cause);

    const QString& Message() const noexcept { return message_; }
    DatabaseWrites Writes() const noexcept { return writes_; }
    bool SaysWrites() const noexcept { return saysWrites_; }

private:
    QString message_;
    DatabaseWrites writes_;
    bool saysWrites_;
};

// The exception being handled as the operator sees it (call only inside a
// catch block): an exception of another type wrote nothing that stayed, and
// its text does not say so.
struct FailureDescription {
    QString Text;
    DatabaseWrites Writes = DatabaseWrites::None;
    bool SaysWrites = false;
    FailureKind Kind = FailureKind::Error;
};
// std::bad_alloc is described without allocating: the text of an
// out-of-memory failure is a literal, whose string shares static data.
FailureDescription DescribeCurrentFailure();

// An allocation failed while the run had the user database in the given
// state; never allocates.
FailureDescription OutOfMemoryFailure(DatabaseWrites writes);

// The text of the exception being handled, for the operator (call only
// inside a catch block).
QString DescribeCurrentException();

// A run stopped because whoever started it asked it to; nothing was changed.
class RunCancelled : public VelmoraError {
public:
    RunCancelled()
        : VelmoraError(QStringLiteral("The run was cancelled."))
    {
    }
};
