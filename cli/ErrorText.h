#pragma once

#include "VelmoraError.h"

#include <QString>

// An error as the command's one line on standard error: the text the
// window's box would show, with the secret masked and its lines joined,
// then what was written to the user database, unless the text says so
// already. The run layer undoes a run that fails, so nothing stays.
QString ErrorLineText(const FailureDescription& failure, const QString& secret);

// text with every occurrence of secret replaced by asterisks.
QString MaskSecret(const QString& text, const QString& secret);
