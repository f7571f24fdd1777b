#!/usr/bin/python3
"""Writes the staff list that bench/spreadsheet_run.cpp imports.

Usage: spreadsheet_run_workbook.py OUTPUT.xlsx ROWS

ROWS rows after the title row: a department header row every 1,000 rows and
person rows between them (name, birth date as a date cell, telephone as a
number, e-mail, job title, unique login). Written with xlsxwriter in
constant_memory mode (inline strings), as large exports often are.
"""

import datetime
import sys

import xlsxwriter


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: spreadsheet_run_workbook.py OUTPUT.xlsx ROWS")
    path, rows = sys.argv[1], int(sys.argv[2])
    book = xlsxwriter.Workbook(path, {"constant_memory": True})
    sheet = book.add_worksheet("Staff")
    date = book.add_format({"num_format": "dd.mm.yyyy"})
    for column, title in enumerate(["Department", "Full name", "Birth", "", "", "Telephone",
                                    "E-mail", "Job title", "", "Login"]):
        if title:
            sheet.write_string(0, column, title)
    first_birth = datetime.datetime(1950, 1, 1)
    department = 0
    for row in range(1, rows + 1):
        if (row - 1) % 1000 == 0:
            department += 1
            sheet.write_string(row, 0, f'"Department {department:03d}"')
            continue
        sheet.write_string(row, 1, f"Person {row:06d} Surname{row % 977}")
        sheet.write_datetime(row, 2, first_birth + datetime.timedelta(days=row % 18000), date)
        sheet.write_number(row, 5, 74950000000 + row)
        sheet.write_string(row, 6, f"person{row:06d}@example.org")
        sheet.write_string(row, 7, f"Job title {row % 50}")
        sheet.write_string(row, 9, f"user{row:06d}")
    book.close()


if __name__ == "__main__":
    main()
