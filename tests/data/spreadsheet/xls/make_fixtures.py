#!/usr/bin/python3
"""Writes the .xls fixtures of the .xls reader's tests into this folder.

    /usr/bin/python3 make_fixtures.py

Needs python3-xlwt; formulas.xls, which carries cached formula results, comes
from LibreOffice (libreoffice-calc-nogui and python3-uno) recalculating and
saving xlwt's output the way a spreadsheet application does. LibreOffice no
longer writes BIFF5 (Excel 5/95) files and neither writer encrypts .xls files;
the tests build those records themselves. Only the generated files are kept
in the repository; the tests do not run this script.
"""

import datetime
import os
import shutil
import subprocess
import sys
import tempfile
import time

import xlwt

HERE = os.path.dirname(os.path.abspath(__file__))


def long_cyrillic(length):
    # Distinct characters in a repeating pattern, so that a reader that loses
    # or doubles a byte at a record boundary cannot match by chance.
    return "".join(chr(0x0410 + i % 32) for i in range(length))


def long_latin(length):
    return "".join(chr(ord("a") + i % 26) for i in range(length))


def style(fmt):
    return xlwt.easyxf(num_format_str=fmt)


def write_cells(path):
    wb = xlwt.Workbook(encoding="utf-8")
    ws = wb.add_sheet("Staff")
    # Row 1: strings (shared-string table, split across CONTINUE records).
    ws.write(0, 0, "Plain text")
    ws.write(0, 1, "Иванов Иван Иванович")
    ws.write_rich_text(0, 2, [("Bold", xlwt.easyfont("bold true")), " and plain"])
    ws.write(0, 3, long_cyrillic(9000))
    ws.write(0, 4, long_latin(10000))
    ws.write(0, 5, "  ")
    ws.write(0, 6, "Ünïcödé ½ €")
    # Row 2: numbers (RK where they fit, NUMBER otherwise).
    for col, value in enumerate([79161234567, 42, 3.14, -42, -0.5, 1234567.891, 0.1, 12345678901234, 0, 536870911]):
        ws.write(1, col, value)
    # Row 3: dates in built-in and custom formats, and numbers whose formats
    # only look like dates.
    when = datetime.datetime(2024, 3, 15)
    ws.write(2, 0, when, style("M/D/YY"))  # built-in 14
    ws.write(2, 1, when, style("DD.MM.YYYY"))
    ws.write(2, 2, datetime.datetime(2024, 3, 15, 13, 45), style("yyyy-mm-dd hh:mm"))
    ws.write(2, 3, datetime.time(13, 45, 30), style("hh:mm:ss"))
    ws.write(2, 4, 2.5, style('0.00" days"'))
    ws.write(2, 5, 2.5, style("[Red]0.00"))
    ws.write(2, 6, 2.5, style("0\\d"))
    ws.write(2, 7, 2.5, style("0.00%"))
    ws.write(2, 8, 45366, style("d-mmm-yy"))  # built-in 15
    # Row 4: Booleans and error cells.
    ws.write(3, 0, True)
    ws.write(3, 1, False)
    # Error codes by number: xlwt's own name table has wrong entries.
    # #N/A, #DIV/0!, #VALUE!, #REF!, #NAME?, #NUM!, #NULL!
    for col, code in enumerate([0x2A, 0x07, 0x0F, 0x17, 0x1D, 0x24, 0x00], start=2):
        ws.row(3).set_cell_error(col, code)
    # Row 6: a cell far from the others.
    ws.write(5, 200, "far")
    other = wb.add_sheet("Sheet1")
    other.write(0, 0, "second sheet, never read")
    other.write(1, 0, 999)
    wb.save(path)


def write_dates_1904(path):
    wb = xlwt.Workbook(encoding="utf-8")
    wb.dates_1904 = True
    ws = wb.add_sheet("Даты")
    ws.write(0, 0, datetime.datetime(2024, 3, 15), style("M/D/YY"))
    ws.write(1, 0, datetime.datetime(2024, 3, 15, 6, 0), style("DD.MM.YYYY hh:mm"))
    ws.write(2, 0, 5)
    wb.save(path)


FORMULA_SOURCE = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0"
 xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2"
 office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:automatic-styles>
 <number:date-style style:name="N1"><number:day number:style="long"/><number:text>.</number:text>
  <number:month number:style="long"/><number:text>.</number:text><number:year number:style="long"/></number:date-style>
 <style:style style:name="date" style:family="table-cell" style:data-style-name="N1"/>
