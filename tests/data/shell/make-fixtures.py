#!/usr/bin/python3
"""Writes the workbook of the window tests (tests/shell): one department
header row and two person rows under it, below the column titles."""

import os

import xlsxwriter

HERE = os.path.dirname(os.path.abspath(__file__))

book = xlsxwriter.Workbook(os.path.join(HERE, "two-people.xlsx"))
sheet = book.add_worksheet()
titles = ["Department", "Full name", "Birth", "", "", "Telephone", "E-mail", "Job title", "",
          "Login"]
for column, title in enumerate(titles):
    sheet.write_string(0, column, title)
sheet.write_string(1, 0, "Dept A")
for row, (name, birth, login) in enumerate([("Ann Lee", "1985", "alee"),
                                            ("Bob Stone", "1990", "bstone")], start=2):
    sheet.write_string(row, 1, name)
    sheet.write_string(row, 2, birth)
    sheet.write_string(row, 9, login)
book.close()

with open(os.path.join(HERE, "not-a-workbook.xlsx"), "w", encoding="ascii") as out:
    out.write("This is a text file with a workbook's name.\n")
