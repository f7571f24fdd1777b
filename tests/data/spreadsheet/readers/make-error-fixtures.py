#!/usr/bin/python3
"""Writes the .ods files with error cells, one per producer, for the reader tests.

Needs LibreOffice (soffice, Debian's libreoffice-calc-nogui) and Gnumeric
(ssconvert, Debian's gnumeric):
    /usr/bin/python3 tests/data/spreadsheet/readers/make-error-fixtures.py
The generated files are committed, so neither the tests nor CI need these
programs. Every file has the same rows: a label in column A, in column B a
formula giving an error, an error constant typed as a formula (=#N/A), or,
last, the text "#N/A" typed as text, which must stay text (see ROWS).

  errors-libreoffice.ods  LibreOffice's conversion of a CSV of these
                          formulas: marks each error with
                          calcext:value-type="error".
  errors-gnumeric.ods     Gnumeric's ODF export (ssconvert --recalc) of the
                          LibreOffice file: no marker, a string value holding
                          the error's text.
  errors-excel.ods        errors-excel.content.xml packed as it stands: the
                          shape of Excel's export, hand-made (no Excel here).
"""

import os
import shutil
import subprocess
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))

# (label, cell B as typed). Formulas use ';' between arguments, as
# LibreOffice's CSV import reads them.
ROWS = [
    ("div formula", "=1/0"),
    ("value formula", '="a"+1'),
    ("ref formula", "=OFFSET(A1;-1;0)"),
    ("na formula", "=NA()"),
    ("null const", "=#NULL!"),
    ("div const", "=#DIV/0!"),
    ("value const", "=#VALUE!"),
    ("ref const", "=#REF!"),
    ("name const", "=#NAME?"),
    ("num const", "=#NUM!"),
    ("na const", "=#N/A"),
    ("text", "#N/A"),
]


def csv_field(text):
    return '"' + text.replace('"', '""') + '"' if ('"' in text or "," in text) else text


def libreoffice(work, target):
    source = os.path.join(work, "errors.csv")
    with open(source, "w", encoding="utf-8") as out:
        out.write("label,value\n")
        for label, cell in ROWS:
            out.write(csv_field(label) + "," + csv_field(cell) + "\n")
    subprocess.run(["soffice", "--headless", "--convert-to", "ods", "--outdir", work, source],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    shutil.copyfile(os.path.join(work, "errors.ods"), target)


def gnumeric(source, target):
    subprocess.run(["ssconvert", "--recalc", "-T", "Gnumeric_OpenCalc:odf", source, target],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def excel(target):
    with open(os.path.join(HERE, "errors-excel.content.xml"), "rb") as part:
        content = part.read()
    with zipfile.ZipFile(target, "w") as ods:
        ods.writestr(zipfile.ZipInfo("mimetype"), "application/vnd.oasis.opendocument.spreadsheet")
        ods.writestr("content.xml", content, compress_type=zipfile.ZIP_DEFLATED)


def main():
    with tempfile.TemporaryDirectory() as work:
        libreoffice(work, os.path.join(HERE, "errors-libreoffice.ods"))
        gnumeric(os.path.join(HERE, "errors-libreoffice.ods"), os.path.join(HERE, "errors-gnumeric.ods"))
    excel(os.path.join(HERE, "errors-excel.ods"))


if __name__ == "__main__":
    main()
