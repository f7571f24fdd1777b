/*
 * Pulls XML tokens from one zip entry for the workbook readers: Next() returns start tags, end
 * tags, text and the end of the document from a sliding buffer that Fill tops up in kChunk pieces,
 * either straight from the entry or from the Inflater thread once ReadAhead has started it. Names,
 * prefixes, text and raw attribute values are views into that buffer, valid until the next token
 * is read. Namespace declarations are kept on a stack tagged with element depth and looked up
 * through a small ring cache. Text and attribute values go through Decode for line ends and entity
 * references, and DecodeOoxmlEscapes handles "_xHHHH_" escapes. Every error goes out through Fail,
 * with the part's name and byte offset.
 */
#include "XmlPartReader.h"

#include <QStringDecoder>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// The first n bytes, or the whole view when it is shorter; it keeps error messages and the byte
// order mark check within a fixed size.
QByteArrayView Head(QByteArrayView view, qsizetype n)
{
    return view.first(std::min(n, view.size()));
}

// Large reads keep the per-call cost of the zip layers small.
constexpr qsizetype kChunk = 1 << 18;
// Bound on the unconsumed bytes of one unfinished token (128 MiB); Fill refuses to read on past
// it, so a tag or text that never ends cannot grow the buffer without limit.
constexpr qsizetype kMaxToken = qsizetype(128) << 20;
// Bounds the stack of open elements that ParseStartTag checks before each push.
constexpr std::size_t kMaxDepth = 4096;
constexpr std::size_t kMaxAttributes = 4096;

// The "xml" prefix is bound to this URI without any declaration, and Resolve returns it before
// consulting the bindings.
const QByteArrayView kXmlNamespace("http://www.w3.org/XML/1998/namespace");

// Only the four XML blank characters; every other byte counts as part of a name or of text.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// A name runs until one of these, so in "<a/>" the name is "a" and the '/' then marks the tag as
// self-closing.
bool IsNameEnd(char c)
{
    return IsSpace(c) || c == '/' || c == '>' || c == '=';
}

// The bytes FindTagEnd stops at, as a table: one load per byte of a tag
// instead of four comparisons.
struct TagStops {
    // Zero-initialized, with the constructor setting four entries, so kTagStops is built at
    // compile time.
    bool stop[256] = {};
    constexpr TagStops()
    {
        for (const char c : {'>', '"', '\'', '<'})
            stop[static_cast<unsigned char>(c)] = true;
    }
};
constexpr TagStops kTagStops;

// Position of the prefix colon in a qualified name, or -1. memchr: the
// generic view search costs more than the rest of a short tag's parsing.
qsizetype ColonIn(QByteArrayView name)
{
    // An empty view may carry a null data pointer, so memchr is called only on a non-empty name.
    // For "x:row" the result is 1.
    const void* hit = name.isEmpty() ? nullptr : std::memchr(name.data(), ':', static_cast<std::size_t>(name.size()));
    return hit ? static_cast<const char*>(hit) - name.data() : -1;
}

}  // namespace

