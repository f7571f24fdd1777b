/*
 * Sends error texts to a replaceable handler, by default a modal box, after masking the secrets a
 * registered provider returns. The handler and the provider live in function-local statics, so
 * they are created on first use and shared by all callers. VelmoraApplication catches an exception
 * that escapes event delivery and reports it, so the program keeps running.
 */
#include "ErrorReporter.h"

#include "DatabaseUri.h"
#include "ProgramStart.h"
#include "VelmoraError.h"

#include <QMessageBox>

#include <exception>

namespace {

ErrorReporter::Handler& CurrentHandler()
{
    static ErrorReporter::Handler handler;
    return handler;
}

std::function<QStringList()>& SecretProvider()
{
    static std::function<QStringList()> provider;
    return provider;
}

}  // namespace

void ErrorReporter::Report(const QString& text)
{
    // Masked before either path, so an installed handler never receives a secret either.
    const QString shown = MaskSecrets(text);
    if (CurrentHandler())
        CurrentHandler()(shown);
    else
        ShowErrorBox(shown);
}

bool ErrorReporter::Guard(const std::function<void()>& action)
{
    try {
        action();
        return true;
    } catch (...) {
        // catch (...) takes an exception of any type; DescribeCurrentException turns the one in
        // flight into text.
        Report(DescribeCurrentException());
        return false;
    }
}

void ErrorReporter::SetHandler(Handler handler)
{
    CurrentHandler() = std::move(handler);
}

void ErrorReporter::SetSecretProvider(std::function<QStringList()> provider)
{
    SecretProvider() = std::move(provider);
}

QString ErrorReporter::MaskSecrets(const QString& text)
{
    // Without a provider, the text is shown unchanged.
    return SecretProvider() ? ::MaskSecrets(text, SecretProvider()()) : text;
}

void ErrorReporter::ShowErrorBox(const QString& text)
{
    QMessageBox box(QMessageBox::Critical, ProgramTitle(), text, QMessageBox::Ok, QApplication::activeWindow());
    box.setObjectName(QStringLiteral("errorBox"));
    box.exec();
}

VelmoraApplication::VelmoraApplication(int& argc, char** argv)
    : QApplication(argc, argv)
{
}

bool VelmoraApplication::notify(QObject* receiver, QEvent* event)
{
    try {
        // After a report, false tells Qt the event was not handled, and event processing
        // continues.
        return QApplication::notify(receiver, event);
    } catch (...) {
        ErrorReporter::Report(DescribeCurrentException());
        return false;
    }
}
