// The programs' side of the seam in StatementFaults.h. Alone in its file: a
// test executable that defines these functions itself never pulls this
// file out of the library.
#include "StatementFaults.h"

QString InjectedStatementFault()
{
    return {};
}

bool SqliteHandleMismatchForced()
{
    return false;
}
