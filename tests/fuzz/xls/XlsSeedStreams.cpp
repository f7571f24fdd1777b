// Writes the fuzz seeds of FuzzXlsStream: the workbook stream of each .xls
// file named, prefixed with the byte that selects BIFF8 (0) or BIFF5 (1).
//   XlsSeedStreams <output folder> <file.xls>...
#include "CompoundFile.h"
#include "XlsFormatError.h"

#include <QFile>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: XlsSeedStreams <output folder> <file.xls>...\n");
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    for (int i = 2; i < argc; ++i) {
        const QString path = QString::fromLocal8Bit(argv[i]);
        QFile in(path);
        if (!in.open(QIODevice::ReadOnly))
            continue;
        try {
            const CompoundFile file(in.readAll());
            int index = file.FindRootStream(QStringLiteral("Workbook"));
            char selector = 0;
            if (index < 0) {
                index = file.FindRootStream(QStringLiteral("Book"));
                selector = 1;
            }
            if (index < 0)
                continue;
            QFile seed(out + u'/' + QFileInfo(path).completeBaseName() + QStringLiteral(".biff"));
            if (seed.open(QIODevice::WriteOnly))
                seed.write(QByteArray(1, selector) + file.ReadStream(index));
        } catch (const XlsFormatError&) {
        }
    }
    return 0;
}
