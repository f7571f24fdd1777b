#!/usr/bin/python3
"""Writes the workbooks that the spreadsheet run tests read.

Run with Debian's python3 (python3-openpyxl, python3-xlsxwriter, python3-xlwt);
the .ods files need LibreOffice (soffice), which converts the .xlsx twins:
    /usr/bin/python3 tests/data/spreadsheet/run/make-fixtures.py
The generated files are committed, so neither the tests nor CI need these
writers. Every file is written by a real spreadsheet writer, not by hand.

Files:
  staff.xlsx          (openpyxl) the row rules: titles in row 1, a person
                      before the first department, department headers with
                      quotes, Cyrillic, blanks only and quotes only, dates as
                      date cells and as text, long telephone numbers as
                      numbers, a second sheet that must not be read.
  empty-rows.xlsx     (xlsxwriter, constant_memory: inline strings) 100
                      scattered empty rows, then data, then the 101st empty
                      row followed by a person that must not be read.
  titles-only.xlsx    (openpyxl) row 1 only: no row that the run applies.
  empty-first-sheet.xlsx (openpyxl) a first sheet without any cell, a staff
                      list on the second.
  error-cell.{xlsx,xls,ods}
                      an error value in the telephone column of row 5.
  same-staff.{xlsx,xls,ods} + same-staff.expected.tsv
                      one staff list in the three formats; the .tsv holds
                      the text each cell of the used range must give
                      (row, column, text with \\t \\n \\\\ escaped), written
                      here from the values put into the workbooks. Dates are
                      given as the C locale shows them (yyyy-MM-dd).
"""

import datetime
import os
import shutil
import subprocess
import sys
import tempfile

import openpyxl
import xlsxwriter
import xlwt

HERE = os.path.dirname(os.path.abspath(__file__))

TITLES = ["Отдел", "ФИО", "Дата рождения", "", "", "Телефон", "E-mail",
          "Должность", "", "Логин"]


def staff_xlsx(path):
    # Row by row, columns 1..10 (None leaves a cell out). Dates are date
    # cells; everything else is written with the type it has here.
    rows = [
        TITLES,  # row 1: would be a person row (name, birth, login) if read
        [None, "Eve Early", "1970-01-02", None, None, None, None, "Intern", None, "eearly"],
        ['"Sales" Department'],
        [None, "Ann Lee", datetime.date(1985, 3, 15), "col 4", "col 5", 79161234567,
         "ann.lee@example.org", "Manager", "col 9", "alee", "col 11"],
        [None, "Bob Stone", "12.07.1990", None, None, "+7 495 123-45-67", None, "Engineer",
         None, "bstone"],
        ["Бухгалтерия"],
        [None, "Иванов Иван Иванович", "01.02.1975", None, None, 4951234567, "ivanov@example.org",
         "Бухгалтер", None, "iivanov"],
        ["   "],  # blanks only: a department of three blanks, not an empty row
        [None, "Carl Blank", datetime.date(1999, 12, 31), None, None, None, None, None, None, "cblank"],
        ['""'],  # quotes only: the empty department
        [None, "Dina Quote", "1988", None, None, None, None, None, None, "dquote"],
        ["Logistics"],
        # Column 1 filled, job title empty, yet a person row: no department change.
        ["Ops", "Olga Person", "1991", None, None, None, None, None, None, "operson"],
        # No login, column 1 filled, job title empty: a header row.
        ["Warehouse", "Nora Nologin", "1992"],
        # No login and a job title: neither applied nor a header.
        ["Not a department", "Nick Nologin", "1993", None, None, None, None, "Driver"],
        [None, "Wendy Ware", "1994", None, None, None, None, None, None, "wware"],
        # Columns 1 to 3 empty: an empty row, though it has a login.
        [None, None, None, None, None, "555", None, "Ghost", None, "ghost"],
    ]
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Staff"
    for r, row in enumerate(rows, start=1):
        for c, value in enumerate(row, start=1):
            if value is None or value == "":
                continue
            cell = sheet.cell(row=r, column=c, value=value)
            if isinstance(value, datetime.date):
                cell.number_format = "dd.mm.yyyy"
    other = book.create_sheet("Other")
    other.cell(row=2, column=1, value="Second sheet")
    for c, value in enumerate([None, "Sheet Two", "1980", None, None, None, None, None, None,
                               "stwo"], start=1):
        if value is not None:
            other.cell(row=3, column=c, value=value)
    book.save(path)


