#pragma once

// What the benchmarks give a run for its panes and messages: lines counted,
// messages printed.

#include "RunOutputs.h"

#include <cstdio>

class CountingPane : public LogPane {
public:
    void AppendLine(const QString&) override { ++lines; }
    long lines = 0;
};

class PrintedMessages : public MessageNotifier {
public:
    void ShowMessage(const QString& text) override { std::fprintf(stderr, "message: %s\n", qPrintable(text)); }
};
