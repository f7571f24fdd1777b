#pragma once

#include <QByteArrayView>

#include <charconv>
#include <system_error>

// A decimal integer that is the whole of text: one optional sign, then
// digits only, within the range of Integer. For the numbers sources hold
// (a directory's Integer syntax, a workbook's indexes and styles).
template <typename Integer>
bool ParseInteger(QByteArrayView text, Integer& value)
{
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+') {
        ++begin;
        if (begin != end && *begin == '-')
            return false;
    }
    const auto [stop, error] = std::from_chars(begin, end, value);
    return begin != end && error == std::errc() && stop == end;
}
