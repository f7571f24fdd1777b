/*
 * Maps each source kind to its one name through a single three-entry table, searched linearly in
 * both directions, so the two lookups agree.
 */
#include "SourceKind.h"

#include <array>

namespace {

struct KindName {
    SourceKind Kind;
    const char* Name;
};

constexpr std::array<KindName, 3> Names{{
    {SourceKind::Directory, "directory"},
    {SourceKind::Workbook, "workbook"},
    {SourceKind::Undo, "undo"},
}};

}  // namespace

QString SourceKindName(SourceKind kind)
{
    for (const KindName& entry : Names) {
        if (entry.Kind == kind)
            return QLatin1String(entry.Name);
    }
    // Reached only for a kind not in the table; the empty text it returns maps back to no kind.
    return {};
}

std::optional<SourceKind> SourceKindNamed(const QString& name)
{
    for (const KindName& entry : Names) {
        if (name == QLatin1String(entry.Name))
            return entry.Kind;
    }
    return std::nullopt;
}

bool IsSourceKind(const QString& name, SourceKind kind)
{
    return SourceKindNamed(name) == kind;
}
