#pragma once

#include <string>
#include <utility>
#include <vector>

// The benches' samples and verdicts, printed the same way everywhere: a
// figure is the median of its samples, shown with its range, and a goal is
// judged on a median (of the samples, or of the rounds' ratios), never on a
// single sample. On a shared host one sample says more about the neighbours
// than about the program.

// One measured side: its samples in the order they were taken.
class Samples {
public:
    Samples() = default;
    explicit Samples(std::vector<double> values)
        : values_(std::move(values))
    {
    }
    void Add(double value) { values_.push_back(value); }
    bool Empty() const { return values_.empty(); }
    std::size_t Count() const { return values_.size(); }
    double At(std::size_t i) const { return values_.at(i); }
    double Median() const;
    double Least() const;
    double Most() const;
    // "1.23 (1.10-1.40, 3 samples: 1.10 1.23 1.40)" with `decimals` digits.
    std::string Text(int decimals = 2) const;

private:
    std::vector<double> values_;
};

// The samples of a / b taken in the same round, for ratios of interleaved runs.
Samples RoundRatios(const Samples& a, const Samples& b);

// Prints "<what>: <ratio>x" with the ratio a / b of each round (a and b taken
// in the same round, so the host's changes of speed between rounds cancel)
// and the ratio of the medians; returns the median of the rounds' ratios.
double PrintRatio(const char* what, const Samples& a, const Samples& b);
// The same, then "; goal <= <goal>x: met|MISSED" judged on that median;
// returns whether the goal was met.
bool PrintRatioVerdict(const char* what, const Samples& a, const Samples& b, double goal);
// Prints "<what>: <median> s (...); goal <= <goal> s: met|MISSED".
bool PrintLimitVerdict(const char* what, const Samples& seconds, double goal);
// The host's load averages over 1, 5 and 15 minutes, as /proc/loadavg has them.
std::string HostLoad();
