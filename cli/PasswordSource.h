#pragma once

#include "SyncArguments.h"

#include <QString>

// The directory password, from the one place the command line names:
// --password-file (its first line), --password-stdin (one line), or else
// the credential velmora-ldap-password that systemd's LoadCredential= puts
// in $CREDENTIALS_DIRECTORY. Raises VelmoraError when it cannot be read or
// when a password file may be read by other users. No text it raises holds
// the password.
QString ReadDirectoryPassword(const SyncArguments& arguments);

inline constexpr auto CredentialName = "velmora-ldap-password";
