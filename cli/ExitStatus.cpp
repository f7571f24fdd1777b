/*
 * One table of exit statuses feeds both the --help text and the mapping from a failed run's writes
 * to a status, so the two cannot drift apart. Each entry's failure mask marks which DatabaseWrites
 * values lead to it.
 */
#include "ExitStatus.h"

#include <array>

namespace {

// One bit per DatabaseWrites value, taken from its underlying number, so one unsigned holds a set
// of them.
constexpr unsigned WritesBit(DatabaseWrites writes)
{
    return 1u << unsigned(writes);
}

struct StatusText {
    ExitStatus status;
    const char* meaning;  // lines of the help, indented below the first
    // What a failed run may have written for this status to be its status.
    unsigned failureWrites = 0;
};

// Only ExitFailed has a nonzero mask, so FailureExitStatus returns it for None and Undone. The
// fallback after the loop gives ExitFailed for any other value too.
constexpr std::array<StatusText, 5> Statuses{{
    {ExitDone, "the run (or the dry run) is done"},
    {ExitFailed,
     "the run failed (source, database, conversion or start-up error, or\n"
     "out of memory) or was stopped by SIGINT or SIGTERM while it read\n"
     "its source;\n"
     "the user database was not changed",
     WritesBit(DatabaseWrites::None) | WritesBit(DatabaseWrites::Undone)},
    {ExitUsage,
     "usage error (unknown option, missing value, missing required option,\n"
     "a --report file that cannot be written, a name that is not UTF-8);\n"
     "nothing was read or changed"},
    {ExitRefused,
     "refused by a guard: the block guard (--max-block; undo too), the\n"
     "empty-source guard (--allow-empty-source) or the source guard\n"
     "(--new-source); a dry run, undo's included: would be refused;\n"
     "nothing was changed"},
    {ExitReportLost,
     "the run was applied (the user database was changed), but its\n"
     "--report or its --metrics-directory file could not be written"},
}};

}  // namespace

QString ExitStatusHelp()
{
    QString text = QStringLiteral("Exit status:\n");
    for (const StatusText& entry : Statuses) {
        QString meaning = QString::fromUtf8(entry.meaning);
        // Five spaces line continuation lines up under the text after "  1  ", for example "  1
        // the run failed ..." then "     out of memory ...".
        meaning.replace(u'\n', QStringLiteral("\n     "));
        text += QStringLiteral("  %1  %2\n").arg(int(entry.status)).arg(meaning);
    }
    return text;
}

ExitStatus FailureExitStatus(DatabaseWrites writes)
{
    for (const StatusText& entry : Statuses) {
        if (entry.failureWrites & WritesBit(writes))
            return entry.status;
    }
    return ExitFailed;
}
