/*
 * Finds a media type by binary search in a table fixed at compile time. A file name is lowercased
 * and tested for the Markdown endings first; otherwise the part after its last dot is looked up,
 * and a default stands in when there is no such part or the table lacks it. The lookup by
 * extension alone reports a miss as absent instead, so its callers can tell an unlisted extension
 * from one listed as plain text. The table is the only shared data and is never written.
 */
#include "vesk/http/media_types.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "vesk/support/text.hpp"

namespace vesk::http {

namespace {

using Row = std::pair<std::string_view, std::string_view>;

// Sorted by extension for binary search.
constexpr auto kTable = std::to_array<Row>({
    {"3gp", "video/3gpp"},
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/x-aac"},
    {"ai", "application/postscript"},
    {"aif", "audio/x-aiff"},
    {"aiff", "audio/x-aiff"},
    {"asc", "application/pgp-signature"},
    {"atom", "application/atom+xml"},
    {"avi", "video/x-msvideo"},
    {"bin", "application/octet-stream"},
    {"bmp", "image/bmp"},
    {"bz2", "application/x-bzip2"},
    {"c", "text/x-c"},
    {"cc", "text/x-c"},
    {"class", "application/java-vm"},
    {"conf", "text/plain"},
    {"cpp", "text/x-c"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"cxx", "text/x-c"},
    {"deb", "application/x-debian-package"},
    {"def", "text/plain"},
    {"diff", "text/plain"},
    {"doc", "application/msword"},
    {"docm", "application/vnd.ms-word.document.macroenabled.12"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"dot", "application/msword"},
    {"dotx", "application/vnd.openxmlformats-officedocument.wordprocessingml.template"},
    {"dtd", "application/xml-dtd"},
    {"dvi", "application/x-dvi"},
    {"eml", "message/rfc822"},
    {"eot", "application/vnd.ms-fontobject"},
    {"eps", "application/postscript"},
    {"epub", "application/epub+zip"},
    {"exe", "application/x-msdownload"},
    {"f4v", "video/x-f4v"},
    {"flac", "audio/x-flac"},
    {"flv", "video/x-flv"},
    {"gif", "image/gif"},
    {"gz", "application/x-gzip"},
    {"h", "text/x-c"},
    {"hh", "text/x-c"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"ics", "text/calendar"},
    {"in", "text/plain"},
    {"jar", "application/java-archive"},
    {"java", "text/x-java-source"},
    {"jpe", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript"},
    {"json", "application/json"},
    {"kar", "audio/midi"},
    {"latex", "application/x-latex"},
    {"list", "text/plain"},
    {"log", "text/plain"},
    {"m1v", "video/mpeg"},
    {"m2a", "audio/mpeg"},
    {"m2v", "video/mpeg"},
    {"m3a", "audio/mpeg"},
    {"m3u", "audio/x-mpegurl"},
    {"m4a", "audio/mp4"},
    {"m4v", "video/x-m4v"},
    {"man", "text/troff"},
    {"mid", "audio/midi"},
    {"midi", "audio/midi"},
    {"mime", "message/rfc822"},
    {"mjs", "application/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp2", "audio/mpeg"},
    {"mp2a", "audio/mpeg"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mp4a", "audio/mp4"},
    {"mp4v", "video/mp4"},
    {"mpe", "video/mpeg"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"mpg4", "video/mp4"},
    {"mpga", "audio/mpeg"},
    {"odg", "application/vnd.oasis.opendocument.graphics"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "application/x-font-otf"},
    {"p", "text/x-pascal"},
    {"pas", "text/x-pascal"},
    {"pdf", "application/pdf"},
    {"pgp", "application/pgp-encrypted"},
    {"php", "application/x-httpd-php"},
    {"pl", "text/plain"},
    {"png", "image/png"},
    {"pot", "application/vnd.ms-powerpoint"},
    {"potx", "application/vnd.openxmlformats-officedocument.presentationml.template"},
    {"pps", "application/vnd.ms-powerpoint"},
    {"ppsx", "application/vnd.openxmlformats-officedocument.presentationml.slideshow"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"ps", "application/postscript"},
    {"psd", "image/vnd.adobe.photoshop"},
    {"py", "text/x-python"},
    {"qt", "video/quicktime"},
    {"rar", "application/x-rar-compressed"},
    {"rdf", "application/rdf+xml"},
    {"roff", "text/troff"},
    {"rss", "application/rss+xml"},
    {"rtf", "application/rtf"},
    {"rtx", "text/richtext"},
    {"s", "text/x-asm"},
    {"sgm", "text/sgml"},
    {"sgml", "text/sgml"},
    {"sh", "application/x-sh"},
    {"svg", "image/svg+xml"},
    {"svgz", "image/svg+xml"},
    {"swf", "application/x-shockwave-flash"},
    {"t", "text/troff"},
    {"tar", "application/x-tar"},
    {"tex", "application/x-tex"},
    {"text", "text/plain"},
    {"tgz", "application/x-gzip"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"tr", "text/troff"},
    {"tsv", "text/tab-separated-values"},
    {"ttf", "application/x-font-ttf"},
    {"txt", "text/plain"},
    {"uri", "text/uri-list"},
    {"vcf", "text/x-vcard"},
    {"vcs", "text/x-vcalendar"},
    {"vtt", "text/vtt"},
    {"wasm", "application/wasm"},
    {"wav", "audio/x-wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webp", "image/webp"},
    {"wma", "audio/x-ms-wma"},
    {"wmv", "video/x-ms-wmv"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xhtml", "application/xhtml+xml"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsm", "application/vnd.ms-excel.sheet.macroenabled.12"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"xml", "application/xml"},
    {"xsl", "application/xml"},
    {"xslt", "application/xslt+xml"},
    {"yaml", "text/yaml"},
    {"yml", "text/yaml"},
    {"zip", "application/zip"},
});

// Stops the build when a new row is out of order, since the binary search would then miss rows
// that are present. The order is by character code, so digits come before letters and a prefix
// before its longer forms: "mp2", "mp2a", "mp3". Equal neighbours pass this check; with a
// duplicate extension the lookup would return the first of the two rows.
static_assert(std::is_sorted(kTable.begin(), kTable.end(), [](const Row& a, const Row& b) { return a.first < b.first; }));

// The size test comes first because substr throws when its start lies past the end, and the
// unsigned subtraction would wrap for a text shorter than the suffix.
bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

// Markdown has no row in the table, so "md" is absent here; only mediaTypeForFileName knows that
// rule. An extension passed with its dot, such as ".png", is not found either, as the keys have
// none.
std::optional<std::string> mediaTypeForExtension(std::string_view extension) {
    // The table's keys are lowercase and compared exactly, so "PNG" has to become "png" first.
    std::string key = support::toLowerRoot(extension);
    auto it = std::lower_bound(kTable.begin(), kTable.end(), key,
                               [](const Row& row, const std::string& wanted) { return row.first < wanted; });
    // lower_bound gives the first row not less than the key, which need not be a match: "jpf"
    // lands on "jpg" and is rejected by the comparison. A key after the last row, such as "zzz",
    // gives end(), which must be tested before it is dereferenced. An empty key lands on the first
    // row and is rejected too.
    if (it == kTable.end() || it->first != key) return std::nullopt;
    return std::string(it->second);
}

// Expects a bare name, not a path: in "v1.2/readme" the last dot belongs to the folder, and
// "2/readme" would be looked up as the extension.
std::string mediaTypeForFileName(std::string_view fileName) {
    std::string lower = support::toLowerRoot(fileName);
    // Tested before the table, which would miss both endings and give the default type without a
    // charset. The dot is part of the suffix, so a file named just "md" is not Markdown, while one
    // named ".md" is.
    if (endsWith(lower, ".md") || endsWith(lower, ".markdown")) return std::string(kMarkdownMediaType);
    // Only the last dot counts: "backup.tar.gz" is looked up as "gz" and gives application/x-gzip.
    // A leading dot counts as well, so ".json" gives application/json.
    std::size_t dot = lower.rfind('.');
    // A name without a dot, such as "makefile", and one ending in a dot have no extension to look
    // up.
    if (dot == std::string::npos || dot + 1 == lower.size()) return std::string(kDefaultMediaType);
    // The view points into `lower`, which outlives the call; the result is a string of its own.
    return mediaTypeForExtension(std::string_view(lower).substr(dot + 1)).value_or(std::string(kDefaultMediaType));
}

}  // namespace vesk::http
