#pragma once

#include <QObject>
#include <QString>

class QLineEdit;

// Shows the DataBase field's URI with its secrets (the user part's
// password, a secret setting after '?': see DatabaseUri) as rows of
// asterisks, and keeps them apart: the run takes Uri(), where they stand
// again.
//
// A password the operator types stays readable while the field has the
// focus and is masked when the editing ends; a text set by the program is
// masked at once. Replacing or editing the asterisks replaces the password;
// a file path is never touched.
class DataBasePasswordMask : public QObject {
    Q_OBJECT
public:
    explicit DataBasePasswordMask(QLineEdit* field);

    // The field's text with the kept password in place of the asterisks.
    QString Uri() const;
    // Shows uri with its password masked.
    void SetUri(const QString& uri);
    // True when Uri() carries a password.
    bool HasPassword() const;
    // Every password Uri() carries, for texts that must never show them.
    QStringList Passwords() const;

    // uri with each password replaced by Mask.
    static QString Masked(const QString& uri);
    // shown with each password that reads Mask replaced by the password
    // standing at the same place in previous.
    static QString Unmasked(const QString& shown, const QString& previous);

    static constexpr auto Mask = "********";

private:
    void MaskField();

    QLineEdit* field_;
    QString uri_;  // the field's URI with its password, as last masked
    bool masking_ = false;
};
