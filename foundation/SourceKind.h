#pragma once

#include <QString>

#include <optional>

// Where a run takes its people from, or an undo that takes a run back. The
// journal, the history and the command's report name each kind by the one
// name below.
enum class SourceKind { Directory, Workbook, Undo };

// "directory", "workbook" or "undo".
QString SourceKindName(SourceKind kind);
// The kind a name names; nothing for a name of no kind (such as an empty
// text, or one a newer program wrote).
std::optional<SourceKind> SourceKindNamed(const QString& name);
// True when `name` is the name of `kind`.
bool IsSourceKind(const QString& name, SourceKind kind);
