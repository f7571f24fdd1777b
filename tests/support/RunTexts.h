#pragma once

#include "ProgramVersion.h"

#include <QString>

// The runs' pane lines as the operator reads them, written once for every
// test that compares them (never taken from the code under test, but for
// the version caption, whose rule TestProgramVersion checks).
namespace RunTexts {

inline const QString AdBeginLine = QStringLiteral("----- BEGIN Velmora Tessel.AD Ver:%1 -----").arg(VersionCaption());
inline const QString LoginOk = QStringLiteral("----- Login OK -----");
inline const QString BindOk = QStringLiteral("----- Bind OK -----");
inline const QString LogoutOk = QStringLiteral("----- Logout OK -----");
inline const QString AdEndLine = QStringLiteral("----- END Velmora Tessel.AD -----");
inline const QString DataBaseLoadOk = QStringLiteral("----- DataBase load OK -----");
inline const QString SetAccountStateOk = QStringLiteral("----- SET account_state OK -----");
inline const QString StoppedLine = QStringLiteral("----- Stopped by the block guard: nothing was changed -----");
inline const QString UndoneLine = QStringLiteral("----- Run undone: nothing was changed -----");
inline const QString CancelledLine = QStringLiteral("----- Run cancelled: nothing was changed -----");
inline const QString PreviewStartLine = QStringLiteral("----- PREVIEW: what a run would do; nothing is written -----");
inline const QString PreviewEndLine = QStringLiteral("----- PREVIEW: nothing was changed -----");

// The directory run's search line for a group of count members.
inline QString SearchOk(int count)
{
    return QStringLiteral("----- Search OK. Found:%1 -----").arg(count);
}

}  // namespace RunTexts
