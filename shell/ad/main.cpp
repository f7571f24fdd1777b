/*
 * Starts the directory-import program with a window built from the configured block limit,
 * directory settings and journal days.
 */
#include "JournalRetention.h"
#include "ProgramStart.h"
#include "TForm1.h"

int main(int argc, char* argv[])
{
    return RunProgram(argc, argv, [] {
        TForm1::Setup setup;
        setup.blockLimit = BlockLimit::Configured();
        setup.directory = DirectorySettings::Configured();
        setup.journalDays = ConfiguredJournalDays();
        return std::make_unique<TForm1>(setup);
    });
}
