// The content of an image file as the parsers read it: bytes in memory or a
// file read as it is parsed, its text lines, and whether it is text.
#include "image/image_parse.h"

#include <algorithm>
#include <cstring>

namespace shfw::image_detail {

namespace {

constexpr std::size_t file_piece = 1 << 16;
constexpr std::size_t least_piece = 4;

constexpr std::uint8_t bom[3] = {0xEF, 0xBB, 0xBF};

bool starts_with_bom(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 3 && std::equal(bom, bom + 3, bytes.begin());
}

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Whether bytes are text, as is_text says, fed a piece at a time.
class TextCheck {
public:
    // False once the bytes so far cannot be text.
    bool feed(std::span<const std::uint8_t> bytes) {
        for (std::size_t i = 0; i < bytes.size() && text_; ++i) {
            const std::uint8_t c = bytes[i];
            if (follow_ > 0) {
                text_ = (c & 0xC0) == 0x80;
                --follow_;
                continue;
            }
            if ((c >= 0x20 && c < 0x7F) || c == '\t' || c == '\n' || c == '\r') {
                continue;
            }
            follow_ = c >= 0xC2 && c <= 0xDF   ? 1
                      : c >= 0xE0 && c <= 0xEF ? 2
                      : c >= 0xF0 && c <= 0xF4 ? 3
                                               : 0;
            text_ = follow_ != 0;
        }
        return text_;
    }
    // The answer for all the bytes fed: a sequence cut off by the end is
    // no text.
    bool text() const { return text_ && follow_ == 0; }

private:
    bool text_ = true;
    std::size_t follow_ = 0;
};

} // namespace

MemoryContent::MemoryContent(std::span<const std::uint8_t> bytes, std::size_t piece)
    : bytes_(bytes), piece_(std::max(piece, least_piece)) {}

std::span<const std::uint8_t> MemoryContent::next() {
    const std::size_t n = std::min(piece_, bytes_.size() - at_);
    const std::span<const std::uint8_t> piece = bytes_.subspan(at_, n);
    at_ += n;
    return piece;
}

bool MemoryContent::read_at(std::uint64_t offset, std::span<std::uint8_t> into) {
    if (offset > bytes_.size() || into.size() > bytes_.size() - offset) {
        return false;
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
    return true;
}

FileContent::FileContent(std::FILE *file, std::uint64_t limit)
    : file_(file), limit_(limit), buffer_(file_piece) {}

void FileContent::rewind() {
    at_ = 0;
    seek_ = true;
}

std::span<const std::uint8_t> FileContent::next() {
    if (failed_ || at_ > limit_) {
        return {};
    }
    // An offset of at most 16 MiB and a piece: long holds it everywhere.
    if (seek_ && std::fseek(file_, static_cast<long>(at_), SEEK_SET) != 0) {
        failed_ = true;
        return {};
    }
    seek_ = false;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), limit_ + 1 - at_));
    const std::size_t got = std::fread(buffer_.data(), 1, want, file_);
    if (std::ferror(file_) != 0) {
        failed_ = true;
        return {};
    }
    at_ += got;
    if (at_ > limit_) {
        over_limit_ = true;
        size_ = at_;
    } else if (got < want) {
        size_ = at_;
    }
    return {buffer_.data(), got};
}

bool FileContent::read_at(std::uint64_t offset, std::span<std::uint8_t> into) {
    seek_ = true;
    if (failed_) {
        return false;
    }
    if (std::fseek(file_, static_cast<long>(offset), SEEK_SET) != 0 ||
        std::fread(into.data(), 1, into.size(), file_) != into.size()) {
        // The size the parser checked against was read a moment ago: a
        // file that ends sooner now has changed under it.
        failed_ = true;
        return false;
    }
    return true;
}

void FileContent::finish() {
    if (size_) {
        return;
    }
    while (!next().empty()) {
    }
}

TextLines::TextLines(Content &content, Sha256 *digest) : content_(content), digest_(digest) {
    content_.rewind();
}

bool TextLines::fetch() {
    piece_ = content_.next();
    at_ = 0;
    if (digest_ != nullptr) {
        digest_->update(piece_);
    }
    return !piece_.empty();
}

bool TextLines::next(TextLine &line) {
    if (!started_) {
        started_ = true;
        // The first piece holds at least the mark's 3 bytes, if the file has
        // as many.
        if (fetch() && starts_with_bom(piece_)) {
            at_ = 3;
        }
    }
    if (at_ >= piece_.size() && !fetch()) {
        return false;
    }
    ++number_;
    const auto *start = piece_.data() + at_;
    const auto *end =
        static_cast<const std::uint8_t *>(std::memchr(start, '\n', piece_.size() - at_));
    if (end == nullptr) {
        gather(line);
        return true;
    }
    std::string_view text(reinterpret_cast<const char *>(start),
                          static_cast<std::size_t>(end - start));
    at_ = static_cast<std::size_t>(end - piece_.data()) + 1;
    while (!text.empty() && (text.back() == '\r' || is_blank(text.back()))) {
        text.remove_suffix(1);
    }
    std::size_t column = 1;
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
        ++column;
    }
    line = {text, number_, column};
    return true;
}

void TextLines::gather(TextLine &line) {
    buffer_.clear();
    std::size_t column = 1;
    bool begun = false;  // past the blanks before the text
    bool keeping = true; // every character so far kept (see TextLine)
    bool more = false;   // something other than blanks after the last kept
    bool ended = false;
    while (!ended) {
        const auto *start = piece_.data() + at_;
        const auto *end =
            static_cast<const std::uint8_t *>(std::memchr(start, '\n', piece_.size() - at_));
        ended = end != nullptr;
        const auto *stop = ended ? end : piece_.data() + piece_.size();
        for (const auto *p = start; p != stop; ++p) {
            const char c = static_cast<char>(*p);
            if (!begun && is_blank(c)) {
                ++column;
            } else if (keeping) {
                begun = true;
                buffer_ += c;
                keeping = buffer_.size() == 1 || hex_digit(c) >= 0;
            } else if (!is_blank(c) && c != '\r') {
                more = true;
            }
        }
        at_ = static_cast<std::size_t>(stop - piece_.data()) + (ended ? 1 : 0);
        ended = ended || !fetch();
    }
    std::string_view text = buffer_;
    while (!more && !text.empty() && (text.back() == '\r' || is_blank(text.back()))) {
        text.remove_suffix(1);
    }
    line = {text, number_, text.empty() ? 1 : column};
}

bool is_text(std::span<const std::uint8_t> content) {
    TextCheck check;
    check.feed(content.subspan(starts_with_bom(content) ? 3 : 0));
    return check.text();
}

bool is_text(Content &content) {
    content.rewind();
    TextCheck check;
    std::span<const std::uint8_t> piece = content.next();
    bool text = check.feed(piece.subspan(starts_with_bom(piece) ? 3 : 0));
    while (text && !(piece = content.next()).empty()) {
        text = check.feed(piece);
    }
    return check.text();
}

} // namespace shfw::image_detail
