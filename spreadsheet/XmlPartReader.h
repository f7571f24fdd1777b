#pragma once

#include "ZipArchive.h"

#include <QString>
#include <QXmlStreamReader>

#include <memory>

// Pulls the XML of one zip part through QXmlStreamReader while inflating it
// in chunks, so a large worksheet never sits in memory whole. A document
// type declaration is refused (workbook parts have none; refusing it rules
// out entity expansion), and every parse error becomes a VelmoraError naming
// the workbook, the part and the line.
class XmlPartReader {
public:
    XmlPartReader(ZipArchive& archive, const QString& part);

    // The next token; never Invalid (errors are raised), EndDocument at the end.
    QXmlStreamReader::TokenType Next();
    QXmlStreamReader& Xml() { return xml_; }
    const QString& Part() const { return part_; }

    // Skips the rest of the current start element, children included.
    void SkipElement();
    // The character data of the current start element and its descendants,
    // up to its end element.
    QString ElementText();

    [[noreturn]] void Fail(const QString& reason) const;

private:
    bool Refill();

    ZipArchive& archive_;
    QString part_;
    std::unique_ptr<ZipArchive::Entry> entry_;
    QXmlStreamReader xml_;
    bool atEnd_ = false;
};

// Decodes the "_xHHHH_" escapes that spreadsheet XML uses for characters
// XML cannot carry ("_x000D_" is a carriage return; "_x005F_" escapes "_").
QString DecodeOoxmlEscapes(const QString& text);
