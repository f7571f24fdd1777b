#!/usr/bin/python3
"""Helper of workbook_read_bench: writes the benchmark workbook with
xlsxwriter, or reads it with openpyxl in read-only mode and reports the
time and peak memory of that reading.

    workbook_read_bench.py generate <path> <rows>
    workbook_read_bench.py openpyxl <path>
"""

import datetime
import resource
import sys
import time


def generate(path, rows):
    import xlsxwriter

    workbook = xlsxwriter.Workbook(path)
    sheet = workbook.add_worksheet("Staff")
    date_format = workbook.add_format({"num_format": "dd.mm.yyyy"})
    titles = ["Department", "Full name", "Birth", "Office", "Room", "Telephone", "E-mail", "Job title",
              "Salary", "Login"]
    sheet.write_row(0, 0, titles)
    departments = ["Sales", "Accounting", "Engineering", "Logistics", "Support", "Legal"]
    jobs = ["Manager", "Engineer", "Accountant", "Driver", "Lawyer", "Analyst", "Clerk"]
    for row in range(1, rows + 1):
        sheet.write_string(row, 0, departments[row % len(departments)])
        sheet.write_string(row, 1, "Person %06d Surname%d" % (row, row % 977))
        sheet.write_datetime(row, 2, datetime.date(1960, 1, 1) + datetime.timedelta(days=row % 15000), date_format)
        sheet.write_string(row, 3, "Building %d" % (row % 40))
        sheet.write_number(row, 4, row % 500)
        sheet.write_number(row, 5, 79000000000 + row)
        sheet.write_string(row, 6, "person%06d@example.org" % row)
        sheet.write_string(row, 7, jobs[row % len(jobs)])
        sheet.write_number(row, 8, 1000 + (row % 9000) / 4)
        sheet.write_string(row, 9, "login%06d" % row)
    workbook.close()


def read_openpyxl(path):
    import openpyxl

    start = time.monotonic()
    cpu_start = time.process_time()
    workbook = openpyxl.load_workbook(path, read_only=True)
    sheet = workbook.worksheets[0]
    cells = 0
    for row in sheet.iter_rows(values_only=True):
        for value in row:
            if value is not None:
                cells += 1
    workbook.close()
    seconds = time.monotonic() - start
    cpu_seconds = time.process_time() - cpu_start
    peak_kib = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print("%.3f %.3f %d %d" % (seconds, cpu_seconds, peak_kib, cells))


if __name__ == "__main__":
    if sys.argv[1] == "generate":
        generate(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1] == "openpyxl":
        read_openpyxl(sys.argv[2])
    else:
        sys.exit("unknown command " + sys.argv[1])
