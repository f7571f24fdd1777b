#pragma once

#include "DirectoryKind.h"
#include "RecUser.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QMap>
#include <QString>

#include <array>
#include <optional>
#include <vector>

// Section [Attributes] of the settings file: per record field the attribute
// that fills it instead of the kind's default.
struct AttributeSettings {
    // Nothing: the kind's default; an empty name: the field stays empty.
    std::array<std::optional<QByteArray>, RecordFieldCount> Fields;
    // Replaces the kind's whole locked rule; an empty attribute: never locked.
    std::optional<LockRule> Locked;

    // Raises VelmoraError naming the file and the key for an unknown key, a
    // malformed attribute name or an unknown form.
    static AttributeSettings FromSection(const QMap<QString, QString>& values, const QString& settingsFileName);
    // An RFC 4512 descriptor (letters, digits, hyphens; a letter first) or a numeric OID.
    static bool IsAttributeName(QByteArrayView name);
};

// How the attributes of one run's entries fill a record: the attributes a
// search requests, in the order they are sent, and what each one sets. Made
// once per run from the kind's rules and [Attributes].
class DirectoryRecordMap {
public:
    // `nowSeconds` (since 1970, UTC) judges the expiry dates.
    DirectoryRecordMap(const DirectoryKindRules& rules, const AttributeSettings& settings, qint64 nowSeconds);
    // Active Directory's rules without [Attributes]: today's request.
    static const DirectoryRecordMap& ActiveDirectory();

    const QList<QByteArray>& Attributes() const { return attributes_; }
    const QByteArray& LoginAttribute() const { return loginAttribute_; }
    // Index into Attributes() of the name in any letter case, or -1.
    int IndexOf(QByteArrayView name) const;
    // One attribute's values into the record (nothing for no values or
    // an index of -1). Raises VelmoraError naming the entry for a login that
    // is not UTF-8 or a locked attribute that cannot be read.
    void Fill(int index, QByteArrayView dn, const std::vector<QByteArrayView>& values, RecUser& user) const;

private:
    struct Action {
        std::optional<RecordField> field;
        bool fallback = false;  // only where an earlier attribute left the field empty
        std::optional<LockForm> lock;
    };
    void Add(const QByteArray& attribute, const Action& action);
    void ApplyLock(LockForm form, QByteArrayView attribute, QByteArrayView dn, QByteArrayView value,
                   RecUser& user) const;

    QList<QByteArray> attributes_;
    std::vector<std::vector<Action>> actions_;
    QByteArray loginAttribute_;
    qint64 now_;
};
