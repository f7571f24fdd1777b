#pragma once

#include "ZipArchive.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A small streaming XML pull parser for the UTF-8 parts of workbook files,
// fed in chunks as the part inflates, so a large worksheet never sits in
// memory whole. It checks well-formedness as far as a reader needs (matching
// tags, quoted attributes, known entities), resolves namespaces, and refuses
// a document type declaration (workbook parts have none; refusing it rules
// out entity expansion). Every failure is a VelmoraError naming the
// workbook, the part and the byte offset.
//
// It exists because a general-purpose parser spent most of a large sheet's
// reading time in features workbook parts never use.
class XmlPartReader {
public:
    enum Token { StartElement, EndElement, Characters, EndDocument };

    XmlPartReader(ZipArchive& archive, const QString& part);
    ~XmlPartReader();
    XmlPartReader(const XmlPartReader&) = delete;
    XmlPartReader& operator=(const XmlPartReader&) = delete;

    // The next token. A self-closing element gives StartElement, then
    // EndElement. Characters covers text and CDATA.
    Token Next();
    const QString& Part() const { return part_; }

    // Start or end element: its local name and namespace URI.
    QByteArrayView Name() const { return name_; }
    bool Is(QByteArrayView localName) const { return Same(name_, localName); }
    // Byte equality, length first (QByteArrayView's == orders the bytes).
    static bool Same(QByteArrayView a, QByteArrayView b)
    {
        return a.size() == b.size()
               && (a.isEmpty() || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size())) == 0);
    }
    QByteArrayView NamespaceUri() const;

    // Characters: the decoded text.
    QString Text() const;
    // Characters: appends the decoded text to out, as out += Text() does,
    // without a string of its own when the text needs no decoding beyond
    // UTF-8 (a buffer reused cell after cell then costs no allocation).
    void AppendText(QString& out) const;

    // Start element: its attributes (xmlns declarations excluded).
    int AttributeCount() const { return static_cast<int>(attributes_.size()); }
    QByteArrayView AttributeName(int index) const { return attributes_[static_cast<std::size_t>(index)].local; }
    QByteArrayView AttributeNamespace(int index) const;
    QString AttributeValue(int index) const;
    // The undecoded bytes of the attribute's value.
    QByteArrayView AttributeRaw(int index) const { return attributes_[static_cast<std::size_t>(index)].raw; }
    // The value of the attribute with this local name (and namespace, when
    // given; an unprefixed attribute has none); empty when absent.
    QString Attribute(QByteArrayView localName, QByteArrayView namespaceUri = {}) const;
    bool HasAttribute(QByteArrayView localName, QByteArrayView namespaceUri = {}) const;
    // The undecoded bytes of an unqualified attribute, for values that are
    // plain ASCII by definition (cell references, types, indexes).
    QByteArrayView RawAttribute(QByteArrayView localName) const;
    // Characters: the undecoded bytes (CDATA as it stands).
    QByteArrayView RawText() const { return text_; }
    bool RawTextIsCdata() const { return textIsCdata_; }

    // Inflates the rest of the part on a second thread while this one
    // parses, a bounded few chunks ahead. Only for a part read on its own:
    // nothing else may use the archive until this reader is gone. Damage and
    // limits found ahead are raised where the parser reaches them.
    void ReadAhead();

    // Skips the rest of the current start element, children included.
    void SkipElement();
    // The character data of the current start element and its descendants,
    // up to its end element.
    QString ElementText();

    // What a walk does with an element it meets (see WalkElement).
    enum class Walk {
        Descend,  // walk into its children with the same handlers
        Skip,     // pass over it, children included
        Done,     // the handler read it up to and including its end
        Stop,     // end the walk here (WalkDocument only; the rest of the part is still read, unparsed)
    };
    // Reads the rest of the current start element up to its end. For each
    // element inside it, onStart(depth) says what to do (depth 1 for a
    // child, 2 for a grandchild walked into, ...); onText(depth) gets the
    // character data of the element (depth 0) and of every element walked
    // into. One walker for every reader, so that no reader counts depths.
    template <typename OnStart, typename OnText>
    void WalkElement(OnStart&& onStart, OnText&& onText);
    template <typename OnStart>
    void WalkElement(OnStart&& onStart)
    {
        WalkElement(std::forward<OnStart>(onStart), [](int) {});
    }
    // The same over the whole document (the root element at depth 1),
    // character data left out; returns when the document ends or a
    // handler says Stop. Either way the part has then been inflated to its
    // end, so that its checksum was checked: a part damaged after what a
    // reader needs is refused as one damaged before it.
    template <typename OnStart>
    void WalkDocument(OnStart&& onStart);

    // Raises the VelmoraError for what the part holds at the current
    // position: "... in the part "<name>" at byte <n>, <reason>".
    [[noreturn]] void Fail(const QString& reason) const;
    [[noreturn]] void Malformed(const QString& reason) const;

