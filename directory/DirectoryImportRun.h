#pragma once

#include "RunOutputs.h"

#include <QString>

#include <exception>

class AccountSynchroniser;
class DirectoryEntries;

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
//
// A failed connect, a refused bind or a search that does not end in success
// ends the run before the database is opened, so no account is blocked on
// the strength of an incomplete answer.
class DirectoryImportRun {
public:
    DirectoryImportRun(AccountSynchroniser& synchroniser, LogPane& memo1);
    void Execute(const DirectoryRunFields& fields);

    // Longest wait for the directory's network (connect, TLS, each answer);
    // 60 seconds unless a test shortens it.
    void SetNetworkTimeout(int milliseconds);
    // CA bundle that ldaps:// servers are checked against; empty (the
    // default) means the system's trust store.
    void SetTrustedCertificatesFile(const QString& path);

private:
    void ApplyEntries(const DirectoryEntries& entries);
    [[noreturn]] void KeepAppliedChanges(std::exception_ptr failure);

    AccountSynchroniser& synchroniser_;
    LogPane& memo1_;
    int timeoutMs_ = 60000;
    QString caFile_;
};
