#!/usr/bin/python3
"""Writes public-expected.tsv: the texts the workbook reader must give for the
first worksheet of each public .xlsx/.xlsm workbook (../shared/workbooks-
public from the project root), read independently with python3-openpyxl
(cached values, data_only) and formatted here by the reader's rules in the
C locale:
  whole numbers up to 15 digits as digits; other numbers as "%.15G";
  dates as yyyy-mm-dd, with " hh:mm:ss" unless midnight, times alone as
  hh:mm:ss; Booleans as True/False; error values as "#ERROR"; texts with
  the "_xHHHH_" escapes decoded (openpyxl 3.0.9 leaves them).
Only the block A1:AN400 is written. A workbook openpyxl cannot read, or
whose first sheet holds a value this script cannot format the same way
(durations), is left out and named in the summary.

    /usr/bin/python3 tests/data/spreadsheet/readers/make-public-expected.py
"""

import datetime
import os
import re
import sys
import warnings

import openpyxl

HERE = os.path.dirname(os.path.abspath(__file__))
PUBLIC = os.path.normpath(os.path.join(HERE, "..", "..", "..", "..", "..", "shared", "workbooks-public"))
ROWS, COLUMNS = 400, 40


def text_of(cell):
    value = cell.value
    if value is None:
        return None
    if cell.data_type == "e":
        return "#ERROR"
    if isinstance(value, bool):
        return "True" if value else "False"
    if isinstance(value, int):
        if abs(value) <= 999999999999999:
            return str(value)
        return "%.15G" % value
    if isinstance(value, float):
        if value == int(value) and abs(value) <= 999999999999999:
            return str(int(value))
        return "%.15G" % value
    if isinstance(value, datetime.datetime):
        seconds = round(value.microsecond / 1e6)
        value = value.replace(microsecond=0) + datetime.timedelta(seconds=seconds)
        if value.time() == datetime.time(0, 0):
            return value.date().isoformat()
        return value.strftime("%Y-%m-%d %H:%M:%S")
    if isinstance(value, datetime.date):
        return value.isoformat()
    if isinstance(value, datetime.time):
        return value.strftime("%H:%M:%S")
    if isinstance(value, str):
        return re.sub(r"_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m.group(1), 16)), value)
    raise ValueError("cannot format %r" % (value,))


def escape(text):
    return text.replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n").replace("\r", "\\r")


def main():
    warnings.simplefilter("ignore")
    lines = []
    left_out = []
    for name in sorted(os.listdir(PUBLIC)):
        if not name.endswith((".xlsx", ".xlsm")):
            continue
        try:
            workbook = openpyxl.load_workbook(os.path.join(PUBLIC, name), data_only=True)
            sheet = workbook.worksheets[0]
            cells = []
            for row in sheet.iter_rows(min_row=1, max_row=ROWS, max_col=COLUMNS):
                for cell in row:
                    text = text_of(cell)
                    if text:
                        cells.append("%s\t%d\t%d\t%s" % (name, cell.row, cell.column, escape(text)))
        except Exception as error:  # noqa: BLE001 - any failure leaves the file out
            left_out.append("%s (%s)" % (name, str(error).splitlines()[0][:80] if str(error) else type(error).__name__))
            continue
        if cells:
            lines.extend(cells)
        else:
            left_out.append("%s (first sheet empty)" % name)
    with open(os.path.join(HERE, "public-expected.tsv"), "w", encoding="utf-8") as out:
        out.write("\n".join(lines) + "\n")
    print("left out:", "; ".join(left_out), file=sys.stderr)


if __name__ == "__main__":
    main()
