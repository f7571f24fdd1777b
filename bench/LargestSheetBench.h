#pragma once

#include <QStringList>

// The largest staff list the formats allow, beside a tenth of it, in one
// run of spreadsheet_run_bench:
//
//   spreadsheet_run_bench --largest [--format xlsx|ods|both] [--repeat R] [--keep DIR]
//
// For each format it writes a sheet of 1,048,576 rows (the row limit) with
// ten filled columns and one of a tenth of the rows, then times, each in a
// process of its own so that its peak memory is its own:
//   - reading alone: the first sheet loaded and every cell turned into its
//     text, with the peak above the process's start beside the reader's
//     bound (3 x the decoded text + 16 bytes a cell);
//   - the whole run: velmora-sync workbook into a new SQLite file made from
//     the shipped schema (run journal included), with its peak RSS;
//   - the same run started as the timer units start it (their glibc
//     setting, read from the workbook unit), for what that setting buys.
// The goals are checked against the plain run.
// Prints medians of R rounds (default 3, the full sheet and its tenth in
// turns, the order alternating) with the run's every wall time, and each figure of the full sheet
// beside the same figure of the tenth. --keep DIR leaves the workbooks (and
// the last database) in DIR, for a profiler; --repeat 0 only writes them.
int RunLargestSheetBench(const QStringList& arguments);

// The reading child (spreadsheet_run_bench --child-read FILE ROWS): the
// first sheet loaded and the text of the first ten columns of ROWS rows.
int ReadSheetInChild(const QString& path, int rows);