// The read-ahead thread: fills blocks from the entry while the parser
// empties earlier ones. At most kDepth blocks wait, so memory stays bounded.
class XmlPartReader::Inflater {
public:
    // The thread starts here and reads the entry at once, so nothing else may read that entry
    // until the destructor has joined.
    explicit Inflater(ZipArchive::Entry& entry)
        : entry_(entry),
          thread_([this] { Run(); })
    {
    }
    ~Inflater()
    {
        {
            // stop_ is set under the lock so the wait predicate in Run sees it. If Run is inside
            // entry_.Read, join waits for that read to finish and for the next wait to return.
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // As ZipArchive::Entry::Read, including its exceptions.
    std::int64_t Read(char* data, std::int64_t size)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Blocks already queued are served before an error is rethrown, so the bytes read before a
        // failure still reach the parser in order.
        changed_.wait(lock, [this] { return !full_.empty() || done_; });
        if (full_.empty()) {
            if (error_)
                std::rethrow_exception(error_);
            return 0;
        }
        Block& block = full_.front();
        // A block may be handed out over several calls: with 262100 of its 262144 bytes taken and
        // size 100, n is 44, and the rest of the request comes from the next block.
        const std::int64_t n = std::min(size, block.size - offset_);
        std::memcpy(data, block.data.get() + offset_, static_cast<std::size_t>(n));
        offset_ += n;
        if (offset_ == block.size) {
            // The emptied block goes to spare_ so Run reuses its allocation. The notify wakes Run,
            // which may be waiting for full_ to fall below kDepth.
            spare_.push_back(std::move(block));
            full_.pop_front();
            offset_ = 0;
            lock.unlock();
            changed_.notify_all();
        }
        return n;
    }

private:
    struct Block {
        std::unique_ptr<char[]> data;
        std::int64_t size = 0;
    };
    // Four full 256 KiB blocks at most wait in full_, with a fifth possibly being filled by Run.
    static constexpr std::size_t kDepth = 4;

    void Run()
    {
        try {
            for (;;) {
                Block block;
                {
                    std::unique_lock<std::mutex> lock(mutex_);
                    // The lock is held only to take a block; entry_.Read runs unlocked, so the
                    // parser can copy from queued blocks meanwhile.
                    changed_.wait(lock, [this] { return stop_ || full_.size() < kDepth; });
                    if (stop_)
                        return;
                    if (!spare_.empty()) {
                        block = std::move(spare_.back());
                        spare_.pop_back();
                    }
                }
                if (!block.data)
                    block.data.reset(new char[kChunk]);
                block.size = entry_.Read(block.data.get(), kChunk);
                // A read of 0 bytes marks the end of the entry, as it does in Fill.
                const bool end = block.size == 0;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    // The empty block is not queued; done_ makes Read return 0 once full_ has
                    // drained.
                    if (end)
                        done_ = true;
                    else
                        full_.push_back(std::move(block));
                }
                changed_.notify_all();
                if (end)
                    return;
            }
        } catch (...) {
            {
                // The exception cannot leave the thread function, so it is stored for Read to
                // rethrow on the parser's thread.
                std::lock_guard<std::mutex> lock(mutex_);
                error_ = std::current_exception();
                done_ = true;
            }
            changed_.notify_all();
        }
    }

    ZipArchive::Entry& entry_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Block> full_;
    std::vector<Block> spare_;
    std::int64_t offset_ = 0;  // into full_.front()
    bool done_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
    std::thread thread_;  // last: starts once the rest is set up
};

void XmlPartReader::ReadAhead()
{
    // A second call keeps the running thread, and once the entry is exhausted there is nothing
    // left to read ahead.
    if (inflater_ || eof_)
        return;
    try {
        // std::thread throws std::system_error when it cannot start a thread; inflater_ then stays
        // null and Fill reads the entry directly.
        inflater_ = std::make_unique<Inflater>(*entry_);
    } catch (const std::system_error&) {
        // No thread to be had: the part is inflated on this one as it is read.
    }
}

XmlPartReader::XmlPartReader(ZipArchive& archive, const QString& part)
    : archive_(archive),
      part_(part),
      entry_(archive.OpenEntry(part))
{
    // Error messages name the part as the opened entry reports it, not as the caller spelled it.
    part_ = entry_->Name();
}

XmlPartReader::~XmlPartReader() = default;

void XmlPartReader::Fail(const QString& reason) const
{
    // consumed_ counts the bytes dropped by compaction, so consumed_ + pos_ is the offset within
    // the whole inflated part.
    archive_.Fail(QStringLiteral("in the part \"%1\" at byte %2, %3")
                      .arg(part_)
                      .arg(static_cast<qint64>(consumed_ + pos_))
                      .arg(reason));
}

void XmlPartReader::Malformed(const QString& reason) const
{
    Fail(QStringLiteral("the XML is damaged: %1").arg(reason));
}

// Appends the next chunk of the part; drops what earlier tokens consumed.
// Invalidates the views of the current token, so it runs only while a new
// token is being read.
bool XmlPartReader::Fill()
{
    // eof_ is sticky: after the first read of 0 bytes the entry is never read again.
    if (eof_)
        return false;
    // Every byte from pos_ on belongs to the one token still being read, so this measures that
    // token.
    if (buffer_.size() - pos_ > kMaxToken)
        Fail(QStringLiteral("a single text or tag longer than %1 bytes").arg(kMaxToken));
    // Compact in place and grow only when one token outgrows the buffer, so
    // the buffer's memory is allocated once, not per chunk.
    if (pos_ > 0) {
        // For example, with pos_ 200000 and 262144 bytes buffered, the last 62144 bytes move to
        // the front, consumed_ grows by 200000 and pos_ becomes 0.
        const qsizetype left = buffer_.size() - pos_;
        std::memmove(buffer_.data(), buffer_.constData() + pos_, static_cast<std::size_t>(left));
        buffer_.truncate(left);
        consumed_ += pos_;
        pos_ = 0;
    }
    const qsizetype old = buffer_.size();
    if (buffer_.capacity() < old + kChunk)
        buffer_.reserve(std::max(2 * buffer_.capacity(), old + kChunk));
    // The read writes straight into the buffer's own storage, and the truncate then trims it to
    // the bytes that actually arrived.
    buffer_.resize(old + kChunk);
    const std::int64_t n =
        inflater_ ? inflater_->Read(buffer_.data() + old, kChunk) : entry_->Read(buffer_.data() + old, kChunk);
    buffer_.truncate(old + static_cast<qsizetype>(n));
    if (n == 0)
        eof_ = true;
    return n > 0;
}

