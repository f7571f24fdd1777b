#pragma once

#include "VelmoraError.h"

#include <QApplication>
#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

// Shows the errors that leave an event handler of a window, so that the
// window goes on accepting input after a failed run. The default shows a
// modal error box titled with the program's title; tests and headless use may
// install another handler.
class ErrorReporter {
public:
    using Handler = std::function<void(const QString& text)>;

    // Shows text (with the registered secrets masked) to the operator.
    static void Report(const QString& text);

    // Runs action and reports a VelmoraError or std::exception that leaves
    // it. Returns false when it reported one.
    static bool Guard(const std::function<void()>& action);

    // Replaces the way errors are shown; an empty handler restores the box.
    static void SetHandler(Handler handler);

    // Texts that must never be shown (the directory password): the provider
    // is asked at each report, so it sees the field's current text.
    static void SetSecretProvider(std::function<QStringList()> provider);

    // The text as it will be shown: every occurrence of a secret replaced by
    // asterisks.
    static QString MaskSecrets(const QString& text);

    // The built-in handler: a modal error box with one OK button.
    static void ShowErrorBox(const QString& text);
};

// The application object of both programs. An exception that leaves any
// event handler is reported here instead of ending the program.
class VelmoraApplication : public QApplication {
public:
    VelmoraApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};
