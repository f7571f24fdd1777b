#!/usr/bin/python3
"""Writes the workbooks that the workbook reader tests read.

Run with Debian's python3 (python3-openpyxl, python3-xlsxwriter); the .ods
files need LibreOffice (soffice), which converts .xlsx twins written here:
    /usr/bin/python3 tests/data/spreadsheet/readers/make-fixtures.py
The generated files are committed, so neither the tests nor CI need these
writers.

Value workbooks (real writers):
  values.xlsx       (xlsxwriter) first sheet "Staff" with one kind of value
                    per row: label in column A, value in column B (see
                    VALUE_ROWS), a second sheet "Other" that must not be read.
  values.ods        LibreOffice's conversion of values.xlsx.
  openpyxl.xlsx     (openpyxl) absolute relationship targets; the first sheet
                    "Staff" was created after "Other" and moved to the front;
                    a typed error cell; a second sheet.
  inline.xlsx       (xlsxwriter, constant_memory) inline strings.
  date1904.xlsx     (xlsxwriter, date_1904) dates in the 1904 date system.
  paragraphs.ods    (LibreOffice from paragraphs.xlsx) cells of several
                    paragraphs, runs of spaces (text:s), a tab, identical
                    rows and columns written as repeated (number-columns-repeated by
                    LibreOffice; its five identical rows folded here into one
                    number-rows-repeated row).
  empty-first.xlsx  (openpyxl) the first sheet has no cell, the second has.

Damaged and hostile files (written here with zipfile, by design):
  corrupt.xlsx      values.xlsx cut in half.
  not-a-workbook.xlsx  plain text named .xlsx.
  bomb.xlsx         a worksheet that inflates to 64 MiB of blanks.
  entities.xlsx     shared strings with a "billion laughs" DTD.
  huge-row.xlsx     a row numbered 99999999.
  huge-column.xlsx  a cell in column XFE (16385).
  huge-sst-count.xlsx  a shared string table claiming 4e9 strings, holding one.
  truncated-sheet.xlsx the worksheet XML ends in the middle of a cell.
  bad-second-sheet.xlsx values.xlsx with its second sheet's XML replaced by
                    garbage; the first sheet still loads.
  bad-sst-index.xlsx a cell pointing to a shared string that does not exist.
  word.docx         an Office Open XML package that is a text document.
  repeat-bomb.ods   a row repeated 1048576 times with a cell repeated 16384
                    times: more cells than the reader loads.
"""

import datetime
import os
import re
import shutil
import subprocess
import tempfile
import zipfile

import openpyxl
import xlsxwriter

HERE = os.path.dirname(os.path.abspath(__file__))

# (label, value, number format or None). Labels name the rows in the tests.
VALUE_ROWS = [
    ("shared", "Ivanov Ivan", None),
    ("padded", "  padded text  ", None),
    ("blanks", "   ", None),
    ("cyrillic", "Петров Пётр", None),
    ("phone", 79161234567, None),
    ("digits15", 123456789012345, None),
    ("digits16", 1234567890123456, None),
    ("decimal", 1234.5, None),
    ("negative", -42, None),
    ("negdecimal", -0.125, None),
    ("percent", 0.125, "0.00%"),
    ("currency", 1234.56, '#,##0.00 "RUB"'),
    ("date14", datetime.date(1990, 12, 31), 14),
    ("datecustom", datetime.date(1985, 3, 15), "dd.mm.yyyy"),
    ("datetime", datetime.datetime(2024, 3, 15, 13, 45, 30), "yyyy-mm-dd hh:mm:ss"),
    ("true", True, None),
    ("false", False, None),
    ("formulanumber", ("=2+3", 5), None),
    ("formulatext", ('="a"&"b"', "ab"), None),
    ("formulaerror", ("=1/0", "#DIV/0!"), None),
    ("crlf", "line1\r\nline2", None),
    ("multiline", "first\nsecond", None),
    ("rich", None, None),  # written as rich text: "bold plain"
    ("small", 0.000012345, None),
    ("big", 1e20, None),
]