// libzip compares an entry's CRC only once its last byte is inflated.
void XmlPartReader::InflateRest()
{
    // Reads and discards the rest of the part one chunk at a time, so the entry reaches its end
    // and a damaged tail is reported even when the parser stopped early. The buffer is cleared, so
    // no token view stays usable afterwards.
    buffer_.resize(kChunk);
    pos_ = 0;
    while (!eof_) {
        const std::int64_t n =
            inflater_ ? inflater_->Read(buffer_.data(), kChunk) : entry_->Read(buffer_.data(), kChunk);
        // consumed_ keeps counting, so a failure during this read reports a correct offset.
        consumed_ += n;
        eof_ = n == 0;
    }
    buffer_.clear();
}

// Index in buffer_ of the first c at or after from, reading more as needed; -1 at the end of the
// part. Positions are kept relative to pos_ because Fill moves pos_ to 0.
qsizetype XmlPartReader::Find(char c, qsizetype from)
{
    for (;;) {
        const void* hit = std::memchr(buffer_.constData() + from, c, static_cast<std::size_t>(buffer_.size() - from));
        if (hit)
            return static_cast<const char*>(hit) - buffer_.constData();
        const qsizetype offset = from - pos_;
        const qsizetype scanned = buffer_.size() - pos_;
        if (!Fill())
            return -1;
        // The search resumes after the bytes already scanned: with pos_ 1000, from 1200 and 5000
        // bytes buffered, it goes on at 4000 once compaction has moved pos_ to 0.
        from = std::max(offset, scanned) + pos_;
    }
}

qsizetype XmlPartReader::FindSequence(QByteArrayView sequence, qsizetype from)
{
    for (;;) {
        const qsizetype hit = QByteArrayView(buffer_).indexOf(sequence, from);
        if (hit >= 0)
            return hit;
        const qsizetype offset = from - pos_;
        // A match may straddle the old end, so the last sequence.size() - 1 bytes are scanned
        // again; for "]]>" that is 2 bytes.
        const qsizetype scanned = std::max<qsizetype>(offset, buffer_.size() - pos_ - sequence.size() + 1);
        if (!Fill())
            return -1;
        from = scanned + pos_;
    }
}

XmlPartReader::Token XmlPartReader::Next()
{
    // A self-closing tag was reported as a start tag; its end comes here without reading input,
    // dropping its name from the open stack.
    if (pendingEnd_) {
        pendingEnd_ = false;
        openNames_.resize(openStarts_.back());
        openStarts_.pop_back();
        return EndElement;
    }
    // A binding's depth is the level of the element that declared it. It is dropped only once that
    // element has closed, and lazily on the next call, so namespace lookups for the end tag just
    // returned still see it.
    while (!bindings_.empty() && bindings_.back().depth > openStarts_.size()) {
        bindings_.pop_back();
        ForgetResolved();
    }
    // Attributes belong only to the latest start tag.
    attributes_.clear();
    if (!started_)
        SkipByteOrderMark();
    for (;;) {
        if (pos_ >= buffer_.size() && !Fill())
            return EndOfInput();
        if (buffer_.constData()[pos_] != '<') {
            // false means blanks outside the document element were passed over, so the loop reads
            // on.
            if (ReadCharacters())
                return Characters;
            continue;
        }
        switch (ReadMarkup()) {
        case Markup::Passed:
            continue;
        case Markup::Cdata:
            return Characters;
        case Markup::Tag:
            break;
        }
        const qsizetype end = FindTagEnd();
        // FindTagEnd may have compacted the buffer, but it keeps pos_ on the '<', so the byte
        // after it still tells an end tag from a start tag.
        if (buffer_.constData()[pos_ + 1] == '/') {
            ParseEndTag(end);
            return EndElement;
        }
        ParseStartTag(end);
        return StartElement;
    }
}

