#pragma once

#include <QString>
#include <QStringList>

#include <vector>

// An INI file read and written by the usual profile-file rules: sections in
// brackets, "key=value" lines, section and key names compared without regard
// to letter case, one enclosing pair of quotes stripped from a value on
// reading, and a missing file, section or key giving the default. Lines the
// class does not change (comments, other sections) are written back as read.
class IniFile {
public:
    // A missing file gives an empty document; a file that exists but cannot be
    // read raises VelmoraError.
    static IniFile Load(const QString& path);

    QString Value(const QString& section, const QString& key, const QString& defaultValue = {}) const;
    bool HasKey(const QString& section, const QString& key) const;
    QStringList Keys(const QString& section) const;

    // Replaces the key's value in place, or appends the key to its section
    // (appending the section when it is missing).
    void SetValue(const QString& section, const QString& key, const QString& value);
    void RemoveKey(const QString& section, const QString& key);

    // Writes the whole document, replacing the file atomically. Raises
    // VelmoraError naming the file when it cannot be written.
    void Save(const QString& path) const;

    QString ToText() const;
    static IniFile FromText(const QString& text);

private:
    struct Line {
        QString raw;    // the line as read, for lines that are not key=value
        QString key;    // empty for lines that are not key=value
        QString value;  // raw value text as stored (quotes kept)
    };
    struct Section {
        QString name;  // empty name: lines before the first section header
        std::vector<Line> lines;
    };

    const Section* FindSection(const QString& name) const;
    Section* FindSection(const QString& name);

    std::vector<Section> sections_;
};
