#pragma once

#include <QString>

// An error as the command's one line on standard error: the text the
// window's box would show, with the secret masked and its lines joined,
// then whether the user database was changed. The run layer undoes a run
// that fails, so it never was.
QString ErrorLineText(const QString& text, const QString& secret);

// text with every occurrence of secret replaced by asterisks.
QString MaskSecret(const QString& text, const QString& secret);