// A part starts with an optional UTF-8 byte order mark; other encodings
// are refused.
void XmlPartReader::SkipByteOrderMark()
{
    started_ = true;
    // Four bytes are enough to tell the encodings apart, unless the part is shorter than that.
    while (buffer_.size() - pos_ < 4 && Fill()) {
    }
    const QByteArrayView head = Head(QByteArrayView(buffer_).sliced(pos_), 4);
    // UTF-16 byte order marks, or a zero among the first two bytes (as "<" encoded in UTF-16 or
    // UTF-32 gives), are refused.
    if (head.startsWith("\xEF\xBB\xBF"))
        pos_ += 3;
    else if (head.startsWith("\xFF\xFE") || head.startsWith("\xFE\xFF")
             || (head.size() >= 2 && (head[0] == 0 || head[1] == 0)))
        Fail(QStringLiteral("the XML is not UTF-8 encoded"));
}

XmlPartReader::Token XmlPartReader::EndOfInput()
{
    // Reached at the end of the part: elements still open, or no element at all, make the document
    // malformed.
    if (!openStarts_.empty())
        Malformed(QStringLiteral("the document ends inside an element"));
    if (!sawRoot_)
        Malformed(QStringLiteral("the document has no element"));
    return EndDocument;
}

// Text up to the next '<'. Blanks outside the document element are passed
// over (false); anything else there is an error.
bool XmlPartReader::ReadCharacters()
{
    const qsizetype lt = Find('<', pos_);
    // Without another '<' the text runs to the end of the part, and the next call then reports the
    // elements still open.
    const qsizetype end = lt < 0 ? buffer_.size() : lt;
    text_ = QByteArrayView(buffer_).sliced(pos_, end - pos_);
    textIsCdata_ = false;
    pos_ = end;
    // Inside an element every text is returned, blanks included.
    if (!openStarts_.empty())
        return true;
    for (char c : text_) {
        if (!IsSpace(c))
            Malformed(QStringLiteral("text outside the document element"));
    }
    return false;
}

// Markup other than a tag at pos_: declarations and comments are passed
// over, CDATA becomes the current text, a document type is refused.
XmlPartReader::Markup XmlPartReader::ReadMarkup()
{
    // Two bytes tell a tag from '<?' or '<!'.
    while (buffer_.size() - pos_ < 2 && Fill()) {
    }
    // A lone '<' at the end of the part is treated as a tag, which FindTagEnd then reports as
    // unended.
    const char second = pos_ + 1 < buffer_.size() ? buffer_.constData()[pos_ + 1] : '\0';
    if (second != '?' && second != '!')
        return Markup::Tag;
    // Nine bytes is the length of "<![CDATA[", so every prefix test below sees all the bytes it
    // compares.
    while (buffer_.size() - pos_ < 9 && Fill()) {
    }
    const QByteArrayView rest = QByteArrayView(buffer_).sliced(pos_);
    if (rest.startsWith("<?")) {
        pos_ = EndOf("?>", 2, QStringLiteral("a processing instruction does not end"));
        return Markup::Passed;
    }
    if (rest.startsWith("<!--")) {
        // The search starts past "<!--", so in "<!-->" the "-->" overlapping the opening is not
        // taken as its end.
        pos_ = EndOf("-->", 4, QStringLiteral("a comment does not end"));
        return Markup::Passed;
    }
    if (rest.startsWith("<![CDATA[")) {
        if (openStarts_.empty())
            Malformed(QStringLiteral("character data outside the document element"));
        // Reading on may move the buffer: the section starts where pos_ is
        // once the end is found.
        const qsizetype end = EndOf("]]>", 9, QStringLiteral("a CDATA section does not end"));
        // With "<![CDATA[ab]]>" at pos_ 0, end is 14 and the text is bytes 9 to 10, "ab".
        text_ = QByteArrayView(buffer_).sliced(pos_ + 9, end - 3 - (pos_ + 9));
        pos_ = end;
        textIsCdata_ = true;
        return Markup::Cdata;
    }
    // Without a document type no entity can be declared, which is why Decode knows only the
    // predefined ones.
    if (rest.startsWith("<!DOCTYPE") || rest.startsWith("<!doctype"))
        Fail(QStringLiteral("the XML holds a document type declaration, which workbook parts never have"));
    Malformed(QStringLiteral("unexpected markup declaration"));
}

