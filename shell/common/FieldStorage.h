#pragma once

#include "StoredSecrets.h"

#include <QObject>
#include <QString>

#include <functional>
#include <vector>

class DataBasePasswordMask;
class IniFile;
class QLineEdit;
class QWidget;

// Keeps a window's field values (and, where asked, its placement) from one
// program start to the next, in an INI file of its own, section "TForm1".
// Restore runs when the window is shown, Store when it closes (or, without an
// earlier store, when it is destroyed). Passwords never go to the file: they
// are held in the desktop's protected credential store (StoredSecrets).
//
// Restore and Store raise VelmoraError for a storage file that cannot be read
// or written; the window reports it and goes on showing or closing. Problems
// of the credential store are reported through ErrorReporter, once per
// storage object, and never hold the window up.
class FieldStorage : public QObject {
    Q_OBJECT
public:
    struct StoredProperty {
        QString key;  // component name + "_" + property name, e.g. "SrvIP_Text"
        std::function<QString()> read;
        std::function<void(const QString&)> write;
    };

    // The text of an edit, under its object name + "_Text"; a restored text
    // shows from its beginning.
    static StoredProperty TextProperty(QLineEdit* edit);
    // The DataBase field: stored without a password its URI may carry (the
    // file is in a shared directory); the password is a secret of its own.
    static StoredProperty DataBaseProperty(QLineEdit* edit, DataBasePasswordMask* mask);

    FieldStorage(QWidget& window, const QString& path, std::vector<StoredProperty> properties,
                 QObject* parent = nullptr);
    ~FieldStorage() override;

    // Also keep the window's position, size and state.
    void SetPlacementStored(bool stored);

    // Keeps a value in the credential store instead of the file.
    void AddSecret(StoredSecrets::Secret secret);
    // Bounds the wait for the credential store when the window closes.
    void SetSecretStoreWaitMs(int milliseconds);

    void Restore();
    // destroying: the window is being destroyed rather than closed.
    void Store(bool destroying);

    bool IsRestored() const { return restored_; }
    bool IsStored() const { return stored_; }
    QString Path() const { return path_; }
    // True while a secret read started by Restore has not answered.
    bool IsSecretReadPending() const { return secrets_->IsReadPending(); }

    // Leading and trailing blanks and control characters removed.
    static QString Trimmed(const QString& text);
    // A value that begins and ends with the same quote character gets one
    // extra pair of double quotes, which reading the file strips again.
    static QString QuotedForFile(const QString& value);
    // "(1024x768)": appended to the placement keys of one screen size.
    static QString ScreenSizeSuffix();

    static constexpr auto Section = "TForm1";
    static constexpr auto FormVersionKey = "FormVersion";
    static constexpr auto FlagsKey = "Flags";
    static constexpr auto ShowCmdKey = "ShowCmd";
    static constexpr auto PixelsPerInchKey = "PixelsPerInch";
    static constexpr auto MinMaxPosKey = "MinMaxPos";
    static constexpr auto NormPosKey = "NormPos";
    static constexpr auto VisibleKey = "Visible";
    static constexpr int FormVersion = 0;

signals:
    // Every secret read started by Restore has answered.
    void SecretsRestored();

private:
    void RestorePlacement(const IniFile& ini);
    void StorePlacement(IniFile& ini, bool destroying) const;
    static int CurrentPixelsPerInch(const QWidget& window);

    QWidget& window_;
    QString path_;
    std::vector<StoredProperty> properties_;
    bool placementStored_ = false;
    bool restored_ = false;
    bool stored_ = false;

    StoredSecrets* secrets_;
};
