#include "CommandMetrics.h"

#include "DirectorySettings.h"
#include "SourceKind.h"
#include "StartupEnvironment.h"

#include <QFileInfo>

namespace {

// The group a directory run reads; without velmora.ini's [AD] section (a
// file start-up could not read), the command line's.
QString DirectoryGroup(const SyncArguments& arguments, const std::optional<DirectorySettings>& configured)
{
    if (!arguments.Group.isEmpty())
        return arguments.Group;
    if (configured && !configured->Group.isEmpty())
        return configured->Group;
    return DefaultGroupDn(arguments.BaseDN);
}

}  // namespace

std::optional<MetricsTarget> MetricsTargetOf(const SyncArguments& arguments)
{
    if (arguments.Action != SyncAction::Run)
        return std::nullopt;
    QString directory = arguments.MetricsDirectory;
    std::optional<DirectorySettings> configured;
    try {
        const StartupEnvironment& environment = CurrentStartupEnvironment();
        if (directory.isEmpty())
            directory = environment.Settings.MetricsDirectory.trimmed();
        configured = DirectorySettings::Configured();
    } catch (...) {
        // Start-up failed and the run said why; the command line still counts.
    }
    if (directory.isEmpty())
        return std::nullopt;
    if (arguments.Source == SourceKind::Workbook)
        return MetricsTarget{directory, SourceKindName(SourceKind::Workbook), QFileInfo(arguments.Input).absoluteFilePath()};
    return MetricsTarget{directory, SourceKindName(SourceKind::Directory), DirectoryGroup(arguments, configured)};
}
