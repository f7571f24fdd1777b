#pragma once

#include <QString>

#include <stdexcept>

// The one exception type of these programs. Its message is meant for the
// operator: what failed, on what, and the reason the library gave. It never
// carries a secret.
class VelmoraError : public std::runtime_error {
public:
    explicit VelmoraError(const QString& message)
        : std::runtime_error(message.toStdString()),
          message_(message)
    {
    }

    const QString& Message() const noexcept { return message_; }

private:
    QString message_;
};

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
