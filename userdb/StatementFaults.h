#pragma once

#include <QString>

// The seam through which a test fails the Nth statement of a transaction,
// for every N in turn, to prove that every failure leaves the database as it
// was. The programs link StatementFaultsNone.cpp, in which no statement ever
// fails; a test-only build links tests/support/StatementFaultInjection.cpp
// in its place.
//
// Called before each statement inside a transaction (the COMMIT included):
// the reason to report as that statement's failure instead of executing it,
// or an empty text to execute it.
QString InjectedStatementFault();

// True when a test has the SQLite connection taken for another library's,
// so that its statements go through Qt's query path.
bool SqliteHandleMismatchForced();
