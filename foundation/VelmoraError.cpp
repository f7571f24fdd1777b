#include "VelmoraError.h"

#include <exception>
#include <new>

VelmoraError VelmoraError::NothingChanged(const QString& cause)
{
    return VelmoraError(cause + QStringLiteral(": nothing was changed."), DatabaseWrites::None, true);
}

FailureDescription OutOfMemoryFailure(DatabaseWrites writes)
{
    // A run that ran out of memory never got to its commit: what it wrote
    // was rolled back, or dies with the process that held the transaction.
    return {QStringLiteral("The computer ran out of memory for the run: nothing was changed. Free memory, or raise "
                           "the process's limit (ulimit -v, MemoryMax=), and run again."),
            writes, true, FailureKind::OutOfMemory};
}

FailureDescription DescribeCurrentFailure()
{
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return OutOfMemoryFailure(DatabaseWrites::None);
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
