#pragma once

#include "SheetCells.h"
#include "VelmoraError.h"
#include "ZipArchive.h"

#include <QByteArray>
#include <QFile>

#include <cstdlib>
#include <functional>

// Limits small enough for a fuzzer's memory and time budget.
inline ZipLimits FuzzLimits()
{
    ZipLimits limits;
    limits.maxEntryBytes = 8 << 20;
    limits.maxTotalBytes = 32 << 20;
    return limits;
}

// Loads a workbook held in memory; a VelmoraError is the expected way to
// fail, anything else escapes and libFuzzer reports it. When
// VELMORA_FUZZ_WRITE_WORKBOOK names a file, the workbook is written there
// first, so that a finding can join the replay corpus as a workbook file.
inline void FuzzLoad(const QByteArray& workbook, const std::function<SheetCells(ZipArchive&)>& load)
{
    if (const char* out = std::getenv("VELMORA_FUZZ_WRITE_WORKBOOK")) {
        QFile file(QString::fromLocal8Bit(out));
        if (file.open(QIODevice::WriteOnly))
            file.write(workbook);
    }
    try {
        std::unique_ptr<ZipArchive> archive =
            ZipArchive::OpenBuffer(workbook, QStringLiteral("fuzz input"), FuzzLimits());
        const SheetCells cells = load(*archive);
        (void)cells.Find(1, 1);
    } catch (const VelmoraError&) {
    }
}