// The position just past the closing sequence of the markup at pos_,
// searched from `skip` bytes in.
qsizetype XmlPartReader::EndOf(QByteArrayView closing, qsizetype skip, const QString& unterminated)
{
    // The result is the position just past the closing sequence, where the next token begins.
    const qsizetype end = FindSequence(closing, pos_ + skip);
    if (end < 0)
        Malformed(unterminated);
    return end + closing.size();
}

// The '>' that ends the tag at pos_, found outside quoted attribute values
// by jumping over each value with memchr.
qsizetype XmlPartReader::FindTagEnd()
{
    // Starts past the '<'. A search that stops at a quote jumps to the matching quote, so '>'
    // inside an attribute value such as a="x>y" does not end the tag.
    qsizetype i = pos_ + 1;
    for (;;) {
        const char* base = buffer_.constData();
        const qsizetype n = buffer_.size();
        qsizetype j = i;
        while (j < n && !kTagStops.stop[static_cast<unsigned char>(base[j])])
            ++j;
        if (j < n && base[j] == '>')
            return j;
        if (j < n && base[j] == '<')
            Malformed(QStringLiteral("'<' inside a tag"));
        if (j < n) {
            // The closing quote must be of the same kind as the one that opened the value.
            const void* close = std::memchr(base + j + 1, base[j], static_cast<std::size_t>(n - j - 1));
            if (close) {
                i = static_cast<const char*>(close) - base + 1;
                continue;
            }
        }
        // The tag goes on past the buffer: read more and look again from
        // the start of the unfinished part.
        const qsizetype offset = (j < n ? j : n) - pos_;
        if (!Fill())
            Malformed(QStringLiteral("a tag does not end"));
        i = pos_ + offset;
    }
}

