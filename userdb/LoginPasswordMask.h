#pragma once

#include <QString>

// A PostgreSQL server's error about a row of login_pas quotes the row, or
// the value, it refused: a would-be login's initial password. Such texts
// reach standard error, the report and the window, so the password part of
// each quotation is replaced by DatabaseUri::SecretMask() (the whole failing
// row of a constraint, whose columns cannot be told apart); the login and
// every other word stay.
QString MaskLoginPasswords(const QString& text);
