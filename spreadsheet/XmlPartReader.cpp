#include "XmlPartReader.h"

#include <QByteArray>
#include <QRegularExpression>

XmlPartReader::XmlPartReader(ZipArchive& archive, const QString& part)
    : archive_(archive), part_(part), entry_(archive.OpenEntry(part))
{
    part_ = entry_->Name();
}

bool XmlPartReader::Refill()
{
    if (atEnd_)
        return false;
    QByteArray chunk(1 << 16, Qt::Uninitialized);
    const std::int64_t n = entry_->Read(chunk.data(), chunk.size());
    if (n == 0) {
        atEnd_ = true;
        return false;
    }
    chunk.truncate(static_cast<qsizetype>(n));
    xml_.addData(chunk);
    return true;
}

QXmlStreamReader::TokenType XmlPartReader::Next()
{
    for (;;) {
        const QXmlStreamReader::TokenType token = xml_.readNext();
        if (token == QXmlStreamReader::Invalid) {
            if (xml_.error() == QXmlStreamReader::PrematureEndOfDocumentError && Refill())
                continue;
            Fail(QStringLiteral("line %1: %2").arg(xml_.lineNumber()).arg(xml_.errorString().remove(QRegularExpression(QStringLiteral("\\.$")))));
        }
        if (token == QXmlStreamReader::DTD)
            Fail(QStringLiteral("it holds a document type declaration, which workbook parts never have"));
        if (token == QXmlStreamReader::EntityReference)
            Fail(QStringLiteral("line %1: an undeclared entity reference").arg(xml_.lineNumber()));
        return token;
    }
}

void XmlPartReader::SkipElement()
{
    int depth = 1;
    while (depth > 0) {
        switch (Next()) {
        case QXmlStreamReader::StartElement:
            ++depth;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        case QXmlStreamReader::EndDocument:
            Fail(QStringLiteral("the document ends inside an element"));
        default:
            break;
        }
    }
}

QString XmlPartReader::ElementText()
{
    QString text;
    int depth = 1;
    while (depth > 0) {
        switch (Next()) {
        case QXmlStreamReader::StartElement:
            ++depth;
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        case QXmlStreamReader::Characters:
            text += xml_.text();
            break;
        case QXmlStreamReader::EndDocument:
            Fail(QStringLiteral("the document ends inside an element"));
        default:
            break;
        }
    }
    return text;
}

void XmlPartReader::Fail(const QString& reason) const
{
    archive_.Fail(QStringLiteral("the part \"%1\" cannot be parsed (%2)").arg(part_, reason));
}

namespace {

int HexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    return -1;
}

}  // namespace

QString DecodeOoxmlEscapes(const QString& text)
{
    if (!text.contains(QLatin1String("_x")))
        return text;
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        if (text[i] == u'_' && i + 6 < n && text[i + 1] == u'x' && text[i + 6] == u'_') {
            int value = 0;
            bool hex = true;
            for (int k = 2; k < 6; ++k) {
                const int digit = HexValue(text[i + k]);
                if (digit < 0) {
                    hex = false;
                    break;
                }
                value = value * 16 + digit;
            }
            if (hex) {
                out += QChar(static_cast<char16_t>(value));
                i += 7;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}
