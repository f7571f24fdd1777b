/*
 * Decides whether a number format shows a date or time, either by a built-in format id or by
 * scanning a format code. IsDateFormatCode walks the code once. It tracks whether it is inside
 * quoted text or a bracketed part, and answers true at the first date or time letter outside both.
 */
#include "XlsNumberFormats.h"

bool IsBuiltInDateFormat(int formatId)
{
    return (formatId >= 14 && formatId <= 22) || (formatId >= 27 && formatId <= 36)
        || (formatId >= 45 && formatId <= 47) || (formatId >= 50 && formatId <= 58);
}

bool IsDateFormatCode(const QString& code)
{
    bool inQuotes = false;
    bool inBrackets = false;
    for (qsizetype i = 0; i < code.size(); ++i) {
        const QChar c = code[i];
        if (inQuotes) {
            if (c == u'"')
                inQuotes = false;
            continue;
        }
        if (inBrackets) {
            if (c == u']')
                inBrackets = false;
            continue;
        }
        switch (c.unicode()) {
        case u'"':
            inQuotes = true;
            break;
        case u'[':
            inBrackets = true;
            break;
        case u'\\':
        case u'_':
        case u'*':
            ++i;  // the next character is literal (or the padding character)
            break;
        case u'd': case u'D':
        case u'm': case u'M':
        case u'y': case u'Y':
        case u'h': case u'H':
        case u's': case u'S':
            // For example "0.00 \"hrs\"" gives false because its h lies inside quotes, "[Red]0"
            // gives false, and "yyyy-mm-dd" gives true at its first y.
            return true;
        default:
            break;
        }
    }
    return false;
}
