/*
 * Saves a window's field texts, placement and secrets to an ini file and restores them. Restore
 * reads the file only when its form version is current. It then sets the placement (if enabled),
 * writes each property, and starts the secret reads. Store runs at most once, and only after
 * Restore. It reloads the file so other keys survive, writes the version, placement and
 * properties, then stores the secrets even when the file failed, and throws the file error last.
 * Placement keys are written both with and without the primary screen's size and read preferring
 * the sized one. This lets each screen size keep its own place.
 */
#include "FieldStorage.h"

#include "DataBasePasswordMask.h"
#include "DatabaseUri.h"
#include "IniFile.h"
#include "VelmoraError.h"

#include <QGuiApplication>
#include <QLineEdit>
#include <QScreen>
#include <QWidget>

#include <optional>

namespace {

QString Key(const char* key)
{
    return QString::fromLatin1(key);
}

const QString& SectionName()
{
    static const QString name = QString::fromLatin1(FieldStorage::Section);
    return name;
}

int ReadInteger(const IniFile& ini, const char* key, int defaultValue)
{
    bool ok = false;
    // A missing or non-numeric value yields the default; trimming lets " 3 " read as 3.
    const int value = ini.Value(SectionName(), Key(key)).trimmed().toInt(&ok);
    return ok ? value : defaultValue;
}

// "left,top,right,bottom"; a missing or unreadable number keeps its default.
QList<int> ReadNumbers(const QString& text, const QList<int>& defaults)
{
    QList<int> numbers = defaults;
    const QStringList parts = text.split(u',');
    // Parts beyond the defaults are ignored. For example, "10,x,30" over defaults {0,0,0,0} gives
    // {10,0,30,0}.
    for (qsizetype i = 0; i < parts.size() && i < numbers.size(); ++i) {
        bool ok = false;
        const int value = parts[i].trimmed().toInt(&ok);
        if (ok)
            numbers[i] = value;
    }
    return numbers;
}

QString JoinNumbers(const QList<int>& numbers)
{
    QStringList parts;
    for (int number : numbers)
        parts << QString::number(number);
    return parts.join(u',');
}

// The value of a placement key for this screen size, else the one without
// the size.
QString ReadPlacementValue(const IniFile& ini, const char* key)
{
    // The sized key carries a suffix such as "(1920x1080)"; an empty value falls back to the plain
    // key.
    QString value = ini.Value(SectionName(), Key(key) + FieldStorage::ScreenSizeSuffix());
    if (value.isEmpty())
        value = ini.Value(SectionName(), Key(key));
    return value;
}

void WritePlacementValue(IniFile& ini, const char* key, const QString& value)
{
    ini.SetValue(SectionName(), Key(key) + FieldStorage::ScreenSizeSuffix(), value);
    // Both keys are written, so a later start on a screen of another size still finds the plain
    // value.
    ini.SetValue(SectionName(), Key(key), value);
}

// Window show states as the file holds them.
constexpr int ShowNormal = 1;
constexpr int ShowMinimized = 2;
constexpr int ShowMaximized = 3;
// Written into the flags only for a window that is both minimized and maximized.
constexpr int RestoreToMaximized = 2;  // placement flag

// A rectangle on no screen at all would open the window where nobody can
// reach it (a screen was removed since): keep its size, put it on the primary
// screen.
QRect OntoSomeScreen(const QRect& rect)
{
    for (const QScreen* screen : QGuiApplication::screens()) {
        // Any overlap with any screen's available area keeps the rectangle as it is.
        if (screen->availableGeometry().intersects(rect))
            return rect;
    }
    const QScreen* primary = QGuiApplication::primaryScreen();
    if (!primary)
        return rect;
    const QRect area = primary->availableGeometry();
    QRect moved = rect;
    moved.moveTopLeft(area.topLeft());
    return moved;
}

}  // namespace

FieldStorage::FieldStorage(QWidget& window, const QString& path, std::vector<StoredProperty> properties,
                           QObject* parent)
    : QObject(parent),
      window_(window),
      path_(path),
      properties_(std::move(properties)),
      secrets_(new StoredSecrets(this))
{
    // Passes the secret store's Restored signal on as this object's SecretsRestored.
    connect(secrets_, &StoredSecrets::Restored, this, &FieldStorage::SecretsRestored);
}

