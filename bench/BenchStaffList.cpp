/*
 * Generates staff-list workbooks of a given row count, as .xlsx and as .ods. The large parts are
 * BenchZip generators: lambdas that append a bounded chunk of XML on each call and return true
 * while more remains. Every cell value is a pure function of k = row - 1, so both formats built
 * from the same rows hold the same values. SharedStringIndex places each repeating and distinct
 * text arithmetically, so the shared string part and the sheet agree on every index without a
 * lookup table.
 */
#include "BenchStaffList.h"

#include "BenchZip.h"

#include <QDate>

#include <array>
#include <cstdio>
#include <string>
#include <utility>

namespace {

// The texts cycle on different periods: rooms repeat every 500 rows, job titles every 50 and
// managers every 977. kColumns must match the ten cells each person row writes.
constexpr int kColumns = 10;
constexpr int kRowsPerDepartment = 1000;
constexpr int kRooms = 500;
constexpr int kJobTitles = 50;
constexpr int kManagers = 977;
// Column titles in sheet order, A to J. Both the .xlsx title row and the .ods title row read them.
const char* const kTitles[kColumns] = {"Department", "Full name", "Birth",     "Room",    "Staff number",
                                       "Telephone",  "E-mail",    "Job title", "Manager", "Login"};

// Row k counts from 1 below the title row.
bool IsHeaderRow(int k)
{
    // With k = 1 the first header falls on sheet row 2. Headers repeat every 1000 rows: k = 1,
    // 1001, 2001, and so on.
    return (k - 1) % kRowsPerDepartment == 0;
}

int DepartmentOf(int k)
{
    // k = 1 to 1000 belong to department 1, and k = 1001 starts department 2. A header row shares
    // the department of the person rows below it.
    return (k - 1) / kRowsPerDepartment + 1;
}

int DepartmentCount(int rows)
{
    // This is the department of the last row, k = rows - 1. For rows = 2001, k = 2000 gives
    // department 2. For rows = 2002 the last row, k = 2001, is department 3's header alone.
    return DepartmentOf(rows - 1);
}

std::string Format(const char* format, long long value)
{
    // snprintf truncates anything past 95 characters. The formats below stay far shorter.
    char text[96];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string HeaderText(int department)
{
    // Header texts carry literal double quotes, so they differ from the person rows' department
    // texts. Both kinds get separate shared strings.
    return Format("\"Department %03lld\"", department);
}
std::string DepartmentText(int department)
{
    return Format("Department %03lld", department);
}
std::string RoomText(int room)
{
    return Format("Room %lld", room);
}
std::string JobTitleText(int title)
{
    return Format("Job title %lld", title);
}
std::string ManagerText(int manager)
{
    return Format("Manager Surname%lld", manager);
}
std::string NameText(int k)
{
    // The suffix is k modulo 977, so for example k = 1000 gives "Person 0001000 Surname23".
    return Format("Person %07lld Surname", k) + std::to_string(k % 977);
}
std::string EmailText(int k)
{
    return Format("person%07lld@example.org", k);
}
std::string LoginText(int k)
{
    return Format("user%07lld", k);
}

QDate BirthOf(int k)
{
    // Birth dates cycle through 18,000 days from 1950-01-01.
    return QDate(1950, 1, 1).addDays(k % 18000);
}
long long StaffNumberOf(int k)
{
    return 100000 + k;
}
long long TelephoneOf(int k)
{
    return 74950000000LL + k;
}

// Shared string table of the .xlsx: the titles, the repeating texts group
// by group, then three distinct texts (name, e-mail, login) for each row k
// (a header row's three stay unused).
class SharedStringIndex {
public:
    // The number of departments is fixed at construction. Every range below depends on it.
    explicit SharedStringIndex(int rows)
        : departments_(DepartmentCount(rows)),
          rows_(rows)
    {
    }

    int Title(int column) const { return column; }
    // The layout is: titles 0-9, then one header per department, departments, 500 rooms, 50 job
    // titles, 977 managers, then three texts per row. For rows = 2001 (two departments) headers
    // start at 10, departments at 12, rooms at 14, job titles at 514, managers at 564 and row
    // texts at 1541.
    int Header(int department) const { return kColumns + department - 1; }
    int Department(int department) const { return Header(1) + departments_ + department - 1; }
    int Room(int k) const { return Department(1) + departments_ + k % kRooms; }
    int JobTitle(int k) const { return Room(0) + kRooms + k % kJobTitles; }
    int Manager(int k) const { return JobTitle(0) + kJobTitles + k % kManagers; }
    // Row k's name, e-mail and login sit at which = 0, 1 and 2. The arithmetic is done in long
    // long so that a million rows times three cannot overflow int.
    long long Distinct(int k, int which) const { return Manager(0) + kManagers + 3LL * (k - 1) + which; }
    // This is the slot just past the last row, k = rows - 1. For rows = 2001 it gives 1541 + 3 *
    // 2000 = 7541.
    long long Count() const { return Distinct(rows_, 0); }

    // The table's texts in index order, a piece at a time.
    BenchZip::Generator Part() const
    {
        // The lambda holds its own copy of the index and a cursor, so the generator outlives the
        // SharedStringIndex it came from.
        return [index = *this, next = 0LL](std::string& out) mutable {
            if (next == 0)
                out +=
                    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<sst xmlns=\""
                    "http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\""
                    + std::to_string(index.Count()) + "\" uniqueCount=\"" + std::to_string(index.Count()) + "\">";
            // Each call emits up to 4096 strings. count and uniqueCount are equal because no index
            // repeats.
            for (int n = 0; n < 4096 && next < index.Count(); ++n, ++next)
                out += "<si><t>" + index.Text(next) + "</t></si>";
            // Returning true asks for another call. The closing tag goes out only on the final
            // call, which returns false.
            if (next < index.Count())
                return true;
            out += "</sst>";
            return false;
        };
    }

private:
    std::string Text(long long i) const
    {
        // The ranges are checked in ascending order, so each test only needs its upper bound.
        if (i < Header(1))
            return kTitles[i];
        if (i < Department(1))
            return HeaderText(static_cast<int>(i - Header(1)) + 1);
        if (i < Room(0))
            return DepartmentText(static_cast<int>(i - Department(1)) + 1);
        if (i < JobTitle(0))
            return RoomText(static_cast<int>(i - Room(0)));
        if (i < Manager(0))
            return JobTitleText(static_cast<int>(i - JobTitle(0)));
        if (i < Distinct(1, 0))
            return ManagerText(static_cast<int>(i - Manager(0)));
        // For i = 1545 with two departments, d = 4, so k = 2 and which = 1, giving EmailText(2).
        // Header rows' slots are still filled, with texts nobody references.
        const long long d = i - Distinct(1, 0);
        const int k = static_cast<int>(d / 3) + 1;
        return d % 3 == 0 ? NameText(k) : d % 3 == 1 ? EmailText(k) : LoginText(k);
    }

    int departments_;
    int rows_;
};

const std::string kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const std::string kPackageRelNs = "http://schemas.openxmlformats.org/package/2006/relationships";

std::string XlsxSharedCell(char column, int row, long long index)
{
    // t="s" marks the value as an index into the shared string table.
    return std::string("<c r=\"") + column + std::to_string(row) + "\" t=\"s\"><v>" + std::to_string(index)
           + "</v></c>";
}

std::string XlsxNumberCell(char column, int row, long long value, bool date)
{
    // s="1" selects the second cellXfs entry in styles.xml, which applies number format 14 to the
    // date's serial number.
    return std::string("<c r=\"") + column + std::to_string(row) + (date ? "\" s=\"1\"><v>" : "\"><v>")
           + std::to_string(value) + "</v></c>";
}

// Excel's serial day number (from 1899-12-30) of a date after 1900-02-28.
long long SerialOf(const QDate& date)
{
    // 1950-01-01 gives 18264.
    return QDate(1899, 12, 30).daysTo(date);
}

void AppendXlsxRow(std::string& out, const SharedStringIndex& index, int row)
{
    // Sheet row 1 is the title row with k = 0, so person and header rows start at k = 1.
    const int k = row - 1;
    out += "<row r=\"" + std::to_string(row) + "\" spans=\"1:10\">";
    if (row == 1) {
        for (int column = 0; column < kColumns; ++column)
            out += XlsxSharedCell(static_cast<char>('A' + column), row, index.Title(column));
    } else if (IsHeaderRow(k)) {
        // A header row fills only column A. spans still declares 1:10.
        out += XlsxSharedCell('A', row, index.Header(DepartmentOf(k)));
    } else {
        out += XlsxSharedCell('A', row, index.Department(DepartmentOf(k)));
        out += XlsxSharedCell('B', row, index.Distinct(k, 0));
        // Cells are appended in column order A to J.
        out += XlsxNumberCell('C', row, SerialOf(BirthOf(k)), true);
        out += XlsxSharedCell('D', row, index.Room(k));
        out += XlsxNumberCell('E', row, StaffNumberOf(k), false);
        out += XlsxNumberCell('F', row, TelephoneOf(k), false);
        out += XlsxSharedCell('G', row, index.Distinct(k, 1));
        out += XlsxSharedCell('H', row, index.JobTitle(k));
        out += XlsxSharedCell('I', row, index.Manager(k));
        out += XlsxSharedCell('J', row, index.Distinct(k, 2));
    }
    out += "</row>";
}

BenchZip::Generator XlsxSheetPart(int rows)
{
    // The lambda captures its own SharedStringIndex built from the same rows, so its indices match
    // the sharedStrings part built separately in WriteStaffListXlsx.
    return [index = SharedStringIndex(rows), rows, row = 0](std::string& out) mutable {
        if (row == 0)
            out += "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"" + kMainNs
                   + "\" xmlns:r=\"" + kRelNs + "\"><dimension ref=\"A1:J" + std::to_string(rows) + "\"/><sheetData>";
        // Up to 1024 rows per call. The pre-increment makes the rows run from 1 to rows.
        for (int n = 0; n < 1024 && row < rows; ++n)
            AppendXlsxRow(out, index, ++row);
        if (row < rows)
            return true;
        out += "</sheetData></worksheet>";
        return false;
    };
}

std::string OdsTextCell(const std::string& text)
{
    // The text goes into the element without escaping. Every generated text here is letters,
    // digits, spaces, dots, @ and double quotes, none of which need escaping in element content.
    return "<table:table-cell office:value-type=\"string\" calcext:value-type=\"string\"><text:p>" + text
           + "</text:p></table:table-cell>";
}

std::string OdsNumberCell(long long value)
{
    const std::string digits = std::to_string(value);
    // The same digits serve as the typed value and as the displayed paragraph.
    return "<table:table-cell office:value-type=\"float\" office:value=\"" + digits
           + "\" calcext:value-type=\"float\"><text:p>" + digits + "</text:p></table:table-cell>";
}

std::string OdsDateCell(const QDate& date)
{
    // The typed value is ISO yyyy-MM-dd and the shown text is dd.MM.yyyy. For example, 1950-01-01
    // displays as 01.01.1950.
    return "<table:table-cell table:style-name=\"ce1\" office:value-type=\"date\" office:date-value=\""
           + date.toString(Qt::ISODate).toStdString() + "\" calcext:value-type=\"date\"><text:p>"
           + date.toString(QStringLiteral("dd.MM.yyyy")).toStdString() + "</text:p></table:table-cell>";
}

void AppendOdsRow(std::string& out, int row)
{
    const int k = row - 1;
    out += "<table:table-row table:style-name=\"ro1\">";
    if (row == 1) {
        for (const char* title : kTitles)
            out += OdsTextCell(title);
    } else if (IsHeaderRow(k)) {
        // One repeated empty cell pads the header row to ten columns.
        out += OdsTextCell(HeaderText(DepartmentOf(k))) + "<table:table-cell table:number-columns-repeated=\"9\"/>";
    } else {
        // The texts are computed from k exactly as the .xlsx shared strings are, so both files
        // list the same values.
        out += OdsTextCell(DepartmentText(DepartmentOf(k))) + OdsTextCell(NameText(k)) + OdsDateCell(BirthOf(k))
               + OdsTextCell(RoomText(k % kRooms)) + OdsNumberCell(StaffNumberOf(k)) + OdsNumberCell(TelephoneOf(k))
               + OdsTextCell(EmailText(k)) + OdsTextCell(JobTitleText(k % kJobTitles))
               + OdsTextCell(ManagerText(k % kManagers)) + OdsTextCell(LoginText(k));
    }
    out += "</table:table-row>";
}

// The namespaces LibreOffice declares on the content's root, in its order:
// a reader resolves its prefixes among all of them.
std::string OdsNamespaces()
{
    // Most entries share this OASIS prefix and differ only in their suffix.
    const char* const kOasis = "urn:oasis:names:tc:opendocument:xmlns:";
    const std::pair<const char*, std::string> namespaces[] = {
        {"office", kOasis + std::string("office:1.0")},
        {"style", kOasis + std::string("style:1.0")},
        {"text", kOasis + std::string("text:1.0")},
        {"table", kOasis + std::string("table:1.0")},
        {"draw", kOasis + std::string("drawing:1.0")},
        {"fo", kOasis + std::string("xsl-fo-compatible:1.0")},
        {"xlink", "http://www.w3.org/1999/xlink"},
        {"dc", "http://purl.org/dc/elements/1.1/"},
        {"meta", kOasis + std::string("meta:1.0")},
        {"number", kOasis + std::string("datastyle:1.0")},
        {"presentation", kOasis + std::string("presentation:1.0")},
        {"svg", kOasis + std::string("svg-compatible:1.0")},
        {"chart", kOasis + std::string("chart:1.0")},
        {"dr3d", kOasis + std::string("dr3d:1.0")},
        {"math", "http://www.w3.org/1998/Math/MathML"},
        {"form", kOasis + std::string("form:1.0")},
        {"script", kOasis + std::string("script:1.0")},
        {"ooo", "http://openoffice.org/2004/office"},
        {"ooow", "http://openoffice.org/2004/writer"},
        {"oooc", "http://openoffice.org/2004/calc"},
        {"dom", "http://www.w3.org/2001/xml-events"},
        {"xforms", "http://www.w3.org/2002/xforms"},
        {"xsd", "http://www.w3.org/2001/XMLSchema"},
        {"xsi", "http://www.w3.org/2001/XMLSchema-instance"},
        {"rpt", "http://openoffice.org/2005/report"},
        {"of", kOasis + std::string("of:1.2")},
        {"xhtml", "http://www.w3.org/1999/xhtml"},
        {"grddl", "http://www.w3.org/2003/g/data-view#"},
        {"tableooo", "http://openoffice.org/2009/table"},
        {"drawooo", "http://openoffice.org/2010/draw"},
        {"calcext", "urn:org:documentfoundation:names:experimental:calc:xmlns:calcext:1.0"},
        {"loext", "urn:org:documentfoundation:names:experimental:office:xmlns:loext:1.0"},
        {"field", "urn:openoffice:names:experimental:ooo-ms-interop:xmlns:field:1.0"},
        {"formx", "urn:openoffice:names:experimental:ooxml-odf-interop:xmlns:form:1.0"},
        {"css3t", "http://www.w3.org/TR/css3-text/"},
    };
    std::string out;
    for (const auto& [prefix, uri] : namespaces)
        out += std::string(out.empty() ? "" : " ") + "xmlns:" + prefix + "=\"" + uri + "\"";
    return out;
}

BenchZip::Generator OdsContentPart(int rows)
{
    return [rows, row = 0](std::string& out) mutable {
        // The header declares the table's ten columns once, before any row.
        if (row == 0)
            out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<office:document-content " + OdsNamespaces()
                   + " office:version=\"1.3\"><office:body><office:spreadsheet><table:table table:name=\"Staff\">"
                     "<table:table-column table:number-columns-repeated=\"10\"/>";
        // Same chunking as the .xlsx sheet: 1024 rows per call, numbered from 1.
        for (int n = 0; n < 1024 && row < rows; ++n)
            AppendOdsRow(out, ++row);
        if (row < rows)
            return true;
        out += "</table:table></office:spreadsheet></office:body></office:document-content>";
        return false;
    };
}

}  // namespace

void WriteStaffListXlsx(const QString& path, int rows)
{
    BenchZip zip(path);
    // The content types cover every part added below. The workbook, sheet, shared strings and
    // styles each get an override.
    zip.AddPart(
        "[Content_Types].xml",
        BenchZip::Fixed(
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<Types xmlns=\""
            "http://schemas.openxmlformats.org/package/2006/content-types\">"
            "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
            "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
            "<Override PartName=\"/xl/workbook.xml\" ContentType=\"application/"
            "vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml\"/>"
            "<Override PartName=\"/xl/worksheets/sheet1.xml\" ContentType=\"application/"
            "vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml\"/>"
            "<Override PartName=\"/xl/sharedStrings.xml\" ContentType=\"application/"
            "vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml\"/>"
            "<Override PartName=\"/xl/styles.xml\" ContentType=\"application/"
            "vnd.openxmlformats-officedocument.spreadsheetml.styles+xml\"/></Types>"));
    zip.AddPart("_rels/.rels",
                BenchZip::Fixed("<Relationships xmlns=\"" + kPackageRelNs + "\"><Relationship Id=\"rId1\" Type=\""
                                + kRelNs + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"));
    zip.AddPart(
        "xl/workbook.xml",
        BenchZip::Fixed("<workbook xmlns=\"" + kMainNs + "\" xmlns:r=\"" + kRelNs
                        + "\"><sheets><sheet name=\"Staff\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"));
    zip.AddPart(
        "xl/_rels/workbook.xml.rels",
        BenchZip::Fixed("<Relationships xmlns=\"" + kPackageRelNs + "\"><Relationship Id=\"rId1\" Type=\"" + kRelNs
                        + "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + kRelNs
                        + "/sharedStrings\" Target=\"sharedStrings.xml\"/><Relationship Id=\"rId3\" Type=\"" + kRelNs
                        + "/styles\" Target=\"styles.xml\"/></Relationships>"));
    // Index 0 is the default style and index 1 is the date style that date cells pick with s="1".
    zip.AddPart("xl/styles.xml", BenchZip::Fixed("<styleSheet xmlns=\"" + kMainNs
                                                 + "\"><cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\" "
                                                   "applyNumberFormat=\"1\"/></cellXfs></styleSheet>"));
    // The two generated parts come last. Both derive their indices from the same row count.
    zip.AddPart("xl/sharedStrings.xml", SharedStringIndex(rows).Part());
    zip.AddPart("xl/worksheets/sheet1.xml", XlsxSheetPart(rows));
    zip.Close();
}

void WriteStaffListOds(const QString& path, int rows)
{
    BenchZip zip(path);
    // ODF expects mimetype as the package's first entry, stored uncompressed. That is why it goes
    // in before any other part, with AddStoredPart.
    zip.AddStoredPart("mimetype", "application/vnd.oasis.opendocument.spreadsheet");
    zip.AddPart("META-INF/manifest.xml",
                BenchZip::Fixed("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<manifest:manifest "
                                "xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" "
                                "manifest:version=\"1.3\"><manifest:file-entry manifest:full-path=\"/\" "
                                "manifest:media-type=\"application/vnd.oasis.opendocument.spreadsheet\"/>"
                                "<manifest:file-entry manifest:full-path=\"content.xml\" "
                                "manifest:media-type=\"text/xml\"/></manifest:manifest>"));
    // The content part streams rows from the generator. Its cells carry their texts inline, with
    // no shared table.
    zip.AddPart("content.xml", OdsContentPart(rows));
    zip.Close();
}
