/*
 * Turns a failure into the command's single error line. The secret is masked and line breaks are
 * collapsed. Unless the failure's text already speaks of writes, it gets closing punctuation and
 * then a sentence on what the user database holds.
 */
#include "ErrorText.h"

#include "ApplyRun.h"
#include "DatabaseUri.h"
#include "SyncCommand.h"

#include <QRegularExpression>

QString MaskSecret(const QString& text, const QString& secret)
{
    return MaskSecrets(text, QStringList{secret});
}

namespace {

QString ClosingWords(DatabaseWrites writes)
{
    switch (writes) {
    case DatabaseWrites::None:
        return QStringLiteral("The user database was not changed.");
    case DatabaseWrites::Undone:
        return ApplyRun::NothingChangedSentence();
    }
    return {};
}

}  // namespace

QString ErrorLineText(const FailureDescription& failure, const QString& secret)
{
    // Swallows the whitespace around any run of CR or LF, so "a \r\n  b" becomes "a b".
    static const QRegularExpression lineBreaks(QStringLiteral("\\s*[\\r\\n]+\\s*"));
    QString line = MaskSecret(failure.Text, secret).trimmed();
    line.replace(lineBreaks, QStringLiteral(" "));
    if (!failure.SaysWrites) {
        // A text already ending in '.', '!' or '?' keeps its ending; "Timed out" becomes "Timed
        // out." before the closing sentence.
        if (!line.isEmpty() && !line.endsWith(u'.') && !line.endsWith(u'!') && !line.endsWith(u'?'))
            line += u'.';
        line += u' ' + ClosingWords(failure.Writes);
    }
    return line;
}
