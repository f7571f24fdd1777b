/*
 * Keeps the DataBase field's secrets hidden but usable. The field shows asterisks, uri_ remembers
 * the real values, and Uri() puts them back. It does this by matching each masked secret with the
 * secret at the same place in uri_. Masking runs in MaskField when editing ends, or when the
 * program changes the text while the field lacks focus. masking_ stops the field's own setText
 * from re-entering MaskField.
 */
#include "DataBasePasswordMask.h"

#include "DatabaseUri.h"

#include <QLineEdit>

#include <vector>

namespace {

// Secrets are matched by their Place number, not by offset, so editing text before a secret still
// finds the kept one.
const DatabaseUri::SecretPlace* FindPlace(const std::vector<DatabaseUri::SecretPlace>& places, int place)
{
    for (const DatabaseUri::SecretPlace& candidate : places)
        if (candidate.Place == place)
            return &candidate;
    return nullptr;
}

}  // namespace

DataBasePasswordMask::DataBasePasswordMask(QLineEdit* field)
    : QObject(field),
      field_(field)
{
    connect(field, &QLineEdit::editingFinished, this, &DataBasePasswordMask::MaskField);
    // A text the program sets (restored, chosen in the dialog) is masked at
    // once; the operator's typing when the editing ends.
    connect(field, &QLineEdit::textChanged, this, [this] {
        // While the operator types, the field has focus, so the password stays readable until
        // editingFinished.
        if (!field_->hasFocus())
            MaskField();
    });
}

QString DataBasePasswordMask::Uri() const
{
    return Unmasked(field_->text(), uri_);
}

void DataBasePasswordMask::SetUri(const QString& uri)
{
    uri_ = uri;
    // setText fires textChanged. masking_ makes the MaskField that triggers return at once, so
    // uri_ keeps the password just set.
    masking_ = true;
    field_->setText(Masked(uri));
    field_->setCursorPosition(0);
    masking_ = false;
}

bool DataBasePasswordMask::HasPassword() const
{
    return !DatabaseUri(Uri()).SecretPlaces().empty();
}

QStringList DataBasePasswordMask::Passwords() const
{
    return DatabaseUri(Uri()).Secrets();
}

QString DataBasePasswordMask::Masked(const QString& uri)
{
    return DatabaseUri(uri).Masked(QLatin1String(Mask));
}

QString DataBasePasswordMask::Unmasked(const QString& shown, const QString& previous)
{
    QString uri = shown;
    const DatabaseUri shownUri(shown);
    const DatabaseUri previousUri(previous);
    const auto& shownPlaces = shownUri.SecretPlaces();
    // Walks the places backwards, so a replacement that changes the length leaves the earlier
    // places' offsets valid.
    for (auto place = shownPlaces.rbegin(); place != shownPlaces.rend(); ++place) {
        // Only a secret that still reads exactly as Mask is restored. Any edited value is taken as
        // the new password.
        if (QStringView(shown).mid(place->Start, place->Length) != QLatin1String(Mask))
            continue;
        if (const DatabaseUri::SecretPlace* kept = FindPlace(previousUri.SecretPlaces(), place->Place))
            uri.replace(place->Start, place->Length, previous.mid(kept->Start, kept->Length));
    }
    return uri;
}

void DataBasePasswordMask::MaskField()
{
    if (masking_)
        return;
    const QString uri = Uri();
    const QString masked = Masked(uri);
    uri_ = uri;
    // uri_ is updated even when the text needs no change, so later calls unmask against the latest
    // values.
    if (masked == field_->text())
        return;
    masking_ = true;
    const int cursor = field_->cursorPosition();
    field_->setText(masked);
    // Clamped, because the masked text can be shorter than what was typed.
    field_->setCursorPosition(std::min(cursor, int(masked.size())));
    masking_ = false;
}
