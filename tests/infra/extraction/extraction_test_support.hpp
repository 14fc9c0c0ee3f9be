// Helpers for the extraction tests: a private TMPDIR per test (so leftovers of
// the converters can be counted), small shell tools written on the fly, the
// paths of the real converters the set-up installs, and an artifact lookup
// and failure probe for extractors built by a test.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_io.hpp"
#include "common/temp_tree.hpp"
#include "vesk/app/common/app_error.hpp"
#include "vesk/infra/extraction/managed_content_extractor.hpp"

namespace vesk::testing {

// Points TMPDIR at a folder of its own for the life of the object.
class PrivateTemporaryFolder {
public:
    PrivateTemporaryFolder() : folder_(dir_ / "tmp") {
        std::filesystem::create_directories(folder_);
        const char* old = ::getenv("TMPDIR");
        if (old != nullptr) previous_ = old;
        ::setenv("TMPDIR", folder_.c_str(), 1);
    }
    ~PrivateTemporaryFolder() {
        if (previous_.empty()) {
            ::unsetenv("TMPDIR");
        } else {
            ::setenv("TMPDIR", previous_.c_str(), 1);
        }
    }
    const std::filesystem::path& path() const { return folder_; }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder_)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

private:
    testing::TempTree dir_;
    std::filesystem::path folder_;
    std::string previous_;
};

// An executable /bin/sh script with `body` in `folder`.
inline std::filesystem::path writeTool(const std::filesystem::path& folder, const std::string& name,
                                       const std::string& body) {
    const std::filesystem::path tool = folder / name;
    testing::writeFile(tool, "#!/bin/sh\n" + body + "\n");
    ::chmod(tool.c_str(), 0700);
    return tool;
}

// Looks artifact ids up in `artifacts` (an unknown id throws), noting each id asked for in `resolved`.
inline auto artifactsFrom(const std::map<std::string, std::filesystem::path>& artifacts,
                          std::vector<std::string>& resolved) {
    return [&artifacts, &resolved](const std::string& id) {
        resolved.push_back(id);
        const auto found = artifacts.find(id);
        if (found == artifacts.end()) throw std::runtime_error("no artifact " + id);
        return found->second;
    };
}

// The error extracting `source` fails with; a test failure when it succeeds.
inline app::AppError extractionFailure(infra::ManagedContentExtractor& extractor, const std::filesystem::path& source,
                                       domain::FileType type) {
    try {
        extractor.extract(source, type);
    } catch (const app::AppException& error) {
        return error.error();
    }
    ADD_FAILURE() << "extraction succeeded: " << source;
    return app::AppError(app::AppError::Code::INTERNAL_ERROR, "");
}

// The PDF text tool's command line over poppler, as tests/tools carries it.
inline std::filesystem::path pdfTextTool() {
    return std::filesystem::path(VESK_FIXTURES_DIR).parent_path() / "tools" / "pdf_text_tool.sh";
}
inline std::filesystem::path pandoc() { return "/usr/bin/pandoc"; }

// A one-page PDF showing `lines` (ASCII) in Helvetica, with exact offsets.
inline std::string pdfDocument(const std::vector<std::string>& lines) {
    std::string stream = "BT /F1 11 Tf 14 TL 50 780 Td";
    for (const std::string& line : lines) stream += " (" + line + ") '";
    stream += " ET";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 842] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t offset : offsets) {
        std::string number = std::to_string(offset);
        pdf += std::string(10 - number.size(), '0') + number + " 00000 n \n";
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

}  // namespace vesk::testing