void XmlPartReader::ParseStartTag(qsizetype end)
{
    // The tag's bytes exclude '<' and '>'; pos_ moves past '>' at once, and the views stay valid
    // until the next Fill.
    const QByteArrayView tag = QByteArrayView(buffer_).sliced(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    // An empty stack after some element has been seen means the document element already closed.
    if (openStarts_.empty() && sawRoot_)
        Malformed(QStringLiteral("a second document element"));
    sawRoot_ = true;
    qsizetype k = 0;
    while (k < tag.size() && !IsNameEnd(tag[k]))
        ++k;
    const QByteArrayView qname = tag.first(k);
    if (qname.isEmpty())
        Malformed(QStringLiteral("an element without a name"));
    if (openStarts_.size() >= kMaxDepth)
        Fail(QStringLiteral("elements nested deeper than %1 levels").arg(kMaxDepth));
    bool selfClosing = false;
    // Attributes are parsed before the element is pushed, so AddAttribute gives each binding the
    // depth openStarts_.size() + 1, the level of the element about to open.
    while (ParseAttribute(tag, k, selfClosing)) {
    }
    const qsizetype colon = ColonIn(qname);
    prefix_ = colon < 0 ? QByteArrayView() : qname.first(colon);
    name_ = colon < 0 ? qname : qname.sliced(colon + 1);
    // openNames_ holds the open elements' qualified names back to back, and openStarts_ holds
    // where each begins; an end tag is matched against the last one.
    openStarts_.push_back(openNames_.size());
    openNames_.append(qname.data(), static_cast<std::size_t>(qname.size()));
    if (selfClosing)
        pendingEnd_ = true;
}

// The attribute of the start tag at k, if any: an attribute (or a
// namespace declaration, bound for the element about to open) is read and
// true returned; at the tag's end ("/" marking it self-closing), false.
bool XmlPartReader::ParseAttribute(QByteArrayView tag, qsizetype& k, bool& selfClosing)
{
    while (k < tag.size() && IsSpace(tag[k]))
        ++k;
    if (k >= tag.size())
        return false;
    if (tag[k] == '/') {
        // '/' is allowed only as the tag's last byte.
        if (k + 1 != tag.size())
            Malformed(QStringLiteral("'/' inside a tag"));
        selfClosing = true;
        return false;
    }
    const qsizetype nameStart = k;
    while (k < tag.size() && !IsNameEnd(tag[k]))
        ++k;
    const QByteArrayView name = tag.sliced(nameStart, k - nameStart);
    while (k < tag.size() && IsSpace(tag[k]))
        ++k;
    // Every attribute must have the form name = value, with blanks allowed around '='.
    if (name.isEmpty() || k >= tag.size() || tag[k] != '=')
        Malformed(QStringLiteral("an attribute without a value"));
    ++k;
    while (k < tag.size() && IsSpace(tag[k]))
        ++k;
    if (k >= tag.size() || (tag[k] != '"' && tag[k] != '\''))
        Malformed(QStringLiteral("an attribute value without quotes"));
    const char quote = tag[k];
    const qsizetype valueStart = ++k;
    const void* close = std::memchr(tag.data() + k, quote, static_cast<std::size_t>(tag.size() - k));
    if (!close)
        Malformed(QStringLiteral("an attribute value does not end"));
    k = static_cast<const char*>(close) - tag.data();
    const QByteArrayView raw = tag.sliced(valueStart, k - valueStart);
    ++k;
    // After the closing quote comes a blank, the self-closing '/', or the end of the tag.
    if (k < tag.size() && !IsSpace(tag[k]) && tag[k] != '/')
        Malformed(QStringLiteral("attributes not separated by blanks"));
    AddAttribute(name, raw);
    return true;
}

void XmlPartReader::AddAttribute(QByteArrayView name, QByteArrayView raw)
{
    // "xmlns" declares the default namespace (empty prefix) and "xmlns:p" declares p; neither is
    // kept among the attributes. The URI is decoded as an attribute value.
    if (name.size() >= 5 && name[0] == 'x' && std::memcmp(name.data(), "xmlns", 5) == 0
        && (name.size() == 5 || name[5] == ':')) {
        const QByteArrayView prefix = name.size() == 5 ? QByteArrayView() : name.sliced(6);
        // The new binding may shadow a prefix already in the cache.
        ForgetResolved();
        bindings_.push_back(Binding{std::string(prefix.data(), static_cast<std::size_t>(prefix.size())),
                                    Decode(raw, true).toStdString(), openStarts_.size() + 1});
        return;
    }
    if (attributes_.size() >= kMaxAttributes)
        Fail(QStringLiteral("more than %1 attributes on one element").arg(kMaxAttributes));
    const qsizetype colon = ColonIn(name);
    attributes_.push_back(
        Attribute_{colon < 0 ? QByteArrayView() : name.first(colon), colon < 0 ? name : name.sliced(colon + 1), raw});
}

void XmlPartReader::ParseEndTag(qsizetype end)
{
    // The name follows "</"; trailing blanks are allowed, as in "</a >".
    QByteArrayView qname = QByteArrayView(buffer_).sliced(pos_ + 2, end - pos_ - 2);
    pos_ = end + 1;
    while (!qname.isEmpty() && IsSpace(qname.back()))
        qname.chop(1);
    if (openStarts_.empty())
        Malformed(QStringLiteral("an end tag without a start tag"));
    const std::size_t start = openStarts_.back();
    const QByteArrayView open(openNames_.data() + start, static_cast<qsizetype>(openNames_.size() - start));
    // Qualified names are compared byte for byte, prefix included.
    if (!Same(open, qname)) {
        Malformed(QStringLiteral("the end tag </%1> closes <%2>")
                      .arg(QString::fromUtf8(Head(qname, 64)), QString::fromUtf8(Head(open, 64))));
    }
    const qsizetype colon = ColonIn(qname);
    prefix_ = colon < 0 ? QByteArrayView() : qname.first(colon);
    name_ = colon < 0 ? qname : qname.sliced(colon + 1);
    openStarts_.pop_back();
    openNames_.resize(start);
}

// An unprefixed attribute has no namespace, while an unprefixed element takes the default one. The
// ring cache is checked first, then the bindings from the innermost outwards; an unbound prefix
// resolves to an empty view, which is cached too. AddAttribute and Next call ForgetResolved
// whenever they push or pop a binding.
QByteArrayView XmlPartReader::Resolve(QByteArrayView prefix, bool isAttribute) const
{
    if (prefix.isEmpty() && isAttribute)
        return {};
    if (Same(prefix, "xml"))
        return kXmlNamespace;
    for (std::size_t i = 0; i < resolvedCount_; ++i) {
        const Resolved& entry = resolved_[i];
        if (Same(QByteArrayView(entry.prefix.data(), static_cast<qsizetype>(entry.prefix.size())), prefix))
            return entry.uri;
    }
    QByteArrayView uri;
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
        if (Same(QByteArrayView(it->prefix.data(), static_cast<qsizetype>(it->prefix.size())), prefix)) {
            uri = QByteArrayView(it->uri.data(), static_cast<qsizetype>(it->uri.size()));
            break;
        }
    }
    Resolved& entry = resolved_[nextResolved_];
    entry.prefix.assign(prefix.data(), static_cast<std::size_t>(prefix.size()));
    entry.uri = uri;
    nextResolved_ = (nextResolved_ + 1) % resolved_.size();
    // resolvedCount_ grows with nextResolved_ until the ring wraps to 0, then stays at the ring's
    // full size.
    resolvedCount_ = std::max(resolvedCount_, nextResolved_ == 0 ? resolved_.size() : nextResolved_);
    return uri;
}

