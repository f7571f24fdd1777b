// The test side of the seam in StatementFaults.h, linked into test-only
// executables instead of the programs' StatementFaultsNone.cpp: statement
// number $VELMORA_FAIL_STATEMENT (counted from 1 over every transaction of
// the process) fails, once; with $VELMORA_FORCE_SQLITE_MISMATCH set, an
// SQLite connection is taken for another library's. The line it prints on standard error tells the
// test that the fault was reached: a run that ends well after it has
// swallowed a failure.
#include "StatementFaults.h"

#include <QtGlobal>

#include <cstdio>

QString InjectedStatementFault()
{
    static const int failing = qEnvironmentVariableIntValue("VELMORA_FAIL_STATEMENT");
    static int seen = 0;
    if (failing <= 0 || ++seen != failing)
        return {};
    std::fprintf(stderr, "[injected fault at statement %d]\n", seen);
    return QStringLiteral("injected failure of statement %1").arg(seen);
}

bool SqliteHandleMismatchForced()
{
    return qEnvironmentVariableIsSet("VELMORA_FORCE_SQLITE_MISMATCH");
}
