/*
 * Keeps each path as a folder number plus a name, so paths in the same folder share one copy of
 * the folder text. add() splits at the last slash and folderNumber() reuses the number of a known
 * folder or assigns the next one. A Ref holds only positions and numbers, so it has meaning only
 * for the store that made it. Ordering works on the pieces: firstDifference() walks two paths with
 * Cursors, and byteAt() fetches the byte that decides.
 */
#include "vesk/app/system/document_path_store.hpp"

#include <algorithm>
#include <limits>

#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::app {
namespace {

// A path read as its three pieces: folder, separator (absent in the root), name.
class Cursor {
public:
    Cursor(std::string_view folder, std::string_view name)
        : pieces_{folder, folder.empty() ? std::string_view() : std::string_view("/"), name} {
        skipEmpty();
    }
    bool atEnd() const { return piece_ == 3; }
    std::string_view rest() const { return pieces_[piece_].substr(offset_); }
    void advance(std::size_t n) {
        offset_ += n;
        skipEmpty();
    }

private:
    // Keeps the invariant that rest() is non-empty unless atEnd() holds. A root path has two empty
    // leading pieces and so starts directly at its name.
    void skipEmpty() {
        while (piece_ < 3 && offset_ == pieces_[piece_].size()) {
            ++piece_;
            offset_ = 0;
        }
    }
    std::string_view pieces_[3];
    int piece_ = 0;
    std::size_t offset_ = 0;
};

}  // namespace

std::pair<std::string_view, std::string_view> DocumentPathStore::split(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), path};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

DocumentPathStore::Ref DocumentPathStore::add(std::string_view path) {
    const auto [folderText, nameText] = split(path);
    // Checked before anything is appended, so a refused path leaves the store unchanged and the
    // cast to 32 bits below cannot truncate.
    if (nameText.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw support::InvalidArgument("document path too long");
    }
    Ref ref;
    ref.folder = folderNumber(folderText);
    ref.name = names_.append(nameText);
    ref.nameLength = static_cast<std::uint32_t>(nameText.size());
    return ref;
}

std::uint32_t DocumentPathStore::folderNumber(std::string_view folderText) {
    if (const std::optional<std::uint32_t> known = findFolder(folderText)) return *known;
    if (folders_.size() >= std::numeric_limits<std::uint32_t>::max()) {
        throw support::InvalidArgument("too many folders");
    }
    folders_.emplace_back(folderTexts_.append(folderText), folderText.size());
    lastFolder_ = static_cast<std::uint32_t>(folders_.size() - 1);
    // The key is read back through folder(), not taken from folderText, which belongs to the
    // caller and may not outlive the call.
    folderNumbers_.emplace(folder(Ref{0, lastFolder_, 0}), lastFolder_);
    return lastFolder_;
}

// Updates lastFolder_ although it is const, so even a lookup changes shared state. The bound test
// keeps folder() from being called while there are no folders.
std::optional<std::uint32_t> DocumentPathStore::findFolder(std::string_view folderText) const {
    // Paths come folder by folder, so the last folder found is tried first.
    if (lastFolder_ < folders_.size() && folder(Ref{0, lastFolder_, 0}) == folderText) return lastFolder_;
    const auto found = folderNumbers_.find(folderText);
    if (found == folderNumbers_.end()) return std::nullopt;
    lastFolder_ = found->second;
    return lastFolder_;
}

std::string_view DocumentPathStore::folder(const Ref& ref) const {
    const auto& [start, length] = folders_[ref.folder];
    return folderTexts_.view(start, length);
}

void DocumentPathStore::spell(const Ref& ref, std::string& out) const {
    const std::string_view folderText = folder(ref);
    out.assign(folderText);
    if (!folderText.empty()) out += '/';
    out += name(ref);
}

std::string DocumentPathStore::spelled(const Ref& ref) const {
    std::string out;
    spell(ref, out);
    return out;
}

bool DocumentPathStore::spells(const Ref& ref, std::string_view path) const {
    const auto [folderText, nameText] = split(path);
    return name(ref) == nameText && folder(ref) == folderText;
}

DocumentPathStore::Difference DocumentPathStore::firstDifference(const Ref& a, const Ref& b) const {
    Cursor left(folder(a), name(a));
    Cursor right(folder(b), name(b));
    std::size_t at = 0;
    while (!left.atEnd() && !right.atEnd()) {
        const std::string_view x = left.rest();
        const std::string_view y = right.rest();
        const std::size_t n = std::min(x.size(), y.size());
        // Compares only the stretch both current pieces cover, as folder and name may break at
        // different positions. Since neither rest is empty, n is at least 1 and the loop always
        // moves on.
        const std::size_t same = static_cast<std::size_t>(std::mismatch(x.begin(), x.begin() + n, y.begin()).first -
                                                          x.begin());
        if (same < n) return {at + same, false, false};
        at += n;
        left.advance(n);
        right.advance(n);
    }
    return {at, left.atEnd(), right.atEnd()};
}

// The index counts across the joined path and must be below its length. With folder "ab" and name
// "c", 2 gives the slash, and 3 becomes 3 - 3 = 0, the "c".
unsigned char DocumentPathStore::byteAt(const Ref& ref, std::size_t at) const {
    const std::string_view folderText = folder(ref);
    if (at < folderText.size()) return static_cast<unsigned char>(folderText[at]);
    if (!folderText.empty()) {
        if (at == folderText.size()) return '/';
        at -= folderText.size() + 1;
    }
    return static_cast<unsigned char>(name(ref)[at]);
}

int DocumentPathStore::compare(const Ref& a, const Ref& b) const {
    // With a shared folder the prefix is equal, so the names decide. Different folders need the
    // full walk, because the slash takes part: "a-b/x" sorts before "a/x", as '-' is below '/',
    // although "a" alone sorts before "a-b".
    if (a.folder == b.folder) return name(a).compare(name(b));
    const Difference difference = firstDifference(a, b);
    if (difference.aEnded || difference.bEnded) return difference.aEnded == difference.bEnded ? 0 : (difference.aEnded ? -1 : 1);
    return byteAt(a, difference.at) < byteAt(b, difference.at) ? -1 : 1;
}

// As documentPathLess: bytes order as UTF-16 does unless the first
// difference puts a code point from U+E000 up against one beyond U+FFFF.
bool DocumentPathStore::utf16Less(const Ref& a, const Ref& b) const {
    const Difference difference = firstDifference(a, b);
    if (difference.aEnded || difference.bEnded) return difference.aEnded && !difference.bEnded;
    std::size_t start = difference.at;
    while (start > 0 && (byteAt(a, start) & 0xC0) == 0x80) --start;
    // Lead bytes from 0xEE up start at U+E000, where the two orders can disagree. U+FF5E (EF BD
    // 9E) precedes U+1F600 (F0 9F 98 80) by bytes, but follows it in UTF-16, where the latter
    // begins with D83D. Only this case pays for building both strings.
    if (byteAt(a, start) >= 0xEE && byteAt(b, start) >= 0xEE) return support::compareUtf16(spelled(a), spelled(b)) < 0;
    return byteAt(a, difference.at) < byteAt(b, difference.at);
}

}  // namespace vesk::app