QByteArrayView XmlPartReader::NamespaceUri() const
{
    return Resolve(prefix_, false);
}

QByteArrayView XmlPartReader::AttributeNamespace(int index) const
{
    return Resolve(attributes_[static_cast<std::size_t>(index)].prefix, true);
}

QString XmlPartReader::AttributeValue(int index) const
{
    return Decode(attributes_[static_cast<std::size_t>(index)].raw, true);
}

QString XmlPartReader::Attribute(QByteArrayView localName, QByteArrayView namespaceUri) const
{
    for (const Attribute_& attribute : attributes_) {
        // Unprefixed attributes resolve to an empty namespace, so an empty namespaceUri finds
        // them. With no match the result is a null QString.
        if (Same(attribute.local, localName) && Same(Resolve(attribute.prefix, true), namespaceUri))
            return Decode(attribute.raw, true);
    }
    return {};
}

bool XmlPartReader::HasAttribute(QByteArrayView localName, QByteArrayView namespaceUri) const
{
    for (const Attribute_& attribute : attributes_) {
        if (Same(attribute.local, localName) && Same(Resolve(attribute.prefix, true), namespaceUri))
            return true;
    }
    return false;
}

// The bytes as written, with no decoding or allocation; only unprefixed attributes match, and
// entity references stay undecoded.
QByteArrayView XmlPartReader::RawAttribute(QByteArrayView localName) const
{
    for (const Attribute_& attribute : attributes_) {
        if (Same(attribute.local, localName) && attribute.prefix.isEmpty())
            return attribute.raw;
    }
    return {};
}

QString XmlPartReader::Text() const
{
    // CDATA is not entity-decoded, but its line ends are normalized: "a\r\nb\rc" becomes
    // "a\nb\nc".
    if (textIsCdata_) {
        QString text = QString::fromUtf8(text_);
        if (text.contains(u'\r')) {
            text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
            text.replace(u'\r', u'\n');
        }
        return text;
    }
    return Decode(text_, false);
}

void XmlPartReader::AppendText(QString& out) const
{
    const qsizetype size = text_.size();
    if (size == 0)
        return;
    // Text needing entity decoding, line-end normalization or CDATA handling goes the slow way.
    if (textIsCdata_ || std::memchr(text_.data(), '&', static_cast<std::size_t>(size))
        || std::memchr(text_.data(), '\r', static_cast<std::size_t>(size))) {
        out += Text();
        return;
    }
    const qsizetype old = out.size();
    out.resize(old + size);  // UTF-16 never takes more units than UTF-8 takes bytes
    QChar* target = out.data() + old;
    qsizetype i = 0;
    // An all-ASCII text is copied byte for byte, one QChar per byte, and is done.
    while (i < size && static_cast<unsigned char>(text_[i]) < 0x80) {
        target[i] = QLatin1Char(text_[i]);
        ++i;
    }
    if (i == size)
        return;
    // Decoded whole, as QString::fromUtf8 decodes it (a leading byte order
    // mark dropped, damaged sequences replaced).
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder writes from target over the ASCII already copied; the truncate then drops the
    // unused units: two bytes for "é" give one unit.
    const QChar* end = decoder.appendToBuffer(target, text_);
    out.truncate(end - out.constData());
}