def write_values_xlsx(path):
    workbook = xlsxwriter.Workbook(path)
    staff = workbook.add_worksheet("Staff")
    other = workbook.add_worksheet("Other")
    other.write(0, 0, "must not be read")
    other.write(4, 1, "also not")
    bold = workbook.add_format({"bold": True})
    for index, (label, value, number_format) in enumerate(VALUE_ROWS):
        row = index + 1  # row 1 holds titles
        staff.write_string(row, 0, label)
        fmt = None
        if number_format is not None:
            fmt = workbook.add_format({"num_format": number_format})
        if label == "rich":
            staff.write_rich_string(row, 1, bold, "bold", " plain")
        elif isinstance(value, tuple):
            staff.write_formula(row, 1, value[0], fmt, value[1])
        elif isinstance(value, bool):
            staff.write_boolean(row, 1, value)
        elif isinstance(value, (datetime.date, datetime.datetime)):
            staff.write_datetime(row, 1, value, fmt)
        elif isinstance(value, str):
            staff.write_string(row, 1, value)
        else:
            staff.write_number(row, 1, value, fmt)
    staff.write_string(0, 0, "label")
    staff.write_string(0, 1, "value")
    workbook.close()


def soffice_convert(source, target_ext, out_dir):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home)
        subprocess.run(["soffice", "-env:UserInstallation=file://%s/profile" % home, "--headless",
                        "--convert-to", target_ext, "--outdir", out_dir, source],
                       check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def write_openpyxl(path):
    workbook = openpyxl.Workbook()
    other = workbook.active
    other.title = "Other"
    other["A1"] = "must not be read"
    staff = workbook.create_sheet("Staff")
    workbook.move_sheet(staff, offset=-1)
    staff["A1"] = "label"
    staff["B1"] = "value"
    staff["A2"] = "text"
    staff["B2"] = "Sidorova Anna"
    staff["A3"] = "phone"
    staff["B3"] = 74951234567
    staff["A4"] = "date"
    staff["B4"] = datetime.date(1990, 12, 31)
    staff["B4"].number_format = "dd.mm.yyyy"
    staff["A5"] = "error"
    staff["B5"] = "#N/A"  # openpyxl stores error codes as typed error cells
    staff["A6"] = "bool"
    staff["B6"] = True
    workbook.save(path)


def write_inline(path):
    workbook = xlsxwriter.Workbook(path, {"constant_memory": True})
    sheet = workbook.add_worksheet("Inline")
    sheet.write_string(0, 0, "label")
    sheet.write_string(1, 0, "inline")
    sheet.write_string(1, 1, "Inline Text  ")
    sheet.write_string(2, 0, "crlf")
    sheet.write_string(2, 1, "a\r\nb")
    sheet.write_string(3, 0, "number")
    sheet.write_number(3, 1, 89031234567)
    workbook.close()


def write_date1904(path):
    workbook = xlsxwriter.Workbook(path, {"date_1904": True})
    sheet = workbook.add_worksheet("Dates")
    date_format = workbook.add_format({"num_format": "dd/mm/yyyy"})
    sheet.write_string(0, 0, "label")
    sheet.write_string(1, 0, "date")
    sheet.write_datetime(1, 1, datetime.date(1990, 12, 31), date_format)
    sheet.write_string(2, 0, "datetime")
    sheet.write_datetime(2, 1, datetime.datetime(2001, 2, 3, 4, 5, 6), workbook.add_format({"num_format": 22}))
    workbook.close()


def write_paragraphs_source(path):
    workbook = openpyxl.Workbook()
    sheet = workbook.active
    sheet.title = "Paragraphs"
    sheet["A1"] = "label"
    sheet["A2"] = "paragraphs"
    sheet["B2"] = "first line\nsecond line\nthird"
    sheet["A3"] = "spaces"
    sheet["B3"] = "  two  leading,   three inside"
    sheet["A4"] = "tab"
    sheet["B4"] = "a\tb"
    # Rows 5 to 9 are identical and their columns B to E hold one value:
    # LibreOffice writes them as one row repeated 5 times with a cell
    # repeated 4 times.
    for row in range(5, 10):
        for column in "BCDE":
            sheet[f"{column}{row}"] = "same"
    sheet["A10"] = "after"
    sheet["B10"] = 7
    sheet["A11"] = "boolean"
    sheet["B11"] = "BOOLEAN-CELL"  # typed as a boolean below
    workbook.save(path)


def collapse_repeated_rows(source, target):
    """LibreOffice writes identical data rows one by one here; it writes
    number-rows-repeated for such runs in other sheets (and other writers
    do too), so the five identical rows are folded into one repeated row."""
    with zipfile.ZipFile(source) as src:
        content = src.read("content.xml").decode("utf-8")
    rows = re.findall(r"<table:table-row[^>]*>.*?</table:table-row>", content)
    same = [row for row in rows if "<text:p>same</text:p>" in row]
    assert len(same) == 5 and len(set(same)) == 1, "expected five identical rows"
    folded = same[0].replace("<table:table-row ", '<table:table-row table:number-rows-repeated="5" ', 1)
    content = content.replace("".join(same), folded, 1)
    assert 'number-rows-repeated="5"' in content
    # A boolean as LibreOffice writes one typed into a cell (a converted
    # .xlsx boolean arrives as the formula TRUE() instead).
    text_cell = ('<table:table-cell office:value-type="string" calcext:value-type="string">'
                 '<text:p>BOOLEAN-CELL</text:p></table:table-cell>')
    assert text_cell in content
    content = content.replace(text_cell, '<table:table-cell office:value-type="boolean" '
                              'office:boolean-value="true" calcext:value-type="boolean">'
                              '<text:p>TRUE</text:p></table:table-cell>')
    with zipfile.ZipFile(source) as src, zipfile.ZipFile(target, "w") as dst:
        for item in src.infolist():
            data = content.encode("utf-8") if item.filename == "content.xml" else src.read(item.filename)
            compression = zipfile.ZIP_STORED if item.filename == "mimetype" else zipfile.ZIP_DEFLATED
            dst.writestr(item, data, compress_type=compression)


def write_empty_first(path):
    workbook = openpyxl.Workbook()
    workbook.active.title = "Empty"
    workbook.create_sheet("Data")["A1"] = "only on the second sheet"
    workbook.save(path)


def rewrite_zip(source, target, replace):
    """Copies a zip, replacing the named entries' data (bytes)."""
    with zipfile.ZipFile(source) as src, zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED) as dst:
        for item in src.infolist():
            data = replace.get(item.filename, src.read(item.filename))
            dst.writestr(item.filename, data)