def empty_rows_xlsx(path):
    book = xlsxwriter.Workbook(path, {"constant_memory": True})
    sheet = book.add_worksheet("Staff")
    sheet.write_row(0, 0, TITLES)

    def person(row, name, login):
        sheet.write_string(row - 1, 1, name)
        sheet.write_string(row - 1, 2, "1980")
        sheet.write_string(row - 1, 9, login)

    sheet.write_string(1, 0, "Dept A")       # row 2
    person(3, "P One", "p1")                 # row 3
    # rows 4..63: 60 empty rows
    person(64, "P Two", "p2")                # row 64
    # rows 65..104: 40 more empty rows (100 in all); one holds a login only
    sheet.write_string(69 - 1, 9, "ghost")   # row 69 (columns 1 to 3 empty)
    person(105, "P Three", "p3")             # row 105: still read
    # row 106: the 101st empty row ends the run
    person(107, "P Four", "p4")              # row 107: never read
    book.close()


def titles_only_xlsx(path):
    book = openpyxl.Workbook()
    sheet = book.active
    for c, title in enumerate(TITLES, start=1):
        if title:
            sheet.cell(row=1, column=c, value=title)
    book.save(path)


def empty_first_sheet_xlsx(path):
    book = openpyxl.Workbook()
    staff = book.create_sheet("Staff")
    staff.cell(row=2, column=2, value="Ann Lee")
    staff.cell(row=2, column=3, value="1985")
    staff.cell(row=2, column=10, value="ALee")
    book.save(path)


def error_cell_xlsx(path):
    book = xlsxwriter.Workbook(path)
    sheet = book.add_worksheet("Staff")
    sheet.write_row(0, 0, TITLES)
    sheet.write_string(1, 0, "Dept E")
    for row, name, login in [(3, "E One", "e1"), (4, "E Two", "e2"), (5, "E Three", "e3"),
                             (6, "E Four", "e4")]:
        sheet.write_string(row - 1, 1, name)
        sheet.write_string(row - 1, 2, "1980")
        sheet.write_string(row - 1, 9, login)
    # F5: a formula whose stored result is an error value.
    sheet.write_formula("F5", "=1/0", None, "#DIV/0!")
    book.close()


def error_cell_xls(path):
    book = xlwt.Workbook(encoding="utf-8")
    sheet = book.add_sheet("Staff")
    for c, title in enumerate(TITLES):
        if title:
            sheet.write(0, c, title)
    sheet.write(1, 0, "Dept E")
    for row, name, login in [(3, "E One", "e1"), (4, "E Two", "e2"), (5, "E Three", "e3"),
                             (6, "E Four", "e4")]:
        sheet.write(row - 1, 1, name)
        sheet.write(row - 1, 2, "1980")
        sheet.write(row - 1, 9, login)
    # F5: a typed-in error value (#DIV/0!).
    sheet.row(4).set_cell_error(5, "#DIV/0!")
    book.save(path)


