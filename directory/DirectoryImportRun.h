#pragma once

#include "RunOutputs.h"

#include <QString>

class AccountSynchroniser;

// The window's fields as the directory run reads them.
struct DirectoryRunFields {
    QString VersionText;   // caption of Label1
    QString Server;        // SrvIP
    QString Login;
    QString Password;      // never written to a pane, message or error text
    QString BaseDN;
    QString DataBase;      // FilenameEdit2
};

// One click on Run in VelmoraTesselAD: connect, bind and search the directory
// for the members of VelmoraUsers, then apply them with the directory variant
// of the synchroniser. Errors leave Execute as VelmoraError.
class DirectoryImportRun {
public:
    DirectoryImportRun(AccountSynchroniser& synchroniser, LogPane& memo1);
    void Execute(const DirectoryRunFields& fields);

private:
    AccountSynchroniser& synchroniser_;
    LogPane& memo1_;
};
