// Peak memory of reading an .xlsx against the text it holds, for the two
// shapes that once cost several times their text:
//
//   shared-strings   15.9 million distinct 8-character shared strings; the
//                    sheet (795,000 rows x 10 columns) shows every
//                    second one.
//   distinct-cells   8 million cells (800,000 rows x 10 columns), each a
//                    distinct 60-character shared string.
//
//   workbook_memory_bench [shared-strings|distinct-cells|both] [--scale F]
//
// The program writes the workbook itself (BenchZip, deflate level 1) into a
// temporary folder, then reads it in a child process: load the first sheet,
// turn every cell into its text as WorkbookReader does, and print the peak
// resident memory above the child's start, the decoded text (UTF-16 bytes
// of every text the reader stored: shared strings and cell texts) and their
// ratio. --scale 0.1 gives a tenth of the rows and strings.
#include "BenchZip.h"
#include "CellText.h"
#include "SheetCells.h"
#include "SheetLoaders.h"
#include "TestSupport.h"
#include "VelmoraError.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

namespace {

struct Shape {
    const char* name;
    std::int64_t strings;  // in the shared string table
    std::int64_t rows;     // of 10 cells
    int stride;            // cell i shows string i * stride
    int length;            // characters of a string
};

constexpr Shape kShapes[] = {
    {"shared-strings", 15'900'000, 795'000, 2, 8},
    {"distinct-cells", 8'000'000, 800'000, 1, 60},
};

// The distinct text of string i: its number, padded to length with a
// pattern, so that no two are alike.
void AppendString(std::string& out, std::int64_t i, int length)
{
    char digits[32];
    const int n = std::snprintf(digits, sizeof digits, "%08lld", static_cast<long long>(i));
    out.append(digits, static_cast<std::size_t>(n));
    for (int k = n; k < length; ++k)
        out.push_back(static_cast<char>('a' + k % 26));
}

const std::string kMain = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"";
const std::string kRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

BenchZip::Generator SharedStringsPart(const Shape& shape)
{
    return [shape, i = std::int64_t(-1)](std::string& out) mutable {
        if (i < 0)
            out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?><sst " + kMain + ">";
        for (int k = 0; k < 4096 && ++i < shape.strings; ++k) {
            out += "<si><t>";
            AppendString(out, i, shape.length);
            out += "</t></si>";
        }
        if (i < shape.strings)
            return true;
        out += "</sst>";
        return false;
    };
}

BenchZip::Generator SheetPart(const Shape& shape)
{
    return [shape, row = std::int64_t(0)](std::string& out) mutable {
        if (row == 0)
            out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet " + kMain + "><sheetData>";
        for (int k = 0; k < 256 && row < shape.rows; ++k) {
            ++row;
            out += "<row r=\"" + std::to_string(row) + "\">";
            for (int column = 0; column < 10; ++column) {
                const std::int64_t cell = (row - 1) * 10 + column;
                out += "<c t=\"s\"><v>" + std::to_string(cell * shape.stride) + "</v></c>";
            }
            out += "</row>";
        }
        if (row < shape.rows)
            return true;
        out += "</sheetData></worksheet>";
        return false;
    };
}

void WriteWorkbook(const QString& path, const Shape& shape)
{
    BenchZip zip(path);
    zip.AddPart(
        "xl/workbook.xml",
        BenchZip::Fixed("<workbook " + kMain + " xmlns:r=\"" + kRel
                        + "\"><sheets><sheet name=\"Staff\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"));
    zip.AddPart("xl/_rels/workbook.xml.rels",
                BenchZip::Fixed("<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                                "<Relationship Id=\"rId1\" Type=\""
                                + kRel
                                + "/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
                                  "<Relationship Id=\"rId2\" Type=\""
                                + kRel
                                + "/sharedStrings\" Target=\"sharedStrings.xml\"/>"
                                  "</Relationships>"));
    zip.AddPart("xl/sharedStrings.xml", SharedStringsPart(shape));
    zip.AddPart("xl/worksheets/sheet1.xml", SheetPart(shape));
    zip.Close();
}

// The child: load, read every cell's text, print seconds, peak KiB above
// the start, decoded text bytes, cells and the shown text's bytes.
int ReadInChild(const QString& path, qint64 rows)
{
    const qint64 baseline = ProcessStatusKib("VmRSS:");
    QElapsedTimer timer;
    timer.start();
    const SheetCells cells = LoadXlsxFirstSheet(path);
    qint64 shownBytes = 0;
    for (int row = 1; row <= rows; ++row) {
        for (int column = 1; column <= 10; ++column) {
            if (const CellValue* value = cells.Find(row, column))
                shownBytes += FormatCellValue(*value, QLocale::c()).value_or(QString()).size() * 2;
        }
    }
    const double seconds = timer.nsecsElapsed() / 1e9;
    const qint64 peak = ProcessStatusKib("VmHWM:") - baseline;
    std::printf("%.3f %lld %lld %lld %lld\n", seconds, static_cast<long long>(peak),
                static_cast<long long>(cells.TextBytes()), static_cast<long long>(cells.CellCount()),
                static_cast<long long>(shownBytes));
    return 0;
}

QList<QByteArray> RunChild(const QString& path, qint64 rows)
{
    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child"), path, QString::number(rows)});
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        std::fprintf(stderr, "the reading child failed: %s\n", child.readAllStandardError().constData());
        std::exit(1);
    }
    return child.readAllStandardOutput().trimmed().split(' ');
}

void Measure(const Shape& full, double scale, const QTemporaryDir& dir)
{
    Shape shape = full;
    shape.strings = static_cast<std::int64_t>(full.strings * scale);
    shape.rows = static_cast<std::int64_t>(full.rows * scale);
    const QString path = dir.filePath(QString::fromLatin1(shape.name) + QStringLiteral(".xlsx"));
    std::printf("%s: %lld shared strings of %d characters, %lld rows x 10 cells\n", shape.name,
                static_cast<long long>(shape.strings), shape.length, static_cast<long long>(shape.rows));
    std::fflush(stdout);
    QElapsedTimer timer;
    timer.start();
    WriteWorkbook(path, shape);
    std::printf("  written in %.1f s: %.1f MB\n", timer.elapsed() / 1000.0, QFileInfo(path).size() / 1e6);
    std::fflush(stdout);
    const QList<QByteArray> result = RunChild(path, shape.rows);
    if (result.size() != 5) {
        std::fprintf(stderr, "unexpected child output\n");
        std::exit(1);
    }
    const double peakMib = result[1].toDouble() / 1024.0;
    const double textMib = result[2].toDouble() / (1024.0 * 1024.0);
    std::printf("  read in %.2f s: %lld cells, %.1f MiB of text shown\n", result[0].toDouble(), result[3].toLongLong(),
                result[4].toDouble() / (1024.0 * 1024.0));
    std::printf("  peak %.1f MiB for %.1f MiB of decoded text: %.2fx the text (bound: 3x)\n", peakMib, textMib,
                peakMib / textMib);
    QFile::remove(path);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    try {
        if (args.size() == 4 && args[1] == QLatin1String("--child"))
            return ReadInChild(args[2], args[3].toLongLong());
    } catch (const VelmoraError& error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.Message()));
        return 1;
    }
    QString which = QStringLiteral("both");
    double scale = 1.0;
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == QLatin1String("--scale") && i + 1 < args.size())
            scale = args[++i].toDouble();
        else
            which = args[i];
    }
    if (scale <= 0 || scale > 1) {
        std::fprintf(stderr, "--scale takes a number above 0, at most 1\n");
        return 2;
    }
    QTemporaryDir dir;
    bool any = false;
    for (const Shape& shape : kShapes) {
        if (which == QLatin1String("both") || which == QLatin1String(shape.name)) {
            Measure(shape, scale, dir);
            any = true;
        }
    }
    if (!any) {
        std::fprintf(stderr, "usage: workbook_memory_bench [shared-strings|distinct-cells|both] [--scale F]\n");
        return 2;
    }
    return 0;
}
