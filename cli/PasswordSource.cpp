#include "PasswordSource.h"

#include "VelmoraError.h"

#include <QFile>

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

// The first line of data, without its line end. A password that is not
// UTF-8 would reach the server changed (each bad byte as U+FFFD): refused,
// naming where it came from. The whole line is checked at once: a decoder
// fed in pieces keeps an incomplete last sequence waiting for more bytes
// instead of reporting it, and a Latin-1 "café" ends in just such a byte.
QString FirstLine(const QByteArray& data, const QString& source)
{
    QByteArray line = data.left(data.indexOf('\n') < 0 ? data.size() : data.indexOf('\n'));
    if (line.endsWith('\r'))
        line.chop(1);
    if (!line.isValidUtf8())
        throw VelmoraError(QStringLiteral("The password from %1 is not UTF-8 text; it was not sent.").arg(source));
    return QString::fromUtf8(line);
}

QString ModeText(mode_t mode)
{
    return QStringLiteral("%1").arg(mode & 07777, 4, 8, QLatin1Char('0'));
}

// A password file must be private to its owner: no permission bit at all
// for its group or other users.
void CheckPrivate(const QString& path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return;  // reading it says why
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        throw VelmoraError(QStringLiteral("The password file %1 may be read by other users (mode %2). "
                                          "Make it readable by its owner only: chmod 600 %1")
                               .arg(path, ModeText(status.st_mode)));
    }
}

QString ReadFirstLineOf(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw VelmoraError(QStringLiteral("The password file %1 cannot be read: %2").arg(path, file.errorString()));
    // The first line only: nothing after it is kept in memory.
    const QByteArray line = file.readLine();
    return FirstLine(line, QStringLiteral("the file ") + path);
}

// Typing on a terminal: what is typed is not shown.
class HiddenTyping {
public:
    HiddenTyping()
        : active_(::isatty(STDIN_FILENO) == 1 && ::tcgetattr(STDIN_FILENO, &saved_) == 0)
    {
        if (!active_)
            return;
        termios quiet = saved_;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fputs("Directory password: ", stderr);
        std::fflush(stderr);
    }
    ~HiddenTyping()
    {
        if (!active_)
            return;
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
        std::fputs("\n", stderr);
    }
    HiddenTyping(const HiddenTyping&) = delete;
    HiddenTyping& operator=(const HiddenTyping&) = delete;

private:
    termios saved_{};
    bool active_;
};

QString ReadStandardInputLine()
{
    const HiddenTyping hidden;
    std::string line;
    int c = 0;
    while ((c = std::getchar()) != EOF && c != '\n')
        line.push_back(char(c));
    if (line.empty() && c == EOF)
        throw VelmoraError(QStringLiteral("No password was given on standard input (--password-stdin)."));
    return FirstLine(QByteArray::fromStdString(line), QStringLiteral("standard input (--password-stdin)"));
}

}  // namespace

QString ReadDirectoryPassword(const SyncArguments& arguments)
{
    if (arguments.PasswordStdin)
        return ReadStandardInputLine();
    if (!arguments.PasswordFile.isEmpty()) {
        CheckPrivate(arguments.PasswordFile);
        return ReadFirstLineOf(arguments.PasswordFile);
    }
    // systemd gives the service alone access to its credentials directory.
    const QString directory = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    return ReadFirstLineOf(directory + u'/' + QLatin1String(CredentialName));
}