// Line ends become "\n" as in any XML parser (and, in attribute values,
// blanks); then character and the five predefined entity references are
// replaced. Anything else is an error, as no document type may declare more.
QString XmlPartReader::Decode(QByteArrayView raw, bool attribute) const
{
    // Text needing no change is converted directly, with no intermediate copy.
    bool plain = true;
    for (const char c : raw) {
        // In attribute values, '\n' and '\t' also become blanks, so they need the slow path too.
        if (c == '&' || c == '\r' || (attribute && (c == '\n' || c == '\t'))) {
            plain = false;
            break;
        }
    }
    if (plain)
        return QString::fromUtf8(raw);
    QByteArray out;
    out.reserve(raw.size());
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\r' || c == '\n' || c == '\t') {
            // "\r\n" counts as one line end: "a\r\nb" becomes "a\nb" in text and "a b" in an
            // attribute value.
            if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n')
                ++i;
            out.append(attribute ? ' ' : c == '\t' ? '\t' : '\n');
            continue;
        }
        if (c != '&') {
            out.append(c);
            continue;
        }
        const qsizetype semicolon = raw.indexOf(';', i + 1);
        // The ';' must come within 12 bytes of the '&', which limits a reference's name to 11
        // bytes.
        if (semicolon < 0 || semicolon - i > 12)
            Malformed(QStringLiteral("an unterminated entity reference"));
        const QByteArrayView entity = raw.sliced(i + 1, semicolon - i - 1);
        i = semicolon;
        if (entity == "lt") {
            out.append('<');
        } else if (entity == "gt") {
            out.append('>');
        } else if (entity == "amp") {
            out.append('&');
        } else if (entity == "quot") {
            out.append('"');
        } else if (entity == "apos") {
            out.append('\'');
        } else if (entity.startsWith('#')) {
            bool ok = false;
            // "&#x41;" and "&#65;" both give 0x41. An empty number such as "&#x;" fails to
            // convert.
            const uint code = entity.startsWith("#x") || entity.startsWith("#X")
                                  ? QByteArray(entity.sliced(2).data(), entity.size() - 2).toUInt(&ok, 16)
                                  : QByteArray(entity.sliced(1).data(), entity.size() - 1).toUInt(&ok, 10);
            // Zero, values beyond U+10FFFF and surrogate code points are not characters.
            if (!ok || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
                Malformed(QStringLiteral("an invalid character reference &%1;").arg(QString::fromUtf8(entity)));
            const char32_t ucs4 = code;
            // The character is appended as UTF-8, so out stays UTF-8 throughout and is converted
            // once at the end.
            out.append(QString::fromUcs4(&ucs4, 1).toUtf8());
        } else {
            Malformed(QStringLiteral("the undeclared entity &%1;").arg(QString::fromUtf8(Head(entity, 12))));
        }
    }
    return QString::fromUtf8(out);
}

void XmlPartReader::SkipElement()
{
    // Called just after a start tag, it consumes through the matching end tag. For a self-closing
    // tag, pendingEnd_ makes the next token that end.
    int depth = 1;
    while (depth > 0) {
        switch (Next()) {
        case StartElement:
            ++depth;
            break;
        case EndElement:
            --depth;
            break;
        case EndDocument:
            Malformed(QStringLiteral("the document ends inside an element"));
        case Characters:
            break;
        }
    }
}

QString XmlPartReader::ElementText()
{
    QString text;
    // Each nested start tag is descended into and each text token appended, so the text of all
    // descendants is joined in document order.
    WalkElement([](int) { return Walk::Descend; }, [&](int) { text += Text(); });
    return text;
}

namespace {

int HexValue(QChar c)
{
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9')
        return u - u'0';
    if (u >= u'a' && u <= u'f')
        return u - u'a' + 10;
    if (u >= u'A' && u <= u'F')
        return u - u'A' + 10;
    // -1 marks a character that is not a hex digit.
    return -1;
}

}  // namespace

QString DecodeOoxmlEscapes(const QString& text)
{
    bool escaped = false;
    // A first pass returns the text as it is unless some '_' is followed by 'x', so most strings
    // cost no copy.
    for (qsizetype i = text.indexOf(u'_'); i >= 0 && i + 1 < text.size(); i = text.indexOf(u'_', i + 1)) {
        if (text[i + 1] == u'x') {
            escaped = true;
            break;
        }
    }
    if (!escaped)
        return text;
    QString out;
    out.reserve(text.size());
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n;) {
        // An escape takes exactly seven characters: "_x0041_" gives "A". Non-hex forms such as
        // "_xZZZZ_" are copied unchanged.
        if (text[i] == u'_' && i + 6 < n && text[i + 1] == u'x' && text[i + 6] == u'_') {
            int value = 0;
            bool hex = true;
            for (int k = 2; k < 6; ++k) {
                const int digit = HexValue(text[i + k]);
                if (digit < 0) {
                    hex = false;
                    break;
                }
                value = value * 16 + digit;
            }
            if (hex) {
                // Four hex digits give at most 0xFFFF, a single UTF-16 unit.
                out += QChar(static_cast<char16_t>(value));
                i += 7;
                continue;
            }
        }
        out += text[i];
        ++i;
    }
    return out;
}
