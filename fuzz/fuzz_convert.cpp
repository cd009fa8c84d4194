// Fuzz target: the conversion of arbitrary file contents to a record.
//
// Input: a flags byte (bit 0: the source was read whole), a file name up to
// the first NUL byte, then the file's bytes (without a NUL, the whole input
// after the flags byte is the content of "page.htm").  The record is checked
// against the output format: exactly one line, the key first, one TAB after
// it, no TAB, CR or LF in the body, and the body the flattened slice of the
// content from its first opening body tag to the first closing tag after it
// (or to the end).  The same content is then written to a real file and
// converted, and the output file must hold that record and CR LF, or nothing.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "convert/convert_testing.h"
#include "text/text.h"

namespace {

Text folder;  // the scratch folder, with a trailing separator

void removeFolder() {
    std::error_code ignored;
    if (!folder.empty())
        std::filesystem::remove_all(folder, ignored);
}

void require(bool holds, const char* invariant) {
    if (!holds) {
        fprintf(stderr, "broken invariant: %s\n", invariant);
        removeFolder();
        abort();
    }
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The first position at or after from where tag starts in any letter case,
// or npos.
size_t findTagAnyCase(const Text& text, const Text& tag, size_t from) {
    for (size_t at = from; at + tag.size() <= text.size(); ++at) {
        size_t i = 0;
        while (i < tag.size() && lower(text[at + i]) == tag[i])
            ++i;
        if (i == tag.size())
            return at;
    }
    return Text::npos;
}

// One blank for every TAB, CR LF pair, lone CR and lone LF.
Text flattened(const Text& text) {
    Text flat;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        flat += c == '\t' || c == '\r' || c == '\n' ? ' ' : c;
    }
    return flat;
}

// The record that content must give; the empty text when it gives none.
Text expectedBody(const Text& content, bool readWhole, bool& hasRecord) {
    hasRecord = false;
    const size_t opening = findTagAnyCase(content, "<body", 0);
    if (opening == Text::npos)
        return Text();
    size_t closing = findTagAnyCase(content, "</body", opening);
    if (closing == Text::npos && !readWhole)
        return Text();
    if (closing == Text::npos)
        closing = content.size();
    hasRecord = true;
    return flattened(content.substr(opening, closing - opening));
}

void checkRecord(const Text& record, const Text& relativeName, const Text& content, bool readWhole) {
    bool hasRecord = false;
    const Text body = expectedBody(content, readWhole, hasRecord);
    if (!hasRecord) {
        require(record.empty(), "no opening tag (or a cut source without a closing one): no record");
        return;
    }
    require(record.find_first_of("\r\n") == Text::npos, "a record is one line");
    const size_t tab = record.find('\t');
    require(tab != Text::npos && record.find('\t', tab + 1) == Text::npos, "exactly one TAB");
    const Text key = record.substr(0, tab);
    require(!key.empty() && key[0] == '/', "the key comes first, from its leading /");
    // The key is the relative path, one line, less at most the name's extension.
    const Text path = flattened(replaceText("/" + relativeName, "\r", "\t"));
    require(path.compare(0, key.size(), key) == 0, "the key is the start of the relative path");
    const Text cut = path.substr(key.size());
    require(cut.empty() || (cut[0] == '.' && cut.find('/') == Text::npos), "only an extension is cut");
    require(record.compare(tab + 1, Text::npos, body + "</body>") == 0,
            "the flattened body from the first opening tag, then </body>");
}

Text fileBytes(const Text& path) {
    std::ifstream in(path, std::ios::binary);
    return Text(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Warnings and errors of the conversion are not wanted on the console.
    messageStream = noConsoleStream;
    Text name = (std::filesystem::temp_directory_path() / "bodyskim_fuzz_XXXXXX").string();
    require(mkdtemp(&name[0]) != nullptr, "a scratch folder");
    folder = name + pathSeparator;
    atexit(removeFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const bool readWhole = (data[0] & 1) != 0;
    const Text rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t nul = rest.find('\0');
    const Text name = nul == Text::npos ? Text("page.htm") : rest.substr(0, nul);
    const Text content = nul == Text::npos ? rest : rest.substr(nul + 1);

    basePath = "/site/";
    checkRecord(recordText(basePath + name, content, readWhole), name, content, readWhole);

    // The same bytes as a real source, converted to a real output file.
    basePath = folder;
    const Text source = folder + "page.htm";
    outputFileName = folder + "out.tsv";
    require(startOutput(), "the output is readied");
    {
        std::ofstream out(source, std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    convertFile(source, false);
    const Text record = recordText(source, content, true);
    require(!recordLost, "the record is stored");
    require(fileBytes(outputFileName) == (record.empty() ? Text() : record + "\r\n"),
            "the output holds the record and CR LF, or nothing");
    require(fileBytes(source) == content, "the source is left as it was");
    return 0;
}
