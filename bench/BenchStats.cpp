/*
 * Summarises repeated timings. Samples keeps values in the order they were taken and gives their
 * median, range and a printable line. RoundRatios pairs two sides' samples round by round. The
 * Print functions print a ratio or a limit and judge a goal on a median. HostLoad reports the load
 * averages.
 */
#include "BenchStats.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {

std::string Format(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

double Samples::Median() const
{
    // An empty set throws here, so Text on empty samples fails at this point too.
    if (values_.empty())
        throw std::logic_error("the median of no samples");
    std::vector<double> sorted = values_;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t middle = sorted.size() / 2;
    // With an even count the two middles are averaged: {1, 2, 3, 4} gives 2.5.
    return sorted.size() % 2 == 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

double Samples::Least() const
{
    return *std::min_element(values_.begin(), values_.end());
}

double Samples::Most() const
{
    return *std::max_element(values_.begin(), values_.end());
}

std::string Samples::Text(int decimals) const
{
    std::string text = Format(Median(), decimals) + " (" + Format(Least(), decimals) + "-" + Format(Most(), decimals)
                       + ", " + std::to_string(values_.size()) + " samples:";
    for (const double value : values_)
        text += " " + Format(value, decimals);
    return text + ")";
}

Samples RoundRatios(const Samples& a, const Samples& b)
{
    Samples ratios;
    // Samples are paired by index. A longer side's extra samples are dropped, so {2, 4, 6} over
    // {1, 2} gives {2, 2}.
    for (std::size_t i = 0; i < std::min(a.Count(), b.Count()); ++i)
        ratios.Add(a.At(i) / b.At(i));
    return ratios;
}

double PrintRatio(const char* what, const Samples& a, const Samples& b)
{
    const Samples ratios = RoundRatios(a, b);
    // No newline is printed, so PrintRatioVerdict can finish the line with its verdict.
    std::printf("%s: %.2fx, the median of the rounds' ratios %s (medians %.2f s / %.2f s = %.2fx)", what,
                ratios.Median(), ratios.Text().c_str(), a.Median(), b.Median(), a.Median() / b.Median());
    return ratios.Median();
}

bool PrintRatioVerdict(const char* what, const Samples& a, const Samples& b, double goal)
{
    // The goal is inclusive: a median exactly equal to goal counts as met.
    const bool met = PrintRatio(what, a, b) <= goal;
    std::printf("; goal <= %.2fx: %s\n", goal, met ? "met" : "MISSED");
    return met;
}

bool PrintLimitVerdict(const char* what, const Samples& seconds, double goal)
{
    const bool met = seconds.Median() <= goal;
    std::printf("%s: %s s; goal <= %.2f s: %s\n", what, seconds.Text().c_str(), goal, met ? "met" : "MISSED");
    return met;
}

std::string HostLoad()
{
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    // If the file cannot be read, the three strings stay empty and the result is two spaces.
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}
