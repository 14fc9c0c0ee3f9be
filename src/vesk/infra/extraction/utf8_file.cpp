/*
 * Loads a whole file into memory and returns its bytes unchanged once they prove to be valid
 * UTF-8, throwing an IoError otherwise.
 */
#include "vesk/infra/extraction/utf8_file.hpp"

#include <fstream>
#include <iterator>

#include "vesk/support/errors.hpp"
#include "vesk/support/text.hpp"

namespace vesk::infra {

std::string readUtf8File(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw support::IoError("cannot open " + file.string());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The iterators stop on a read error just as at the end.
    if (in.bad()) throw support::IoError("cannot read " + file.string());
    if (!support::isValidUtf8(text)) throw support::IoError("Input is not valid UTF-8");
    return text;
}

}  // namespace vesk::infra
