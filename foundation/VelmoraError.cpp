#include "VelmoraError.h"

#include <exception>

QString DescribeCurrentException()
{
    try {
        throw;
    } catch (const VelmoraError& error) {
        return error.Message();
    } catch (const std::exception& error) {
        return QString::fromLocal8Bit(error.what());
    } catch (...) {
        return QStringLiteral("An unknown error occurred.");
    }
}
