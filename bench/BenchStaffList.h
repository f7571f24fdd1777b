#pragma once

#include <QString>

// A generated staff list as the workbook run reads it: a title row, then a
// department header row (column 1 alone) every 1,000 rows and person rows
// with all ten columns filled between them: department, full name, birth
// date (a date cell), room, staff number, telephone (numbers), e-mail, job
// title, manager and login. Names, e-mails and logins are distinct per row;
// departments, rooms, job titles and managers repeat, as in a real list.
//
// rows counts every row of the sheet, the title row included (1,048,576 is
// the format's limit). The .xlsx keeps its texts in a shared string table
// as spreadsheet applications write it; the .ods writes each cell's text in
// the cell, as LibreOffice does.
void WriteStaffListXlsx(const QString& path, int rows);
void WriteStaffListOds(const QString& path, int rows);
