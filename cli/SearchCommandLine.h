#pragma once

#include "DirectoryImportRun.h"

#include <QString>
#include <QStringList>

// The directory run's search as an ldapsearch command line a person can
// paste into a shell: the same server, bind name, base, scope, alias
// dereferencing, paging, filter and attributes; -W asks for the password.
QString LdapSearchCommandLine(const DirectorySearchRequest& search, const QString& caFile);

// text as one word of a POSIX shell.
QString ShellQuoted(const QString& text);
