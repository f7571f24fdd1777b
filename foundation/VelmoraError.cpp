#include "VelmoraError.h"

#include <exception>

VelmoraError VelmoraError::NothingChanged(const QString& cause)
{
    return VelmoraError(cause + QStringLiteral(": nothing was changed."), DatabaseWrites::None, true);
}

FailureDescription DescribeCurrentFailure()
{
    try {
        throw;
    } catch (const VelmoraError& error) {
        return {error.Message(), error.Writes(), error.SaysWrites()};
    } catch (const std::exception& error) {
        return {QString::fromLocal8Bit(error.what())};
    } catch (...) {
        return {QStringLiteral("An unknown error occurred.")};
    }
}

QString DescribeCurrentException()
{
    return DescribeCurrentFailure().Text;
}