private:
    struct Attribute_ {
        QByteArrayView prefix;
        QByteArrayView local;
        QByteArrayView raw;
    };
    struct Binding {
        std::string prefix;
        std::string uri;
        std::size_t depth;
    };

    enum class Markup { Tag, Passed, Cdata };
    void SkipByteOrderMark();
    Token EndOfInput();
    void InflateRest();
    bool ReadCharacters();
    Markup ReadMarkup();
    qsizetype EndOf(QByteArrayView closing, qsizetype skip, const QString& unterminated);
    qsizetype FindTagEnd();
    bool Fill();
    qsizetype Find(char c, qsizetype from);
    qsizetype FindSequence(QByteArrayView sequence, qsizetype from);
    void ParseStartTag(qsizetype end);
    bool ParseAttribute(QByteArrayView tag, qsizetype& k, bool& selfClosing);
    void AddAttribute(QByteArrayView name, QByteArrayView raw);
    void ParseEndTag(qsizetype end);
    QByteArrayView Resolve(QByteArrayView prefix, bool isAttribute) const;
    QString Decode(QByteArrayView raw, bool attribute) const;
    std::int64_t Offset() const { return consumed_ + pos_; }
    // The one walk behind WalkElement and WalkDocument.
    template <typename OnStart, typename OnText>
    void WalkTree(OnStart&& onStart, OnText&& onText, bool wholeDocument);

    ZipArchive& archive_;
    QString part_;
    std::unique_ptr<ZipArchive::Entry> entry_;
    class Inflater;
    std::unique_ptr<Inflater> inflater_;  // after entry_: stops before the entry closes
    QByteArray buffer_;
    qsizetype pos_ = 0;
    std::int64_t consumed_ = 0;  // bytes dropped from the front of buffer_
    bool eof_ = false;
    bool started_ = false;
    bool sawRoot_ = false;
    bool pendingEnd_ = false;  // a self-closing tag's end is due

    // The current token.
    QByteArrayView name_;
    QByteArrayView prefix_;
    QByteArrayView text_;
    bool textIsCdata_ = false;
    std::vector<Attribute_> attributes_;

    // Open elements (qualified names, for matching end tags) and namespace
    // declarations in scope.
    std::string openNames_;
    std::vector<std::size_t> openStarts_;
    std::string currentEndName_;
    std::vector<Binding> bindings_;
    // The prefixes resolved last, while the bindings in scope stay as they
    // are: a part declares its namespaces once, on its root, and then
    // resolves the same few prefixes for every element and attribute.
    struct Resolved {
        std::string prefix;
        QByteArrayView uri;
    };
    void ForgetResolved() const { resolvedCount_ = nextResolved_ = 0; }
    mutable std::array<Resolved, 4> resolved_;
    mutable std::size_t resolvedCount_ = 0;  // entries of resolved_ in use, filled in turn
    mutable std::size_t nextResolved_ = 0;
};

template <typename OnStart, typename OnText>
void XmlPartReader::WalkTree(OnStart&& onStart, OnText&& onText, bool wholeDocument)
{
    int depth = 0;  // elements walked into below the current one (or the document)
    for (;;) {
        switch (Next()) {
        case StartElement:
            switch (onStart(depth + 1)) {
            case Walk::Descend:
                ++depth;
                break;
            case Walk::Skip:
                SkipElement();
                break;
            case Walk::Done:
                break;
            case Walk::Stop:
                if (wholeDocument) {
                    InflateRest();
                    return;
                }
                break;
            }
            break;
        case EndElement:
            if (depth-- == 0 && !wholeDocument)
                return;
            break;
        case Characters:
            onText(depth);
            break;
        case EndDocument:
            if (wholeDocument)
                return;
            Malformed(QStringLiteral("the document ends inside an element"));
        }
    }
}

template <typename OnStart, typename OnText>
void XmlPartReader::WalkElement(OnStart&& onStart, OnText&& onText)
{
    WalkTree(std::forward<OnStart>(onStart), std::forward<OnText>(onText), false);
}

template <typename OnStart>
void XmlPartReader::WalkDocument(OnStart&& onStart)
{
    WalkTree(
        std::forward<OnStart>(onStart), [](int) {}, true);
}

// Decodes the "_xHHHH_" escapes that spreadsheet XML uses for characters
// XML cannot carry ("_x000D_" is a carriage return; "_x005F_" escapes "_").
QString DecodeOoxmlEscapes(const QString& text);
