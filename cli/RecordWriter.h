// Records, one a line: tab-separated fields or JSON objects, each line written whole.
#pragma once

#include "cli/Cli.h"

#include <initializer_list>
#include <mutex>
#include <ostream>
#include <string>
#include <variant>

// A field's value: none (an empty field, JSON null), an integer, a number (at most 7 significant digits), or a text.
using TFieldValue = std::variant<std::monostate, long long, double, std::string>;

struct TField {
    const char* Name;
    TFieldValue Value;
};

// The number a figure's text shows ("0.8165", "0.05003 %"), for the numeric field beside the text; none
// for an empty text.
TFieldValue FigureNumber(const std::string& text);

class TRecordWriter {
public:
    // `lock` is shared by every writer of the same stream, so that lines of two ports never mix. A record of
    // no port (the empty name: the service records' commands) begins with its kind.
    TRecordWriter(std::ostream& out, std::mutex& lock, bool json, std::string port);

    void Write(const char* kind, std::initializer_list<TField> fields);

private:
    std::ostream& Out;
    std::mutex& Lock;
    bool Json;
    std::string Port;
};

// A port's records file in the --output-dir folder.
struct TRecordFile {
    TRecordFile(std::string path, int descriptor);
    ~TRecordFile();
    TRecordFile(const TRecordFile&) = delete;
    TRecordFile& operator=(const TRecordFile&) = delete;

    // Whether every record reached the file.
    bool Close();

    const std::string Path;
    int Descriptor;
    TDescriptorOutput Buffer;
    std::ostream Stream{&Buffer};
};
