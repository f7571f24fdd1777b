#pragma once

#include <QString>

#include <stdexcept>

// Why the bytes of an .xls file cannot be read, said without the file's name:
// the loader that knows the name turns it into a VelmoraError.
class XlsFormatError : public std::runtime_error {
public:
    explicit XlsFormatError(const QString& reason)
        : std::runtime_error(reason.toStdString()),
          reason_(reason)
    {
    }

    const QString& Reason() const noexcept { return reason_; }

private:
    QString reason_;
};