# The same staff list for the three formats: (row, column, value).
SAME_STAFF = [
    (1, 1, "Department"), (1, 2, "Name"), (1, 3, "Birth"), (1, 6, "Telephone"),
    (1, 7, "E-mail"), (1, 8, "Job title"), (1, 10, "Login"),
    (2, 1, '"Sales" Department'),
    (3, 2, "Ann Lee"), (3, 3, datetime.date(1985, 3, 15)), (3, 6, 79161234567),
    (3, 7, "ann.lee@example.org"), (3, 8, "Manager"), (3, 10, "alee"),
    (4, 2, "Bob Stone"), (4, 3, "12.07.1990"), (4, 6, "+7 495 123-45-67"),
    (4, 8, "Engineer"), (4, 10, "bstone"),
    (5, 1, "Бухгалтерия"),
    (6, 2, "Иванов Иван Иванович"), (6, 3, datetime.date(1975, 2, 1)), (6, 6, 4951234567),
    (6, 7, "ivanov@example.org"), (6, 8, "Бухгалтер"), (6, 10, "iivanov"),
    (7, 1, "   "),
    (8, 2, "Carl Blank"), (8, 3, "1999"), (8, 6, 101), (8, 10, "cblank"),
    (9, 1, '""'),
    (10, 2, "Dina Quote"), (10, 3, datetime.date(2000, 2, 29)), (10, 6, 2.5),
    (10, 10, "dquote"),
]


def cell_text(value):
    if isinstance(value, datetime.date):
        return value.strftime("%Y-%m-%d")
    if isinstance(value, float):
        return repr(value)
    return str(value)


def same_staff_xlsx(path):
    book = openpyxl.Workbook()
    sheet = book.active
    sheet.title = "Staff"
    for r, c, value in SAME_STAFF:
        cell = sheet.cell(row=r, column=c, value=value)
        if isinstance(value, datetime.date):
            cell.number_format = "dd.mm.yyyy"
    book.create_sheet("Other").cell(row=1, column=1, value="not read")
    book.save(path)


def same_staff_xls(path):
    book = xlwt.Workbook(encoding="utf-8")
    sheet = book.add_sheet("Staff")
    date_style = xlwt.easyxf(num_format_str="dd.mm.yyyy")
    for r, c, value in SAME_STAFF:
        if isinstance(value, datetime.date):
            sheet.write(r - 1, c - 1, value, date_style)
        else:
            sheet.write(r - 1, c - 1, value)
    book.add_sheet("Other").write(0, 0, "not read")
    book.save(path)


def same_staff_expected(path):
    def escape(text):
        return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")

    with open(path, "w", encoding="utf-8", newline="\n") as out:
        out.write("# row\tcolumn\ttext (written by make-fixtures.py)\n")
        for r, c, value in SAME_STAFF:
            out.write(f"{r}\t{c}\t{escape(cell_text(value))}\n")


def to_ods(xlsx_paths):
    soffice = shutil.which("soffice")
    if soffice is None:
        sys.exit("soffice (LibreOffice) is needed to write the .ods files")
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, HOME=home)
        subprocess.run([soffice, f"-env:UserInstallation=file://{home}/profile", "--headless",
                        "--convert-to", "ods", "--outdir", HERE, *xlsx_paths],
                       check=True, env=env, stdout=subprocess.DEVNULL)


def main():
    staff_xlsx(os.path.join(HERE, "staff.xlsx"))
    empty_rows_xlsx(os.path.join(HERE, "empty-rows.xlsx"))
    titles_only_xlsx(os.path.join(HERE, "titles-only.xlsx"))
    empty_first_sheet_xlsx(os.path.join(HERE, "empty-first-sheet.xlsx"))
    error_cell_xlsx(os.path.join(HERE, "error-cell.xlsx"))
    error_cell_xls(os.path.join(HERE, "error-cell.xls"))
    same_staff_xlsx(os.path.join(HERE, "same-staff.xlsx"))
    same_staff_xls(os.path.join(HERE, "same-staff.xls"))
    same_staff_expected(os.path.join(HERE, "same-staff.expected.tsv"))
    to_ods([os.path.join(HERE, "error-cell.xlsx"), os.path.join(HERE, "same-staff.xlsx")])


if __name__ == "__main__":
    main()