</office:automatic-styles>
<office:body><office:spreadsheet>
<table:table table:name="Formulas">
 <table:table-row>
  <table:table-cell office:value-type="float" office:value="21"/>
  <table:table-cell table:formula="of:=[.A1]*2"/>
  <table:table-cell table:formula="of:=[.A1]=21" office:value-type="boolean" office:boolean-value="false"/>
  <table:table-cell table:formula="of:=[.A1]&gt;100" office:value-type="boolean" office:boolean-value="true"/>
  <table:table-cell table:formula="of:=1/0"/>
  <table:table-cell table:formula="of:=NA()"/>
  <table:table-cell table:style-name="date" table:formula="of:=DATE(2024;3;15)"/>
  <table:table-cell table:formula="of:=[.A1]/8"/>
 </table:table-row>
 <table:table-row>
  <table:table-cell office:value-type="float" office:value="1"/>
  <table:table-cell office:value-type="float" office:value="2"/>
  <table:table-cell office:value-type="float" office:value="3"/>
  <table:table-cell office:value-type="float" office:value="4"/>
  <table:table-cell office:value-type="float" office:value="5"/>
 </table:table-row>
 <table:table-row>
  <table:table-cell office:value-type="string"><text:p>Label</text:p></table:table-cell>
  <table:table-cell office:value-type="string"><text:p>Текст</text:p></table:table-cell>
  <table:table-cell office:value-type="float" office:value="12345678901"/>
  <table:table-cell office:value-type="float" office:value="2.75"/>
 </table:table-row>
</table:table>
<table:table table:name="Second">
 <table:table-row><table:table-cell office:value-type="string"><text:p>not read</text:p></table:table-cell></table:table-row>
</table:table>
</office:spreadsheet></office:body></office:document>
"""


def write_formula_source(path):
    # Written as flat OpenDocument so that LibreOffice gives the comparison
    # formulas a Boolean result (cached values deliberately wrong: the
    # recalculation must replace them). LibreOffice 7.4 saves text results of
    # formulas as the number 0, so those come from other workbooks.
    with open(path, "w", encoding="utf-8") as f:
        f.write(FORMULA_SOURCE)


class Office:
    """A headless LibreOffice driven through UNO, started and stopped by its PID."""

    def __init__(self, work):
        import uno
        self.uno = uno
        pipe = "xlsfixtures%d" % os.getpid()
        self.process = subprocess.Popen(
            ["soffice", "-env:UserInstallation=file://" + os.path.join(work, "profile"), "--headless",
             "--invisible", "--norestore", "--accept=pipe,name=%s;urp;" % pipe],
            env=dict(os.environ, HOME=work), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        local = uno.getComponentContext()
        resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
        for _ in range(120):
            try:
                context = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe)
                break
            except Exception:
                time.sleep(0.5)
        else:
            self.process.kill()
            sys.exit("LibreOffice did not answer")
        self.desktop = context.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", context)

    def prop(self, name, value):
        from com.sun.star.beans import PropertyValue
        p = PropertyValue()
        p.Name = name
        p.Value = value
        return p

    def save_recalculated_xls(self, source, target):
        # xlwt stores no formula results; recalculating before saving makes
        # LibreOffice write each formula's result the way Excel caches it.
        doc = self.desktop.loadComponentFromURL(
            self.uno.systemPathToFileUrl(source), "_blank", 0, (self.prop("Hidden", True),))
        doc.calculateAll()
        doc.storeToURL(self.uno.systemPathToFileUrl(target), (self.prop("FilterName", "MS Excel 97"),))
        doc.close(True)

    def close(self):
        try:
            self.desktop.terminate()
        except Exception:
            pass
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def main():
    write_cells(os.path.join(HERE, "cells.xls"))
    write_dates_1904(os.path.join(HERE, "dates-1904.xls"))

    # Damaged copies of cells.xls.
    with open(os.path.join(HERE, "cells.xls"), "rb") as f:
        data = f.read()
    with open(os.path.join(HERE, "truncated.xls"), "wb") as f:
        f.write(data[: len(data) // 2])
    damaged = bytearray(data)
    # The first allocation table sector: make its first entry, the chain of
    # sector 0, point back to sector 0.
    fat0 = int.from_bytes(damaged[0x4C:0x50], "little")
    entry = (fat0 + 1) * 512
    damaged[0x30:0x34] = (0).to_bytes(4, "little")  # directory starts at sector 0
    damaged[entry:entry + 4] = (0).to_bytes(4, "little")
    with open(os.path.join(HERE, "corrupt.xls"), "wb") as f:
        f.write(bytes(damaged))

    work = tempfile.mkdtemp(prefix="xlsfixtures")
    try:
        source = os.path.join(work, "formulas.fods")
        write_formula_source(source)
        office = Office(work)
        try:
            office.save_recalculated_xls(source, os.path.join(HERE, "formulas.xls"))
        finally:
            office.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