FieldStorage::~FieldStorage() = default;

FieldStorage::StoredProperty FieldStorage::TextProperty(QLineEdit* edit)
{
    // The key is the edit's object name plus "_Text", e.g. "SrvIP_Text". Setting the cursor to 0
    // shows the start of a long text.
    return {edit->objectName() + QStringLiteral("_Text"), [edit] { return edit->text(); },
            [edit](const QString& value) {
                edit->setText(value);
                edit->setCursorPosition(0);
            }};
}

FieldStorage::StoredProperty FieldStorage::DataBaseProperty(QLineEdit* edit, DataBasePasswordMask* mask)
{
    // Reads the unmasked URI and strips its secrets, so the file holds no password. Restoring goes
    // through SetUri, which masks at once.
    return {edit->objectName() + QStringLiteral("_Text"), [mask] { return DatabaseUri(mask->Uri()).WithoutSecrets(); },
            [mask](const QString& value) { mask->SetUri(value); }};
}

void FieldStorage::SetPlacementStored(bool stored)
{
    placementStored_ = stored;
}

void FieldStorage::AddSecret(StoredSecrets::Secret secret)
{
    secrets_->Add(std::move(secret));
}

void FieldStorage::SetSecretStoreWaitMs(int milliseconds)
{
    secrets_->SetStoreWaitMs(milliseconds);
}

QString FieldStorage::Trimmed(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    // Every character up to the space, control characters included, is cut from both ends; e.g.
    // "\t a b \n" gives "a b".
    while (begin < end && text[begin].unicode() <= u' ')
        ++begin;
    while (end > begin && text[end - 1].unicode() <= u' ')
        --end;
    return text.mid(begin, end - begin);
}

QString FieldStorage::QuotedForFile(const QString& value)
{
    // A value of two or more characters that starts and ends with the same quote mark gets one
    // more pair of double quotes, e.g. 'x' is written as "'x'". Other values are written as they
    // are.
    if (value.size() >= 2) {
        const QChar first = value.front();
        if ((first == u'"' || first == u'\'') && value.back() == first)
            return u'"' + value + u'"';
    }
    return value;
}

QString FieldStorage::ScreenSizeSuffix()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QSize size = screen ? screen->geometry().size() : QSize();
    // Without a primary screen, the invalid QSize gives "(-1x-1)".
    return QStringLiteral("(%1x%2)").arg(size.width()).arg(size.height());
}

int FieldStorage::CurrentPixelsPerInch(const QWidget& window)
{
    const QScreen* screen = window.screen();
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // 96 when neither the window nor the application has a screen.
    return screen ? qRound(screen->logicalDotsPerInch()) : 96;
}

void FieldStorage::Restore()
{
    const IniFile ini = IniFile::Load(path_);
    // A file from an older form version, or one without the key (read as 0), is skipped entirely.
    // restored_ is still set, so Store will write a current file.
    if (ReadInteger(ini, FormVersionKey, 0) >= FormVersion) {
        if (placementStored_)
            RestorePlacement(ini);
        for (const StoredProperty& property : properties_) {
            // The field's current value is the default, so a key missing from the file leaves the
            // field as it is, apart from trimming.
            const QString value = ini.Value(SectionName(), property.key, property.read());
            property.write(Trimmed(value));
        }
        secrets_->StartReads(ini, SectionName());
    }
    // Set even when nothing was read; Store writes nothing before this.
    restored_ = true;
}