def minimal_xlsx(path, sheet_xml, shared_strings=None):
    """A minimal workbook around one worksheet part, for hostile content."""
    content_types = (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/></Types>')
    root_rels = (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
        'relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>')
    workbook = (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
        'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
        '<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>')
    rels = ('<?xml version="1.0" encoding="UTF-8"?>'
            '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
            '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
            'relationships/worksheet" Target="worksheets/sheet1.xml"/>')
    if shared_strings is not None:
        rels += ('<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                 'relationships/sharedStrings" Target="sharedStrings.xml"/>')
    rels += '</Relationships>'
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", content_types)
        z.writestr("_rels/.rels", root_rels)
        z.writestr("xl/workbook.xml", workbook)
        z.writestr("xl/_rels/workbook.xml.rels", rels)
        z.writestr("xl/worksheets/sheet1.xml", sheet_xml)
        if shared_strings is not None:
            z.writestr("xl/sharedStrings.xml", shared_strings)


SHEET_HEAD = ('<?xml version="1.0" encoding="UTF-8"?>'
              '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>')
SHEET_TAIL = '</sheetData></worksheet>'


def write_hostile():
    with open(os.path.join(HERE, "values.xlsx"), "rb") as f:
        data = f.read()
    with open(os.path.join(HERE, "corrupt.xlsx"), "wb") as f:
        f.write(data[: len(data) // 2])
    with open(os.path.join(HERE, "not-a-workbook.xlsx"), "w") as f:
        f.write("name;phone\nIvanov;123\n")

    blanks = SHEET_HEAD + '<row r="1"><c r="A1" t="inlineStr"><is><t>x</t></is></c></row>' + \
        " " * (64 << 20) + SHEET_TAIL
    minimal_xlsx(os.path.join(HERE, "bomb.xlsx"), blanks)

    laughs = '<?xml version="1.0"?><!DOCTYPE sst [<!ENTITY lol "lol">'
    previous = "lol"
    for level in range(1, 10):
        laughs += '<!ENTITY lol%d "%s">' % (level, ("&%s;" % previous) * 10)
        previous = "lol%d" % level
    laughs += ']><sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">' \
              '<si><t>&lol9;</t></si></sst>'
    minimal_xlsx(os.path.join(HERE, "entities.xlsx"),
                 SHEET_HEAD + '<row r="1"><c r="A1" t="s"><v>0</v></c></row>' + SHEET_TAIL, laughs)

    minimal_xlsx(os.path.join(HERE, "huge-row.xlsx"),
                 SHEET_HEAD + '<row r="99999999"><c r="A99999999"><v>1</v></c></row>' + SHEET_TAIL)
    minimal_xlsx(os.path.join(HERE, "huge-column.xlsx"),
                 SHEET_HEAD + '<row r="1"><c r="XFE1"><v>1</v></c></row>' + SHEET_TAIL)
    minimal_xlsx(os.path.join(HERE, "huge-sst-count.xlsx"),
                 SHEET_HEAD + '<row r="1"><c r="A1" t="s"><v>0</v></c></row>' + SHEET_TAIL,
                 '<?xml version="1.0" encoding="UTF-8"?>'
                 '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
                 'count="4000000000" uniqueCount="4000000000"><si><t>only one</t></si></sst>')
    minimal_xlsx(os.path.join(HERE, "truncated-sheet.xlsx"),
                 SHEET_HEAD + '<row r="1"><c r="A1"><v>1</v></c></row><row r="2"><c r="A2"><v>12')
    minimal_xlsx(os.path.join(HERE, "bad-sst-index.xlsx"),
                 SHEET_HEAD + '<row r="1"><c r="A1" t="s"><v>5</v></c></row>' + SHEET_TAIL,
                 '<?xml version="1.0" encoding="UTF-8"?>'
                 '<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
                 '<si><t>zero</t></si></sst>')
    rewrite_zip(os.path.join(HERE, "values.xlsx"), os.path.join(HERE, "bad-second-sheet.xlsx"),
                {"xl/worksheets/sheet2.xml": b"<worksheet><sheetData><row><c><v>broken"})

    content = ('<?xml version="1.0" encoding="UTF-8"?>'
               '<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
               'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
               'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2">'
               '<office:body><office:spreadsheet><table:table table:name="Bomb">'
               '<table:table-row table:number-rows-repeated="1048576">'
               '<table:table-cell table:number-columns-repeated="16384" office:value-type="float" '
               'office:value="1"><text:p>1</text:p></table:table-cell></table:table-row>'
               '</table:table></office:spreadsheet></office:body></office:document-content>')
    with zipfile.ZipFile(os.path.join(HERE, "repeat-bomb.ods"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.spreadsheet")
        z.writestr("content.xml", content)


def write_word_document(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml",
                   '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>')
        z.writestr("_rels/.rels",
                   '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/'
                   'relationships/officeDocument" Target="word/document.xml"/></Relationships>')
        z.writestr("word/document.xml",
                   '<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">'
                   '<w:body/></w:document>')


def main():
    write_values_xlsx(os.path.join(HERE, "values.xlsx"))
    write_openpyxl(os.path.join(HERE, "openpyxl.xlsx"))
    write_inline(os.path.join(HERE, "inline.xlsx"))
    write_date1904(os.path.join(HERE, "date1904.xlsx"))
    write_empty_first(os.path.join(HERE, "empty-first.xlsx"))
    with tempfile.TemporaryDirectory() as work:
        shutil.copy(os.path.join(HERE, "values.xlsx"), work)
        soffice_convert(os.path.join(work, "values.xlsx"), "ods", work)
        shutil.copy(os.path.join(work, "values.ods"), HERE)
        write_paragraphs_source(os.path.join(work, "paragraphs.xlsx"))
        soffice_convert(os.path.join(work, "paragraphs.xlsx"), "ods", work)
        collapse_repeated_rows(os.path.join(work, "paragraphs.ods"), os.path.join(HERE, "paragraphs.ods"))
    write_hostile()
    write_word_document(os.path.join(HERE, "word.docx"))


if __name__ == "__main__":
    main()
