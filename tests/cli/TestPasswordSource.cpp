/*
 * Tests ReadDirectoryPassword by running one table of byte strings through each of its three
 * sources: a password file, a file named CredentialName in the folder given by
 * CREDENTIALS_DIRECTORY, and standard input. A row expects either the decoded first line, with its
 * LF or CR LF removed, or a VelmoraError saying the text is not UTF-8. init gives every row a
 * fresh temporary folder, so no row reads another row's files. Read sets up the chosen source,
 * calls the reader, and puts the environment variable, descriptor 0 and stdio's buffer back
 * through scope guards, even when the reader throws.
 */
#include "PasswordSource.h"
#include "VelmoraError.h"

#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdio_ext.h>

// The directory password as the command reads it: the same bytes from each
// of its three sources, and only complete, valid UTF-8 is ever sent.
class TestPasswordSource : public QObject {
    Q_OBJECT

private slots:
    // Qt calls init before every data row, not once per slot, so each row starts with an empty
    // folder.
    void init();
    void EveryByteChecked_data();
    void EveryByteChecked();

private:
    QString WritePrivateFile(const QString& name, const QByteArray& bytes) const;
    QString Read(const QString& where, const QByteArray& bytes);

    // Held through a pointer so that init can replace it; when the old folder is reset, its files
    // are removed with it.
    std::unique_ptr<QTemporaryDir> dir_;
};

void TestPasswordSource::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

QString TestPasswordSource::WritePrivateFile(const QString& name, const QByteArray& bytes) const
{
    QFile file(dir_->filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(file.fileName()));
    // Owner-only permissions are set after the bytes are written. A failed open or a short write
    // ends the whole test run through qFatal.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return file.fileName();
}

// Standard input is replaced by a file holding the bytes for one read; what
// a read leaves in stdio's buffer is dropped, so no case sees another's bytes.
QString TestPasswordSource::Read(const QString& where, const QByteArray& bytes)
{
    SyncArguments arguments;
    if (where == QLatin1String("file")) {
        // File source: only PasswordFile is set, and the stdin flag stays false.
        arguments.PasswordFile = WritePrivateFile(QStringLiteral("password"), bytes);
        return ReadDirectoryPassword(arguments);
    }
    if (where == QLatin1String("credential")) {
        WritePrivateFile(QLatin1String(CredentialName), bytes);
        // The guard unsets the variable on every way out of this block, so later rows using the
        // file or stdin source do not also see a credential folder.
        qputenv("CREDENTIALS_DIRECTORY", QFile::encodeName(dir_->path()));
        const auto unset = qScopeGuard([] { qunsetenv("CREDENTIALS_DIRECTORY"); });
        return ReadDirectoryPassword(arguments);
    }
    const QString path = WritePrivateFile(QStringLiteral("stdin"), bytes);
    // The real descriptor 0 is saved with dup and then replaced by the file with dup2. The extra
    // descriptor can be closed at once, because 0 now refers to the same open file.
    const int saved = ::dup(STDIN_FILENO);
    const int input = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (saved < 0 || input < 0 || ::dup2(input, STDIN_FILENO) < 0)
        qFatal("cannot replace standard input");
    ::close(input);
    // Without these calls, bytes stdio buffered from an earlier read, or an end-of-file flag set
    // by one, would reach this row's read.
    __fpurge(stdin);
    std::clearerr(stdin);
    // Runs after the reader returns or throws, and purges again so that bytes left from this file
    // never reach a later read of the real standard input.
    const auto restore = qScopeGuard([saved] {
        ::dup2(saved, STDIN_FILENO);
        ::close(saved);
        __fpurge(stdin);
        std::clearerr(stdin);
    });
    arguments.PasswordStdin = true;
    return ReadDirectoryPassword(arguments);
}

void TestPasswordSource::EveryByteChecked_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("password");  // null: refused

    struct Case {
        const char* name;
        QByteArray bytes;
        QString password;
    };
    // The first four rows are accepted. "only the first line" shows that an invalid byte after the
    // first line end is never looked at. Every other row holds an incomplete sequence, a stray
    // byte, an overlong form, an encoded surrogate or a code point beyond the range, and must be
    // refused.
    const QList<Case> cases = {
        {"UTF-8", "caf\xc3\xa9\n", QString::fromUtf8("caf\xc3\xa9")},
        {"UTF-8 outside the BMP, CR LF", "\xf0\x9f\x94\x91key\r\n", QString::fromUtf8("\xf0\x9f\x94\x91key")},
        {"no line end", "Sesame", QStringLiteral("Sesame")},
        {"only the first line", "first\nsecond\xff\n", QStringLiteral("first")},
        // The bad byte last: a decoder that keeps state waits for the rest.
        {"Latin-1, bad byte last", "caf\xe9", QString()},
        {"Latin-1, bad byte last, line end", "caf\xe9\n", QString()},
        {"Latin-1, bad byte last, CR LF", "caf\xe9\r\n", QString()},
        {"lead byte of four, two of its bytes", "key\xf0\x9f", QString()},
        {"Latin-1, bad byte inside", "S\xe9same\n", QString()},
        {"overlong slash", "a\xc0\xafz\n", QString()},
        {"surrogate", "a\xed\xa0\x80z\n", QString()},
        {"beyond U+10FFFF", "a\xf4\x90\x80\x80z\n", QString()},
        {"lone continuation byte", "\x80\n", QString()},
    };
    // Each of the 13 cases is run under each source, giving 39 rows named "source, case".
    for (const char* where : {"file", "stdin", "credential"}) {
        for (const Case& c : cases)
            QTest::addRow("%s, %s", where, c.name) << QString::fromLatin1(where) << c.bytes << c.password;
    }
}

void TestPasswordSource::EveryByteChecked()
{
    QFETCH(QString, where);
    QFETCH(QByteArray, bytes);
    QFETCH(QString, password);

    // A password returned for a row that expects a refusal fails the row and prints what would
    // have been sent. A VelmoraError thrown for a row that expects a password fails it too. Other
    // exception types are not caught here.
    try {
        const QString read = Read(where, bytes);
        QVERIFY2(!password.isNull(), qPrintable(QStringLiteral("sent: ") + read));
        QCOMPARE(read, password);
    } catch (const VelmoraError& error) {
        QVERIFY2(password.isNull(), qPrintable(error.Message()));
        // Checking the message keeps a refusal for some other reason, such as an unreadable file,
        // from passing as the UTF-8 check.
        QVERIFY2(error.Message().contains(QLatin1String("is not UTF-8 text; it was not sent.")),
                 qPrintable(error.Message()));
    }
}

QTEST_GUILESS_MAIN(TestPasswordSource)
#include "TestPasswordSource.moc"