void FieldStorage::RestorePlacement(const IniFile& ini)
{
    // "Flags" and "MinMaxPos" are written for the record; the normal
    // rectangle and the show state are what a window needs back.
    const QString normal = ReadPlacementValue(ini, NormPosKey);
    // A missing dots-per-inch key counts as the current value, so a file without it still restores
    // its rectangle.
    const int pixelsPerInch = ReadInteger(ini, PixelsPerInchKey, CurrentPixelsPerInch(window_));

    const QRect current(window_.pos(), window_.size());
    const QList<int> rect = ReadNumbers(
        normal, {current.left(), current.top(), current.left() + current.width(), current.top() + current.height()});
    // After a change of the screen's dots per inch the stored size no longer
    // fits the controls: the window opens at its designed place instead.
    if (!normal.isEmpty() && pixelsPerInch == CurrentPixelsPerInch(window_) && rect[0] < rect[2]) {
        const QRect placed = OntoSomeScreen(QRect(rect[0], rect[1], rect[2] - rect[0], rect[3] - rect[1]));
        window_.move(placed.topLeft());
        window_.resize(placed.size());
    }

    // -1 when the key is missing, which matches no case and leaves the state alone.
    switch (ReadInteger(ini, ShowCmdKey, -1)) {
    // Values 1, 5 and 9 clear both minimized and maximized. Values 2, 6 and 7 add minimized. Value
    // 3 maximizes and clears minimized. Any other value changes nothing.
    case 1:
    case 5:
    case 9:
        window_.setWindowState(window_.windowState() & ~(Qt::WindowMinimized | Qt::WindowMaximized));
        break;
    case 2:
    case 6:
    case 7:
        window_.setWindowState(window_.windowState() | Qt::WindowMinimized);
        break;
    case 3:
        window_.setWindowState((window_.windowState() & ~Qt::WindowMinimized) | Qt::WindowMaximized);
        break;
    default:
        break;
    }
}

void FieldStorage::Store(bool destroying)
{
    // Runs once. A second call, for instance at destruction after an earlier store, or a call
    // before Restore, writes nothing.
    if (!restored_ || stored_)
        return;
    stored_ = true;

    // The file is read first so that other sections and keys survive.
    std::optional<VelmoraError> fileError;
    // A file error is held back, so the secrets below are still stored; it is thrown afterwards.
    try {
        IniFile ini = IniFile::Load(path_);
        // The current version is written, so the next Restore accepts the file.
        ini.SetValue(SectionName(), Key(FormVersionKey), QString::number(FormVersion));
        if (placementStored_)
            StorePlacement(ini, destroying);
        for (const StoredProperty& property : properties_)
            ini.SetValue(SectionName(), property.key, QuotedForFile(Trimmed(property.read())));
        secrets_->WriteMarkers(ini, SectionName());
        ini.Save(path_);
    } catch (const VelmoraError& error) {
        fileError = error;
    }

    // Runs whether or not the file was written.
    secrets_->StoreAll();

    if (fileError)
        throw VelmoraError(QStringLiteral("The field values were not stored: %1").arg(fileError->Message()));
}

void FieldStorage::StorePlacement(IniFile& ini, bool destroying) const
{
    const bool minimized = window_.isMinimized();
    const bool maximized = window_.isMaximized();

    // The normal rectangle: the window's outer top-left corner and its inner
    // size, which is what move() and resize() take back.
    const QRect normal =
        (minimized || maximized) && window_.normalGeometry().isValid() ? window_.normalGeometry() : window_.geometry();
    // The offset of the inner area inside the frame, e.g. (4,23) for a 4-pixel border and a
    // 19-pixel caption. Subtracting it gives the outer top-left corner that move() takes back.
    const QPoint frameOffset = window_.geometry().topLeft() - window_.frameGeometry().topLeft();
    const QPoint topLeft = normal.topLeft() - frameOffset;
    const QList<int> normalNumbers{topLeft.x(), topLeft.y(), topLeft.x() + normal.width(),
                                   topLeft.y() + normal.height()};
    // A position is recorded only for a maximized window; otherwise (-1,-1).
    const QPoint maximizedAt = maximized ? window_.frameGeometry().topLeft() : QPoint(-1, -1);
    const QList<int> minMaxNumbers{-1, -1, maximizedAt.x(), maximizedAt.y()};

    const int flags = minimized && maximized ? RestoreToMaximized : 0;
    // A window that is both minimized and maximized is stored as minimized.
    const int showCmd = minimized ? ShowMinimized : maximized ? ShowMaximized : ShowNormal;

    ini.SetValue(SectionName(), Key(FlagsKey), QString::number(flags));
    ini.SetValue(SectionName(), Key(ShowCmdKey), QString::number(showCmd));
    ini.SetValue(SectionName(), Key(PixelsPerInchKey), QString::number(CurrentPixelsPerInch(window_)));
    WritePlacementValue(ini, MinMaxPosKey, JoinNumbers(minMaxNumbers));
    WritePlacementValue(ini, NormPosKey, JoinNumbers(normalNumbers));
    ini.SetValue(SectionName(), Key(VisibleKey), destroying ? QStringLiteral("1") : QStringLiteral("0"));
}
