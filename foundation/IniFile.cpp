#include "IniFile.h"

#include "VelmoraError.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace {

bool SameName(const QString& a, const QString& b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

QString StripEnclosingQuotes(const QString& value)
{
    if (value.size() >= 2) {
        const QChar first = value.front();
        if ((first == u'"' || first == u'\'') && value.back() == first)
            return value.mid(1, value.size() - 2);
    }
    return value;
}

}  // namespace

IniFile IniFile::Load(const QString& path)
{
    QFile file(path);
    if (!file.exists() || QFileInfo(path).isDir())
        return {};
    if (!file.open(QIODevice::ReadOnly))
        throw VelmoraError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    return FromText(QString::fromUtf8(file.readAll()));
}

IniFile IniFile::FromText(const QString& text)
{
    IniFile ini;
    ini.sections_.push_back(Section{});
    const QStringList lines = text.split(u'\n');
    for (int i = 0; i < lines.size(); ++i) {
        QString raw = lines[i];
        if (raw.endsWith(u'\r'))
            raw.chop(1);
        if (i == lines.size() - 1 && raw.isEmpty())
            break;  // the text's final line break
        const QString trimmed = raw.trimmed();
        if (trimmed.startsWith(u'[')) {
            const qsizetype close = trimmed.indexOf(u']');
            const QString name = trimmed.mid(1, close < 0 ? -1 : close - 1).trimmed();
            ini.sections_.push_back(Section{name, {}});
            continue;
        }
        const qsizetype equals = raw.indexOf(u'=');
        if (equals <= 0 || trimmed.startsWith(u';') || raw.left(equals).trimmed().isEmpty()) {
            ini.sections_.back().lines.push_back(Line{raw, {}, {}});
            continue;
        }
        ini.sections_.back().lines.push_back(Line{raw, raw.left(equals).trimmed(), raw.mid(equals + 1).trimmed()});
    }
    return ini;
}

const IniFile::Section* IniFile::FindSection(const QString& name) const
{
    for (const Section& section : sections_) {
        if (!section.name.isEmpty() && SameName(section.name, name))
            return &section;
    }
    return nullptr;
}

IniFile::Section* IniFile::FindSection(const QString& name)
{
    return const_cast<Section*>(static_cast<const IniFile*>(this)->FindSection(name));
}

QString IniFile::Value(const QString& section, const QString& key, const QString& defaultValue) const
{
    if (const Section* found = FindSection(section)) {
        for (const Line& line : found->lines) {
            if (!line.key.isEmpty() && SameName(line.key, key))
                return StripEnclosingQuotes(line.value);
        }
    }
    return defaultValue;
}

bool IniFile::HasKey(const QString& section, const QString& key) const
{
    if (const Section* found = FindSection(section)) {
        for (const Line& line : found->lines) {
            if (!line.key.isEmpty() && SameName(line.key, key))
                return true;
        }
    }
    return false;
}

QStringList IniFile::Keys(const QString& section) const
{
    QStringList keys;
    if (const Section* found = FindSection(section)) {
        for (const Line& line : found->lines) {
            if (!line.key.isEmpty())
                keys << line.key;
        }
    }
    return keys;
}

void IniFile::SetValue(const QString& section, const QString& key, const QString& value)
{
    Section* found = FindSection(section);
    if (!found) {
        if (sections_.empty())
            sections_.push_back(Section{});
        sections_.push_back(Section{section, {}});
        found = &sections_.back();
    }
    for (Line& line : found->lines) {
        if (!line.key.isEmpty() && SameName(line.key, key)) {
            line.value = value;
            return;
        }
    }
    // Keep blank lines that end the section after the new key.
    auto insertAt = found->lines.end();
    while (insertAt != found->lines.begin() && std::prev(insertAt)->key.isEmpty()
           && std::prev(insertAt)->raw.trimmed().isEmpty()) {
        --insertAt;
    }
    found->lines.insert(insertAt, Line{{}, key, value});
}

void IniFile::RemoveKey(const QString& section, const QString& key)
{
    if (Section* found = FindSection(section)) {
        std::erase_if(found->lines, [&](const Line& line) { return !line.key.isEmpty() && SameName(line.key, key); });
    }
}

QString IniFile::ToText() const
{
    QString text;
    for (const Section& section : sections_) {
        if (!section.name.isEmpty())
            text += QStringLiteral("[") + section.name + QStringLiteral("]\n");
        for (const Line& line : section.lines)
            text += (line.key.isEmpty() ? line.raw : line.key + u'=' + line.value) + u'\n';
    }
    return text;
}

void IniFile::Save(const QString& path) const
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        throw VelmoraError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
    }
    file.write(ToText().toUtf8());
    if (!file.commit())
        throw VelmoraError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
}
